#pragma once
// The table of page commands. Each area adds its rows from its own file,
// one line per command: the name, the handler and its parameters in order.
//
//   commands.task("auth_status", auth_status, state<SharedDesktopState>("state"));
//   commands.sync("workspace_read_file", workspace_read_file, text("path"));
//   commands.blocking("workspace_search_files", workspace_search_files, text("query"));
//
// A handler returns its result, or a Result of it and a failure text; the
// row writes the result as compact JSON (replies.hpp) or answers the text.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "app/command_args.hpp"
#include "app/replies.hpp"
#include "platform/shell.hpp"

namespace didazur::app {

// sync: run on the thread that delivers the invocation; task: started as a
// task of the asynchronous runtime; blocking: a synchronous command that may
// wait long on a child process, a sandbox run or the network, so it runs on
// the runtime's blocking pool and never holds the other commands.
enum class CommandMode { sync, task, blocking };

class CommandTable {
 public:
  using Runner = std::function<platform::Reply(CommandCall&)>;
  struct Row {
    CommandMode mode;
    Runner run;
  };

  // A name added twice is a programming error and stops the program.
  void add(std::string name, CommandMode mode, Runner run);

  template <class Handler, class... Params>
  void sync(std::string name, Handler handler, Params... params) {
    add(std::move(name), CommandMode::sync, make_runner(std::move(handler), params...));
  }

  template <class Handler, class... Params>
  void task(std::string name, Handler handler, Params... params) {
    add(std::move(name), CommandMode::task, make_runner(std::move(handler), params...));
  }

  template <class Handler, class... Params>
  void blocking(std::string name, Handler handler, Params... params) {
    add(std::move(name), CommandMode::blocking, make_runner(std::move(handler), params...));
  }

  // Exact, case-sensitive match of the whole name.
  const Row* find(std::string_view name) const;

  // Every row's name and mode, sorted by name.
  std::vector<std::pair<std::string, CommandMode>> modes() const;

 private:
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  template <class Handler, class... Params>
  static Runner make_runner(Handler handler, Params... params) {
    return [handler = std::move(handler), params = std::make_tuple(params...)](
               CommandCall& call) -> platform::Reply {
      return run_row(handler, params, call, std::index_sequence_for<Params...>{});
    };
  }

  template <class Handler, class ParamTuple, std::size_t... I>
  static platform::Reply run_row(const Handler& handler, const ParamTuple& params,
                                 CommandCall& call, std::index_sequence<I...>) {
    std::tuple<std::optional<typename std::tuple_element_t<I, ParamTuple>::value_type>...> taken;
    // Taken in order; the first refusal stops before later keys are looked at.
    const bool all_taken = (std::get<I>(params).take(call, std::get<I>(taken)) && ...);
    if (!all_taken) return platform::Reply::error(call.error());
    return reply_with(handler(std::move(*std::get<I>(taken))...));
  }

  std::unordered_map<std::string, Row, NameHash, std::equal_to<>> rows_;
};

}  // namespace didazur::app
