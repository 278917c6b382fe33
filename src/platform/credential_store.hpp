#pragma once
// One secret text per (service, account) in the operating system's credential
// store. There is no plaintext fallback: when the store cannot be reached,
// the operation fails with the store's own description.

#include <memory>
#include <string>
#include <string_view>

namespace didazur::platform {

enum class CredentialStatus {
  ok,
  not_found,
  // The store could not be opened (no session bus, no secret service).
  unavailable,
  // The store was reached but refused the operation (locked, denied).
  failed,
};

struct CredentialOutcome {
  CredentialStatus status = CredentialStatus::ok;
  // The secret of a successful read.
  std::string secret;
  // The store's description of an unavailable or failed operation.
  std::string message;

  bool ok() const { return status == CredentialStatus::ok; }
  static CredentialOutcome found(std::string secret) { return {CredentialStatus::ok, std::move(secret), {}}; }
  static CredentialOutcome done() { return {CredentialStatus::ok, {}, {}}; }
  static CredentialOutcome missing() { return {CredentialStatus::not_found, {}, {}}; }
  static CredentialOutcome unavailable(std::string message) {
    return {CredentialStatus::unavailable, {}, std::move(message)};
  }
  static CredentialOutcome failed(std::string message) { return {CredentialStatus::failed, {}, std::move(message)}; }
};

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  virtual CredentialOutcome read(std::string_view service, std::string_view account) = 0;
  // Replaces any earlier secret of the entry.
  virtual CredentialOutcome write(std::string_view service, std::string_view account, std::string_view secret) = 0;
  // not_found when there was no entry to delete.
  virtual CredentialOutcome remove(std::string_view service, std::string_view account) = 0;
};

// The desktop's Secret Service (libsecret), default collection.
std::unique_ptr<CredentialStore> make_system_credential_store();

}  // namespace didazur::platform
