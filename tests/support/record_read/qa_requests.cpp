/*
 * Queues the QA request records for registration; main() fills its registry by running the queued
 * function.
 */
#include "records/qa_requests.hpp"

#include "support/record_read/registry.hpp"

namespace {

using namespace didazur::records;

const didazur::test_support::RecordFamily qa_requests([](didazur::test_support::RecordRegistry& r) {
  r.add<QaSettingsUpdateRequest>();
  r.add<QaBugReportRequest>();
  r.add<QaQuickCheckRequest>();
});

}  // namespace
