// Runs with a session bus address that leads nowhere: no keyring can be reached.
#include <gtest/gtest.h>

#include "platform/credential_store.hpp"

namespace didazur::platform {
namespace {

TEST(SecretServiceStore, SaysSoWhenNoKeyringCanBeReached) {
  auto store = make_system_credential_store();
  for (const auto& outcome : {store->write("svc", "acct", "secret"), store->read("svc", "acct"),
                              store->remove("svc", "acct")}) {
    EXPECT_EQ(outcome.status, CredentialStatus::unavailable);
    EXPECT_FALSE(outcome.message.empty());
    EXPECT_TRUE(outcome.secret.empty());
  }
}

}  // namespace
}  // namespace didazur::platform
