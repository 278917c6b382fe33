/*
 * Makes the connect binding, session, validation, snapshot and capability records readable by
 * name; the static object only queues the lambda, which main() runs later.
 */
#include "records/connect_sub_records.hpp"

#include "support/record_read/registry.hpp"

namespace {

using namespace didazur::records;

const didazur::test_support::RecordFamily connect_sub_records([](didazur::test_support::RecordRegistry& r) {
  r.add<ConnectProjectBindingState>();
  r.add<ConnectIterationSessionState>();
  r.add<ConnectValidationSummaryState>();
  r.add<ConnectSnapshotState>();
  r.add<ProjectCapability>();
});

}  // namespace
