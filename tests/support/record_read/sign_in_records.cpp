/*
 * Registers the auth capture request and the runtime auth session, each looked up by its described
 * record name.
 */
#include "records/auth_capture_request.hpp"
#include "records/runtime_auth_session.hpp"

#include "support/record_read/registry.hpp"

namespace {

using namespace didazur::records;

const didazur::test_support::RecordFamily sign_in_records([](didazur::test_support::RecordRegistry& r) {
  r.add<AuthCaptureRequest>();
  r.add<RuntimeAuthSession>();
});

}  // namespace
