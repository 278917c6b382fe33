/*
 * Keeps credentials in the desktop's keyring through libsecret, each found by its service and
 * account. Every operation first opens the secret service, so a missing keyring is reported as
 * unavailable, and then makes one blocking libsecret call whose result becomes a
 * CredentialOutcome. The store object holds no state between calls; the operations share only the
 * schema and the small holder that frees a GError.
 */
#include <libsecret/secret.h>

#include <optional>
#include <string>

#include "platform/credential_store.hpp"

namespace didazur::platform {

namespace {

// Built once and returned by reference. The entry with the null name ends the attribute list. With
// SECRET_SCHEMA_NONE the schema name takes part in matching, so items stored under one name are
// not found after it is changed.
const SecretSchema& credential_schema() {
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = "brelna.didazur.Credential";
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[2] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return schema;
}

// Owns the GError a libsecret call may fill in and frees it when the scope ends. message() copies
// the text, so the result outlives the slot.
struct ErrorSlot {
  GError* error = nullptr;
  ~ErrorSlot() { g_clear_error(&error); }
  std::string message() const { return error != nullptr && error->message != nullptr ? error->message : "unknown error"; }
};

// Opening the service first tells "no keyring here" apart from a refusal.
std::optional<std::string> open_service() {
  ErrorSlot slot;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &slot.error);
  if (service == nullptr) return slot.message();
  g_object_unref(service);
  return std::nullopt;
}

class SecretServiceStore final : public CredentialStore {
 public:
  CredentialOutcome read(std::string_view service, std::string_view account) override {
    if (auto problem = open_service()) return CredentialOutcome::unavailable(*problem);
    // libsecret wants NUL-terminated strings, which a string_view does not promise, hence the
    // copies.
    std::string s(service), a(account);
    ErrorSlot slot;
    gchar* secret = secret_password_lookup_sync(&credential_schema(), nullptr, &slot.error, "service", s.c_str(),
                                                "account", a.c_str(), nullptr);
    // A null secret alone is ambiguous: with an error the lookup failed, without one there is no
    // such item. The error must therefore be looked at first.
    if (slot.error != nullptr) return CredentialOutcome::failed(slot.message());
    if (secret == nullptr) return CredentialOutcome::missing();
    std::string text(secret);
    secret_password_free(secret);
    return CredentialOutcome::found(std::move(text));
  }

  CredentialOutcome write(std::string_view service, std::string_view account, std::string_view secret) override {
    // The store takes C strings; a NUL would silently cut the secret short.
    if (secret.find('\0') != std::string_view::npos) return CredentialOutcome::failed("the secret contains a NUL byte");
    if (auto problem = open_service()) return CredentialOutcome::unavailable(*problem);
    std::string s(service), a(account), value(secret);
    // The label is only what keyring programs show; lookups go by the two attributes. Storing
    // again under the same service and account replaces the earlier item.
    std::string label = s + " " + a;
    ErrorSlot slot;
    gboolean stored = secret_password_store_sync(&credential_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                                 value.c_str(), nullptr, &slot.error, "service", s.c_str(), "account",
                                                 a.c_str(), nullptr);
    if (!stored) return CredentialOutcome::failed(slot.message());
    return CredentialOutcome::done();
  }

  CredentialOutcome remove(std::string_view service, std::string_view account) override {
    if (auto problem = open_service()) return CredentialOutcome::unavailable(*problem);
    std::string s(service), a(account);
    ErrorSlot slot;
    gboolean removed = secret_password_clear_sync(&credential_schema(), nullptr, &slot.error, "service", s.c_str(),
                                                  "account", a.c_str(), nullptr);
    // The call also returns FALSE without an error when nothing matched, which is reported as
    // missing rather than failed.
    if (slot.error != nullptr) return CredentialOutcome::failed(slot.message());
    return removed ? CredentialOutcome::done() : CredentialOutcome::missing();
  }
};

}  // namespace

// Nothing is opened here, so a machine without a keyring still gets a store, and the problem shows
// up in the outcome of each call.
std::unique_ptr<CredentialStore> make_system_credential_store() { return std::make_unique<SecretServiceStore>(); }

}  // namespace didazur::platform
