/*
 * Registers the manifest, runtime metadata and active project records; the lambda must stay
 * without captures, since RecordRegistrar is a plain function pointer.
 */
#include "records/active_project_context.hpp"
#include "records/local_project_manifest.hpp"
#include "records/runtime_metadata.hpp"

#include "support/record_read/registry.hpp"

namespace {

using namespace didazur::records;

const didazur::test_support::RecordFamily project_files([](didazur::test_support::RecordRegistry& r) {
  r.add<LocalProjectManifest>();
  r.add<RuntimeMetadata>();
  r.add<ActiveProjectContext>();
});

}  // namespace
