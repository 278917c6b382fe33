/*
 * Registers the hosted list and download records; the two list types get explicit names, which
 * lookups must use instead of their described ones.
 */
#include "records/hosted_project_lists.hpp"

#include "support/record_read/registry.hpp"

namespace {

using namespace didazur::records;

const didazur::test_support::RecordFamily hosted_project_lists([](didazur::test_support::RecordRegistry& r) {
  r.add<ApiAppList>("ApiListResponse<ApiAppRecord>");
  r.add<ApiBuildList>("ApiListResponse<ApiBuildRecord>");
  r.add<ApiAppRecord>();
  r.add<ApiBuildRecord>();
  r.add<DirectSourceDownloadResponse>();
});

}  // namespace
