#pragma once
// The one entry of the page's commands: selects the row by its exact name,
// runs a sync row in place and hands a task row to the runtime. Every
// invocation it takes is answered exactly once.

#include <functional>
#include <string>
#include <string_view>

#include "app/command_table.hpp"
#include "platform/shell.hpp"
#include "platform/task_runtime.hpp"

namespace didazur::app {

// The shell's answer to a name that no row has.
std::string unknown_command_message(std::string_view command);

class Dispatcher {
 public:
  // await_ready, when given, runs on the delivering thread before every
  // invocation is looked at, and returns once the states are complete.
  Dispatcher(CommandTable table, platform::AppHandle& app, const StateRegistry& states,
             platform::TaskRuntime& runtime, std::function<void()> await_ready = {});

  // False for a name without a row: the invocation is left untouched for
  // the shell to answer. Otherwise the invocation has been answered (sync)
  // or moved into a task that answers it.
  bool handle_invoke(platform::Invocation&& invocation);

  // handle_invoke as the shell's handler, answering unknown names itself.
  platform::InvokeHandler invoke_handler();

  const CommandTable& commands() const { return table_; }

 private:
  void answer(const CommandTable::Row& row, platform::Invocation& invocation) const;

  CommandTable table_;
  NativeContext native_;
  platform::TaskRuntime& runtime_;
  std::function<void()> await_ready_;
};

}  // namespace didazur::app
