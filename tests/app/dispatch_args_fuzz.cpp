// Any argument text through the dispatcher: every invocation gets exactly one
// answer, and a handler only ever sees values of its parameters' kinds.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/dispatcher.hpp"
#include "recording_app/recording_app.hpp"

namespace {

using namespace didazur;

struct Entry {
  std::string id;
  std::uint8_t attempts = 0;
};
constexpr auto describe(std::type_identity<Entry>) {
  using R = Entry;
  return records::record<R>("Entry", records::required("id", &R::id),
                            records::defaulted("attempts", &R::attempts));
}

// The three commands between them take plain, optional, list, JSON and record parameters, so one
// payload is tried against each of these kinds.
struct Harness {
  Harness() {
    app::CommandTable table;
    table.sync("texts", [](std::string, std::optional<std::string>,
                           std::optional<std::vector<std::string>>) { return true; },
               app::text("a"), app::opt_text("b"), app::opt_texts("c"));
    table.sync("numbers", [](std::optional<std::uint64_t>, std::optional<bool>,
                             std::optional<records::json::Value>) { return true; },
               app::opt_count("n"), app::opt_flag("f"), app::opt_json("j"));
    table.sync("record", [](Entry e) { return e.id; }, app::record_arg<Entry>("entry"));
    dispatcher = std::make_unique<app::Dispatcher>(std::move(table), handle, states, runtime);
  }
  // Members are built in this order, so the runtime exists when the constructor body passes it on,
  // and it is destroyed first, before the dispatcher and the states.
  testing::RecordingApp handle;
  app::StateRegistry states;
  std::unique_ptr<app::Dispatcher> dispatcher;
  platform::TaskRuntime runtime{{.worker_threads = 1}};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Built on the first input and kept for later ones, so the table and worker thread are not set
  // up again for each run.
  static Harness harness;
  const std::string payload(reinterpret_cast<const char*>(data), size);
  for (const char* command : {"texts", "numbers", "record"}) {
    int answers = 0;
    harness.dispatcher->handle_invoke(
        platform::Invocation{command, payload, [&](platform::Reply) { ++answers; }});
    // The count can be read at once because sync commands answer before handle_invoke returns.
    // Aborting is what makes the fuzzer report the input.
    if (answers != 1) std::abort();
  }
  return 0;
}
