/*
 * Makes two error body records known to record-read, each under its own described name.
 */
#include "records/error_bodies.hpp"

#include "support/record_read/registry.hpp"

namespace {

using namespace didazur::records;

const didazur::test_support::RecordFamily error_bodies([](didazur::test_support::RecordRegistry& r) {
  r.add<ApiErrorBody>();
  r.add<SupabaseOtpError>();
});

}  // namespace
