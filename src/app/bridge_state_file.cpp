/*
 * Finds, reads and checks the persisted bridge record at start-up. restore_bridge_state chains the
 * steps, and a failure at any of them leads to the same fresh record, so callers always get a
 * usable state and are not told why.
 */
#include "app/bridge_state_file.hpp"

#include <fstream>
#include <sstream>

#include "app/unicode_text.hpp"
#include "records/record.hpp"

namespace didazur::app {
namespace {

std::optional<std::string> read_whole_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream content;
  content << in.rdbuf();
  // An empty file gets past this check, because inserting an empty buffer marks content as failed,
  // not in. It yields an empty text, which is then refused as JSON.
  if (in.bad()) return std::nullopt;
  std::string text = std::move(content).str();
  if (!is_valid_utf8(text)) return std::nullopt;
  return text;
}

}  // namespace

records::BridgePersistedState initial_bridge_state(std::int64_t now) {
  records::BridgePersistedState state;
  state.version = 1;
  state.setup_state = "checking_system";
  state.restart_required = false;
  state.virtualization_status = "unknown";
  state.diagnostics.checked_at_epoch_sec = 0;
  state.diagnostics.virtualization_status = "unknown";
  state.diagnostics.wsl_status = "unknown";
  state.runtime_reachability = "unknown";
  state.bridge_version = bridge_version;
  state.updated_at_epoch_sec = now;
  return state;
}

// With USERPROFILE unset and HOME at "/home/u" the path is
// "/home/u/.brelna/connect/bridge-state.json". It fails only when all three variables are unset.
records::Result<std::string> bridge_state_path(const EnvReader& env) {
  if (auto appdata = env("APPDATA")) return *appdata + "/Brelna/Didazur/bridge-state.json";
  std::optional<std::string> home = env("USERPROFILE");
  if (!home) home = env("HOME");
  if (!home) return records::fail("Unable to resolve app state directory");
  return *home + "/.brelna/connect/bridge-state.json";
}

records::BridgePersistedState restore_bridge_state(const EnvReader& env, std::int64_t now) {
  auto path = bridge_state_path(env);
  if (!path) return initial_bridge_state(now);
  auto text = read_whole_text(path.value());
  if (!text) return initial_bridge_state(now);
  auto record = records::read_json_record<records::BridgePersistedState>(*text,
                                                                        records::TextForm::Text);
  if (!record) return initial_bridge_state(now);
  // The file may come from another build, so its stored version is replaced by that of the running
  // program.
  record.value().bridge_version = bridge_version;
  return std::move(record).value();
}

}  // namespace didazur::app
