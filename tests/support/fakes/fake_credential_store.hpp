/*
 * Keeps secrets in a map keyed by the pair of service and account, and answers the credential
 * interface from it. The switched-on failures are checked before the map is touched, so a refused
 * call leaves the stored entries as they were. secret() and put() skip those checks, which lets a
 * test seed or inspect entries while a failure is active. One mutex guards the entries and the
 * switches together.
 */
#pragma once
// An in-memory credential store for tests of its callers, with failures that
// a test can switch on.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/credential_store.hpp"

namespace didazur::testing {

class FakeCredentialStore final : public platform::CredentialStore {
 public:
  using Outcome = platform::CredentialOutcome;

  // Every operation answers "unavailable" with this text until cleared.
  void set_unavailable(std::optional<std::string> message) {
    std::lock_guard lock(mutex_);
    // Passing nullopt clears the switch; an empty string still counts as switched on, with an
    // empty message.
    unavailable_ = std::move(message);
  }
  // Writes fail with this text (the store is reached but refuses) until cleared.
  void set_write_failure(std::optional<std::string> message) {
    std::lock_guard lock(mutex_);
    write_failure_ = std::move(message);
  }
  void set_remove_failure(std::optional<std::string> message) {
    std::lock_guard lock(mutex_);
    remove_failure_ = std::move(message);
  }

  std::optional<std::string> secret(const std::string& service, const std::string& account) const {
    std::lock_guard lock(mutex_);
    auto it = entries_.find({service, account});
    if (it == entries_.end()) return std::nullopt;
    return it->second;
  }
  void put(const std::string& service, const std::string& account, std::string secret) {
    std::lock_guard lock(mutex_);
    entries_[{service, account}] = std::move(secret);
  }

  Outcome read(std::string_view service, std::string_view account) override {
    std::lock_guard lock(mutex_);
    if (unavailable_) return Outcome::unavailable(*unavailable_);
    auto it = entries_.find({std::string(service), std::string(account)});
    return it == entries_.end() ? Outcome::missing() : Outcome::found(it->second);
  }

  Outcome write(std::string_view service, std::string_view account, std::string_view secret) override {
    std::lock_guard lock(mutex_);
    // Unavailability is tested first, so it wins when a write failure is set as well.
    if (unavailable_) return Outcome::unavailable(*unavailable_);
    if (write_failure_) return Outcome::failed(*write_failure_);
    entries_[{std::string(service), std::string(account)}] = std::string(secret);
    return Outcome::done();
  }

  Outcome remove(std::string_view service, std::string_view account) override {
    std::lock_guard lock(mutex_);
    if (unavailable_) return Outcome::unavailable(*unavailable_);
    if (remove_failure_) return Outcome::failed(*remove_failure_);
    // erase() returns how many entries went, 0 or 1 here, so removing the same entry twice gives
    // done, then missing.
    return entries_.erase({std::string(service), std::string(account)}) > 0 ? Outcome::done() : Outcome::missing();
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::string> entries_;
  std::optional<std::string> unavailable_;
  std::optional<std::string> write_failure_;
  std::optional<std::string> remove_failure_;
};

}  // namespace didazur::testing
