// Runs against a real Secret Service: a private gnome-keyring under
// tests/support/with-keyring.
#include "platform/credential_store.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace didazur::platform {
namespace {

// A service name of its own, so these entries do not meet those of other programs.
constexpr const char* kService = "brelna-connect-desktop-test";

// Reads through a separate program, so a match shows that the entry is in the keyring itself and
// not just remembered by the store. A missing entry gives an empty string.
std::string secret_tool_lookup(const std::string& service, const std::string& account) {
  std::string command = "secret-tool lookup service '" + service + "' account '" + account + "' 2>/dev/null";
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    // fgets hands over at most 255 characters at a time; the loop joins them, so a longer secret
    // comes back whole.
    char buffer[256];
    while (std::fgets(buffer, sizeof(buffer), pipe) != nullptr) out += buffer;
    ::pclose(pipe);
  }
  return out;
}

TEST(SecretServiceStore, KeepsOneSecretPerServiceAndAccount) {
  auto store = make_system_credential_store();
  const std::string session =
      R"({"access_token":"eyJ.a.b","refresh_token":null,"token_type":"bearer","expires_at_epoch_sec":null,)"
      R"("user_id":"u-1","email":"zoë@example.com","received_at_epoch_sec":1700000000})";
  ASSERT_EQ(store->write(kService, "auth-session", "first").status, CredentialStatus::ok);
  // A second write to the same service and account must replace "first". The text holds quotes and
  // a non-ASCII letter and has to return byte for byte.
  auto written = store->write(kService, "auth-session", session);
  ASSERT_TRUE(written.ok()) << written.message;

  auto read = store->read(kService, "auth-session");
  ASSERT_TRUE(read.ok()) << read.message;
  EXPECT_EQ(read.secret, session);
  // The entry lives in the desktop's keyring, where other programs find it.
  EXPECT_EQ(secret_tool_lookup(kService, "auth-session"), session);

  struct Case {
    std::string service;
    std::string account;
  };
  // Each pair differs from the stored one in a single part, so matching on service or account
  // alone would be caught.
  for (const auto& c : std::vector<Case>{{kService, "other-account"}, {"other-service", "auth-session"}}) {
    EXPECT_EQ(store->read(c.service, c.account).status, CredentialStatus::not_found) << c.service << "/" << c.account;
  }
}

TEST(SecretServiceStore, RemoveDeletesTheEntryAndReportsAMissingOne) {
  auto store = make_system_credential_store();
  ASSERT_TRUE(store->write(kService, "to-remove", "gone soon").ok());
  EXPECT_EQ(store->remove(kService, "to-remove").status, CredentialStatus::ok);
  EXPECT_EQ(store->read(kService, "to-remove").status, CredentialStatus::not_found);
  // Removing twice is not a silent success: the second call reports that nothing was there.
  EXPECT_EQ(store->remove(kService, "to-remove").status, CredentialStatus::not_found);
  EXPECT_EQ(secret_tool_lookup(kService, "to-remove"), "");
}

TEST(SecretServiceStore, RefusesASecretItWouldCutShort) {
  auto store = make_system_credential_store();
  // Twelve bytes with a NUL after the sixth; kept as a C string it would shrink to "before".
  auto written = store->write(kService, "nul", std::string("before\0after", 12));
  EXPECT_EQ(written.status, CredentialStatus::failed);
  EXPECT_FALSE(written.message.empty());
  // The refusal must leave nothing behind, not even the shortened text.
  EXPECT_EQ(store->read(kService, "nul").status, CredentialStatus::not_found);
}

}  // namespace
}  // namespace didazur::platform
