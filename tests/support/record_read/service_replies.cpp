/*
 * Registers the pairing, provider model and bug report replies; a single model entry has its own
 * name, so it can be read without the response.
 */
#include "records/bug_report_reply.hpp"
#include "records/pairing_replies.hpp"
#include "records/provider_models.hpp"

#include "support/record_read/registry.hpp"

namespace {

using namespace didazur::records;

const didazur::test_support::RecordFamily service_replies([](didazur::test_support::RecordRegistry& r) {
  r.add<PairSessionApiResponse>();
  r.add<PairDeviceApiResponse>();
  r.add<ProviderModelsResponse>();
  r.add<ProviderModelEntry>();
  r.add<BugReportApiResponse>();
});

}  // namespace
