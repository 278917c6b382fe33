/*
 * Assembles the application context, either directly or on a dedicated thread with a fixed stack
 * size. Caller and thread share one ContextJob on the caller's stack: the thread fills in the
 * result, and the caller joins before reading it. The context keeps only a pointer to the assets,
 * so they must outlive it.
 */
#include "config/app_context.hpp"

#include <pthread.h>

#include <exception>
#include <string>

#include "platform/locked.hpp"

namespace didazur::config {
namespace {

constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;

struct ContextJob {
  const EmbeddedAssets* assets;
  std::optional<AppContext> result;
};

void* build_on_thread(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  pthread_setname_np(pthread_self(), "app-context");
  // An exception leaving a thread's start function would end the program without this message, so
  // it is caught here.
  try {
    job->result = build_app_context(*job->assets);
  } catch (const std::exception& e) {
    platform::fatal_error(std::string("creating the generated application context failed: ") + e.what());
  }
  return nullptr;
}

}  // namespace

AppContext build_app_context(const EmbeddedAssets& assets) {
  AppContext context;
  context.config = app_config();
  context.assets = &assets;
  context.default_window_icon = default_window_icon();
  context.package = package_info();
  context.authority = PermissionAuthority::with_main_capability();
  context.scripts = {shell_script(), opener_script(), updater_script()};
  return context;
}

AppContext build_app_context_on_context_thread(const EmbeddedAssets& assets) {
  ContextJob job{&assets, std::nullopt};
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) platform::fatal_error("unable to create thread with 8MiB stack");
  pthread_t thread;
  bool started = pthread_attr_setstacksize(&attr, kContextStackBytes) == 0 &&
                 pthread_create(&thread, &attr, build_on_thread, &job) == 0;
  pthread_attr_destroy(&attr);
  if (!started) platform::fatal_error("unable to create thread with 8MiB stack");
  // The join must come before job.result is read and before job leaves scope, since the thread
  // writes through its address.
  pthread_join(thread, nullptr);
  if (!job.result) platform::fatal_error("creating the generated application context failed");
  return std::move(*job.result);
}

}  // namespace didazur::config
