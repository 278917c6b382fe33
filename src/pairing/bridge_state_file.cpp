/*
 * Finds the bridge record's file and writes the current record to it. A save takes its turn first,
 * then the state lock just long enough to copy the record, and does the path and file work on that
 * copy.
 */
#include "pairing/bridge_state_file.hpp"

#include <mutex>

#include "records/config_dir.hpp"
#include "records/file_store.hpp"

namespace didazur::pairing {

using records::fail;

records::Result<std::filesystem::path> bridge_state_path(const app::EnvReader& env) {
  const records::ConfigEnvironment folders{env("APPDATA"), env("USERPROFILE"), env("HOME")};
  auto dir = records::resolve_config_dir(folders);
  if (!dir) return fail("Unable to resolve app state directory");
  return *dir / records::bridge_state_file_name;
}

records::Status<> save_bridge_state(const SharedDesktopState& state, const app::EnvReader& env) {
  static std::mutex one_save_at_a_time;
  std::lock_guard turn(one_save_at_a_time);
  // The state lock is released before the disk is touched, so a slow write does not hold up other
  // users of the state.
  const auto record = state->with([](app::DesktopState& s) { return records::clone_bridge_state(s.bridge.record); });
  auto path = bridge_state_path(env);
  if (!path) return fail(std::move(path).error());
  auto saved = records::save_record_file(path.value(), record);
  if (!saved) return fail(std::move(saved).error());
  return records::Done{};
}

}  // namespace didazur::pairing
