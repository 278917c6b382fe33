/*
 * Carries an update from the check to its installation. A check builds an updater for the manifest
 * address, asks it for a release and puts release and updater together into the pending slot; an
 * installation empties that slot and hands its content to a blocking task. Each step first changes
 * the shared record and then emits the copy it got back, so the page sees the states in the order
 * in which they were reached. Callers must keep the event sink and the runtime alive while a
 * download runs.
 */
#include "desktop_updates/desktop_updates_commands.hpp"

#include <exception>
#include <utility>

#include "app/app_info.hpp"
#include "app/build_target.hpp"

namespace didazur::desktop_updates {
namespace {

// With target_os "linux" and target_arch "x86_64", for example, target_platform becomes
// "linux-x86_64". The check timeout is not part of this; it travels with the endpoint.
platform::UpdaterEnvironment updater_environment(const DesktopUpdateSettings& settings) {
  return platform::UpdaterEnvironment{
      .current_version = app::app_version,
      .target_platform = std::string(app::target_os) + "-" + app::target_arch,
      .install_target = settings.install_target,
      .package_limit = settings.package_limit,
      .stall_timeout = settings.stall_timeout,
  };
}

std::string build_failure_message(const platform::UpdaterBuildError& error) {
  // Only a bad endpoint gets its own wording, as it can come from the page's API base; other kinds
  // share the general text.
  if (error.kind == platform::UpdaterBuildError::Kind::endpoint) {
    return "Didazur update endpoint is invalid: " + error.text;
  }
  return "Didazur updater initialization failed: " + error.text;
}

}  // namespace

DesktopUpdateStatus desktop_update_status(const SharedDesktopUpdateState& state) {
  return snapshot_desktop_update_status(state);
}

records::Result<DesktopUpdateStatus> desktop_update_check(platform::EventSink& app,
                                                          const SharedDesktopUpdateState& state,
                                                          const PendingDesktopUpdate& pending,
                                                          const DesktopUpdateSettings& settings,
                                                          std::optional<std::string> api_base,
                                                          std::optional<bool> install_if_available) {
  std::string manifest_url = desktop_update_manifest_url(api_base, settings.default_api_base);
  // The address is copied here because it is moved into the endpoint list below. The event goes
  // out before check() is called, so the page shows "checking" during the wait.
  emit_desktop_update(app, mark_update_checking(state, manifest_url));

  auto built = settings.build_updater(
      {.endpoints = {std::move(manifest_url)}, .pubkey = settings.pubkey, .timeout = settings.check_timeout},
      updater_environment(settings));
  // Together these hold three outcomes: failure set, found set, or neither, which means that no
  // newer release is offered.
  std::optional<std::string> failure;
  std::optional<platform::UpdateRelease> found;
  if (!built) {
    failure = build_failure_message(built.error());
  } else if (auto checked = built.value()->check(); !checked) {
    failure = "Didazur update check failed: " + checked.error();
  } else {
    found = std::move(checked.value());
  }
  if (failure) {
    // The pending update of an earlier check stays as it was.
    DesktopUpdateStatus failed = mark_update_check_failed(state, std::move(*failure));
    emit_desktop_update(app, failed);
    return failed;
  }

  DesktopUpdateStatus checked;
  if (!found) {
    // Drops a release found earlier, so that an installation after this check replies with
    // no_pending_update.
    pending->with([](std::optional<PendingUpdate>& p) { p.reset(); });
    checked = mark_update_up_to_date(state);
  } else {
    // Copied first, because the release is moved into the slot on the way to the status change.
    std::string version = found->version;
    std::optional<std::string> notes = found->notes;
    // The slot is filled before "available" is emitted, so a page that reacts to the event by
    // installing finds the update there.
    pending->with([&](std::optional<PendingUpdate>& p) { p = PendingUpdate{std::move(*found), built.value()}; });
    checked = mark_update_available(state, std::move(version), std::move(notes));
  }
  emit_desktop_update(app, checked);

  // A missing flag means check only.
  if (install_if_available.value_or(false) && checked.update_available) {
    // The runtime is dereferenced here, so settings.runtime must be set before an installing
    // check.
    return desktop_update_install(app, state, pending, *settings.runtime);
  }
  return checked;
}

records::Result<DesktopUpdateStatus> desktop_update_install(platform::EventSink& app,
                                                            const SharedDesktopUpdateState& state,
                                                            const PendingDesktopUpdate& pending,
                                                            platform::TaskRuntime& runtime) {
  // Taking and emptying are one step under the lock: of two simultaneous installations one gets
  // the update, the other no_pending_update. The slot is not refilled when the download fails, so
  // another try needs a new check.
  std::optional<PendingUpdate> taken =
      pending->with([](std::optional<PendingUpdate>& p) { return std::exchange(p, std::nullopt); });
  if (!taken) return records::fail(no_pending_update);

  DesktopUpdateStatus started = mark_update_download_started(state);
  // Emitted before the task is spawned, so "downloading" comes ahead of the first progress event.
  emit_desktop_update(app, started);
  // A download may take minutes: it runs on the blocking pool, not on a worker.
  (void)runtime.spawn_blocking([sink = &app, state, update = std::move(*taken)] {
    // The task owns the update and shares the state, but holds the sink by bare pointer.
    run_desktop_update_download(*sink, state, update);
  });
  return started;
}

void run_desktop_update_download(platform::EventSink& app, const SharedDesktopUpdateState& state,
                                 const PendingUpdate& update) {
  std::uint64_t received = 0;
  auto on_chunk = [&](std::uint64_t length, std::optional<std::uint64_t> announced) {
    // The updater reports single chunks while the record wants the total: chunks of 4096 and 1000
    // bytes are recorded as 4096 and then 5096.
    received += length;
    emit_desktop_update(app, record_update_download_progress(state, received, announced));
  };
  auto on_downloaded = [&] { emit_desktop_update(app, mark_update_installing(state)); };

  std::optional<std::string> error;
  try {
    auto installed = update.updater->download_and_install(update.release, on_chunk, on_downloaded);
    // A returned error and a thrown exception end in the same variable, so both reach the page
    // through the one final event.
    if (!installed) error = std::move(installed).error();
  } catch (const std::exception& e) {
    // The record must not stay "downloading" for ever.
    error = e.what();
  }
  emit_desktop_update(app, error ? mark_update_install_failed(state, *error) : mark_update_install_done(state));
}

void register_desktop_updates_commands(app::CommandTable& commands, const DesktopUpdateSettings& settings) {
  // The binders passed after each handler fill its parameters by position; keep both lists in the
  // same order.
  const auto status_state = app::state<SharedDesktopUpdateState>("state");
  const auto pending_update = app::state<PendingDesktopUpdate>("pendingUpdate");

  commands.sync(
      "desktop_update_status", [](SharedDesktopUpdateState state) { return desktop_update_status(state); },
      status_state);

  // The handler keeps its own copy of the settings, so the caller's object may go away after
  // registration.
  commands.task(
      "desktop_update_check",
      [settings](platform::AppHandle& app, SharedDesktopUpdateState state, PendingDesktopUpdate pending,
                 std::optional<std::string> api_base, std::optional<bool> install_if_available) {
        return desktop_update_check(app, state, pending, settings, std::move(api_base), install_if_available);
      },
      app::app, status_state, pending_update, app::opt_text("apiBaseUrl"), app::opt_flag("installIfAvailable"));

  // Can be synchronous because it only starts the download and returns.
  commands.sync(
      "desktop_update_install",
      [runtime = settings.runtime](platform::AppHandle& app, SharedDesktopUpdateState state,
                                   PendingDesktopUpdate pending) {
        return desktop_update_install(app, state, pending, *runtime);
      },
      app::app, status_state, pending_update);
}

}  // namespace didazur::desktop_updates
