#pragma once
// The account's page commands and their rows in the command table.

#include "account/account_settings.hpp"
#include "app/command_table.hpp"
#include "app/desktop_state.hpp"
#include "platform/shell.hpp"
#include "records/auth_status.hpp"

namespace didazur::account {

records::AuthStatus auth_status(const app::SharedDesktopState& state);

// Deletes the stored entry, drops the session and the pairing credentials,
// announces both and answers with the new status. Never fails.
records::AuthStatus auth_sign_out(platform::EventSink& app, const app::SharedDesktopState& state,
                                  platform::CredentialStore& store);

// auth_status, auth_sign_in_password, auth_send_magic_link, auth_sign_out.
void register_account_commands(app::CommandTable& commands, const AccountSettings& settings);

}  // namespace didazur::account
