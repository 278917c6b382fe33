/*
 * Assembles the application from its start-up inputs: identity, restored bridge record and
 * restored session become one shared desktop state, which is then registered next to the commands.
 * start_dispatcher later joins table, registry and runtime into the dispatcher.
 */
#include "app/startup.hpp"

#include "app/core_commands.hpp"
#include "records/bridge_persisted_state.hpp"
#include "records/config_dir.hpp"
#include "records/record.hpp"

namespace didazur::app {
namespace {

// One shared state per type, in this order.
void register_shared_states(StateRegistry& states, const SharedDesktopState& desktop_state) {
  states.add<SharedDesktopState>("SharedDesktopState", desktop_state);
}

// Each area adds its commands here when its handlers exist.
void register_commands(CommandTable& commands) { register_core_commands(commands); }

// bridge-state.json in the config folder, or the initial record.
records::BridgePersistedState restore_bridge_state(const EnvReader& env, std::int64_t now) {
  const records::ConfigEnvironment folders{env("APPDATA"), env("USERPROFILE"), env("HOME")};
  return records::load_bridge_state(records::resolve_config_dir(folders), now);
}

}  // namespace

// An entry that cannot be read and one that does not parse both give nothing, so start-up goes on
// without a session.
std::optional<records::RuntimeAuthSession> restore_session(platform::CredentialStore& store) {
  const auto entry = store.read(auth_session_service, auth_session_account);
  if (!entry.ok()) return std::nullopt;
  auto session =
      records::read_json_record<records::RuntimeAuthSession>(entry.secret, records::TextForm::Bytes);
  if (!session) return std::nullopt;
  return std::move(session).value();
}

// Members are initialised in declaration order, so device_ must be declared before desktop_state_,
// which reads it.
Application::Application(const StartupInputs& inputs)
    : device_(read_device_identity(inputs.env)),
      desktop_state_(share_desktop_state(
          initial_desktop_state(device_, restore_bridge_state(inputs.env, inputs.now_epoch_sec),
                                restore_session(inputs.credentials)))),
      runtime_(inputs.runtime) {
  register_shared_states(states_, desktop_state_);
  register_commands(commands_);
}

// The body runs before members are destroyed, so the runtime shuts down while the dispatcher and
// states still exist.
Application::~Application() { runtime_.shutdown(); }

Dispatcher& Application::start_dispatcher(platform::AppHandle& app) {
  // Moves the command table out, so this is to be called once.
  dispatcher_ = std::make_unique<Dispatcher>(std::move(commands_), app, states_, runtime_);
  return *dispatcher_;
}

}  // namespace didazur::app
