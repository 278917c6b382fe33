/*
 * Routes a page command to the place its row's mode names: the delivering thread, a blocking task
 * or an ordinary runtime task. All three paths end in answer, which runs the handler and sends the
 * reply. Tasks and the shell's handler hold a pointer to the dispatcher, so it must outlive them.
 */
#include "app/dispatcher.hpp"

#include <exception>

namespace didazur::app {

std::string unknown_command_message(std::string_view command) {
  return "command " + std::string(command) + " not found";
}

Dispatcher::Dispatcher(CommandTable table, platform::AppHandle& app, const StateRegistry& states,
                       platform::TaskRuntime& runtime, std::function<void()> await_ready)
    : table_(std::move(table)), native_{app, states}, runtime_(runtime), await_ready_(std::move(await_ready)) {}

bool Dispatcher::handle_invoke(platform::Invocation&& invocation) {
  if (await_ready_) await_ready_();
  const CommandTable::Row* row = table_.find(invocation.command);
  if (row == nullptr) return false;
  if (row->mode == CommandMode::sync) {
    answer(*row, invocation);
    return true;
  }
  // Nothing of the arguments is looked at on the delivering thread.
  auto run = [this, row, invocation = std::move(invocation)]() mutable { answer(*row, invocation); };
  if (row->mode == CommandMode::blocking) {
    (void)runtime_.spawn_blocking(std::move(run));
  } else {
    runtime_.spawn(std::move(run));
  }
  return true;
}

platform::InvokeHandler Dispatcher::invoke_handler() {
  return [this](platform::Invocation invocation) {
    if (!handle_invoke(std::move(invocation))) {
      // Still usable after std::move: handle_invoke takes a reference and moves from it only once
      // a row is found.
      invocation.reply(platform::Reply::error(unknown_command_message(invocation.command)));
    }
  };
}

void Dispatcher::answer(const CommandTable::Row& row, platform::Invocation& invocation) const {
  // Declared outside the try so that success and failure share the single reply call below.
  platform::Reply reply;
  try {
    CommandCall call(invocation.command, invocation.payload, native_);
    reply = row.run(call);
  } catch (const std::exception& e) {
    // A handler that throws still gets its one answer instead of a page left waiting.
    reply = platform::Reply::error("command " + invocation.command + " failed: " + e.what());
  }
  invocation.reply(std::move(reply));
}

}  // namespace didazur::app
