/*
 * Registers the tool server configuration, so record-read can look it up by name.
 */
#include "records/tool_servers.hpp"

#include "support/record_read/registry.hpp"

namespace {

const didazur::test_support::RecordFamily tool_servers([](didazur::test_support::RecordRegistry& r) {
  r.add<didazur::records::McpServerConfig>();
});

}  // namespace
