/*
 * Drives a Dispatcher through a table of small commands and compares the reply text, for good and
 * refused arguments, result kinds, unknown names, tasks, blocking calls and exceptions. The
 * fixture registers one shared state, fills the table and hands both to the dispatcher. Tests then
 * send a command name and a payload through invoke, which waits for the reply, or call
 * handle_invoke directly when the reply must stay pending. Handlers join their arguments with "|",
 * so a reply shows what each parameter received.
 */
#include "app/dispatcher.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

#include "recording_app/recording_app.hpp"

namespace didazur::app {
namespace {

struct FakeStore {
  std::string name;
};
using SharedFake = std::shared_ptr<FakeStore>;
// No state of this type is ever added to the registry, which is what makes the missing_state
// command fail.
struct OtherStore {};
using SharedOther = std::shared_ptr<OtherStore>;

struct Entry {
  std::string id;
  std::string name;
  bool enabled = true;
};
constexpr auto describe(std::type_identity<Entry>) {
  using R = Entry;
  // The lambda supplies the value when the key is left out, so {"id":"s1","name":"Fix"} is read
  // with enabled set to true rather than the false of an empty bool.
  return records::record<R>("Entry", records::required("id", &R::id),
                            records::required("name", &R::name),
                            records::defaulted("enabled", &R::enabled, [] { return true; }));
}

// Writing "absent" for an empty optional lets the expected replies tell a missing or null argument
// from an empty one.
std::string shown(const std::optional<std::string>& v) { return v ? *v : "absent"; }
template <class T>
std::string shown(const std::optional<T>& v) {
  return v ? std::to_string(*v) : "absent";
}
// A non-template overload wins over the template above. Without it a bool would go through
// std::to_string and show as "1" instead of "true".
std::string shown(const std::optional<bool>& v) { return v ? (*v ? "true" : "false") : "absent"; }

// GoogleTest builds a new fixture for each test, so the counters start at zero and the gates start
// closed every time.
class DispatcherTest : public ::testing::Test {
 protected:
  DispatcherTest() {
    states_.add<SharedFake>("SharedFake", std::make_shared<FakeStore>(FakeStore{"desk"}));
    CommandTable table;
    // The binders after the handler match its parameters by position: text("query") fills query
    // and opt_count("maxResults") fills max. The names in error messages come from the binders,
    // not from the C++ parameters.
    table.sync(
        "search",
        [this](std::string query, std::optional<std::uint64_t> max) {
          ++handler_runs_;
          return query + "|" + shown(max);
        },
        text("query"), opt_count("maxResults"));
    // The store comes from the registry, not from the page. The name "state" serves only as a
    // label, so a payload that carries its own "state" key changes nothing.
    table.sync(
        "send",
        [this](SharedFake store, std::string message, std::string base,
               std::optional<std::string> session, std::optional<std::vector<std::string>> files) {
          ++handler_runs_;
          std::string listed = files ? std::to_string(files->size()) : "absent";
          return store->name + "|" + message + "|" + base + "|" + shown(session) + "|" + listed;
        },
        state<SharedFake>("state"), text("message"), text("apiBaseUrl"), opt_text("sessionId"),
        opt_texts("attachments"));
    table.sync(
        "settings",
        [this](platform::AppHandle& handle, std::optional<bool> approve,
               std::optional<bool> tray) {
          ++handler_runs_;
          // Comparing addresses proves that the handler gets the application object itself and not
          // a copy.
          EXPECT_EQ(&handle, &app_);
          return shown(approve) + "|" + shown(tray);
        },
        app, opt_flag("globalApproveAll"), opt_flag("trayKeepsRunning"));
    // A JSON null for an optional free-form value counts as absent, so the handler cannot tell
    // {"arguments":null} from a payload without that key.
    table.sync(
        "call_tool",
        [](std::string tool, std::optional<records::json::Value> arguments) {
          return tool + "|" + (arguments ? records::write_compact(*arguments) : "absent");
        },
        text("toolName"), opt_json("arguments"));
    table.sync(
        "save",
        [](Entry entry) { return entry.id + "|" + entry.name + "|" + shown(std::optional(entry.enabled)); },
        record_arg<Entry>("skill"));
    table.sync("missing_state", [](SharedOther) { return true; }, state<SharedOther>("runtime"));
    // The thread id is a plain field written on a worker. Reading it is sound only after the reply
    // has been received, because the promise and future order the write before the read.
    table.task(
        "status",
        [this](SharedFake store) {
          ++handler_runs_;
          task_thread_ = std::this_thread::get_id();
          return store->name;
        },
        state<SharedFake>("state"));
    // A failed Result becomes the whole error text as it stands, with no command name put in
    // front, unlike refused arguments and thrown exceptions.
    table.task(
        "hub",
        [](std::string base) -> records::Result<std::string> {
          if (base == "down") return records::fail("Failed to contact Brelna API: down");
          return base;
        },
        text("apiBaseUrl"));
    // The task holds a worker until the test sets the gate. A promise gives out its future once,
    // so this command can run a single time per fixture.
    table.task("gated", [this] { return gate_.get_future().get(); });
    // Same pattern as the gated task but registered as blocking, with its own gate. The query is
    // taken by value, so it stays valid while the handler waits.
    table.blocking("long_wait", [this](std::string query) {
      blocking_thread_ = std::this_thread::get_id();
      return query + "|" + (blocking_gate_.get_future().get() ? "done" : "no");
    }, text("query"));
    // The return type is spelled out because the body only throws, and the lambda would otherwise
    // be deduced as void.
    table.sync("boom", []() -> bool { throw std::runtime_error("kaput"); });
    // Result kinds and their JSON forms.
    table.sync("r_null", [] { return NoResult{}; });
    table.sync("r_flag", [] { return true; });
    // An empty optional is written as null, also when it would hold a list, while the empty vector
    // below is written as [].
    table.sync("r_no_path", [] { return std::optional<std::string>(); });
    table.sync("r_no_paths", [] { return std::optional<std::vector<std::string>>(); });
    table.sync("r_empty_list", [] { return std::vector<Entry>(); });
    table.sync("r_text", [] { return std::string("q\"b\\n\n\xc3\xa9/\x01"); });
    // The keys are given as b then a, and the reply has them as a then b, so free JSON is written
    // in key order and not in the order it was read.
    table.sync("r_free", [] {
      auto parsed = records::parse_json_value(R"({"b":1,"a":{"d":true,"c":null}})",
                                              records::TextForm::Text);
      return std::move(parsed).value();
    });
    table.sync("r_record", [] { return Entry{"a1", "Build \"A\"", false}; });
    // The table is moved away here, so all rows must be added before this point. The runtime is
    // declared last but is already built, since this is the constructor body.
    dispatcher_ = std::make_unique<Dispatcher>(std::move(table), app_, states_, runtime_);
  }

  // Invokes and waits for the one reply.
  platform::Reply invoke(std::string command, platform::InvokePayload payload) {
    // The promise and both counters are shared with the reply callback, so they stay alive if a
    // late or repeated reply arrives after this call has returned.
    auto answered = std::make_shared<std::promise<platform::Reply>>();
    auto result = answered->get_future();
    auto total = replies_;
    auto mine = std::make_shared<std::atomic<int>>(0);
    platform::Invocation invocation{std::move(command), std::move(payload),
                                    [answered, total, mine](platform::Reply reply) {
                                      // Counts all replies, repeats included, and may run on a
                                      // worker thread, hence the atomic. Tests compare this total
                                      // with the number of calls to catch a second answer.
                                      ++*total;
                                      // A second answer would be a fault: keep the first.
                                      if (++*mine == 1) answered->set_value(std::move(reply));
                                    }};
    // Uses the handler given to the shell rather than handle_invoke, so names that are not in the
    // table get a reply too and the wait below ends.
    dispatcher_->invoke_handler()(std::move(invocation));
    return result.get();
  }
  platform::Reply invoke(std::string command, std::string payload) {
    return invoke(std::move(command), platform::InvokePayload(std::move(payload)));
  }

  testing::RecordingApp app_;
  StateRegistry states_;
  std::unique_ptr<Dispatcher> dispatcher_;
  std::shared_ptr<std::atomic<int>> replies_ = std::make_shared<std::atomic<int>>(0);
  // Raised by the search, send, settings and status handlers alone; calls to the other commands
  // leave it unchanged.
  std::atomic<int> handler_runs_{0};
  std::thread::id task_thread_;
  std::promise<bool> gate_;
  std::promise<bool> blocking_gate_;
  std::thread::id blocking_thread_;
  // Declared last: its tasks end before anything they reach is destroyed.
  platform::TaskRuntime runtime_{{.worker_threads = 2}};
};

struct Case {
  const char* command;
  const char* payload;
  bool ok;
  const char* text;  // the reply's JSON, or the whole error
};

// Arguments are bound in parameter order and the first failure ends the call:
// {"query":5,"maxResults":-1} is refused for query, and the bad count is not mentioned.
TEST_F(DispatcherTest, TakesPageArgumentsByKindAndRefusesTheFirstBadOne) {
  // Kind matters more than value: 1e2 is refused as the floating point 100.0 although it is whole.
  // An array or a string as payload reads as an object without the key. The status command takes
  // nothing from the page, so even text that is not JSON is accepted. A record may also come as an
  // array in field order, as in ["s1","Fix",false].
  const Case cases[] = {
      {"search", R"({"query":"a","maxResults":200})", true, R"("a|200")"},
      {"search", R"({"query":"a","maxResults":null})", true, R"("a|absent")"},
      {"search", R"({"query":"a","parent":"x","name":"y"})", true, R"("a|absent")"},
      {"search", R"({"query":"a","maxResults":-1})", false,
       "invalid args `maxResults` for command `search`: invalid value: integer `-1`, expected u64"},
      {"search", R"({"query":"a","maxResults":200.5})", false,
       "invalid args `maxResults` for command `search`: invalid type: floating point `200.5`, "
       "expected u64"},
      {"search", R"({"query":"a","maxResults":1e2})", false,
       "invalid args `maxResults` for command `search`: invalid type: floating point `100.0`, "
       "expected u64"},
      {"search", R"({"query":"a","maxResults":"200"})", false,
       "invalid args `maxResults` for command `search`: invalid type: string \"200\", expected "
       "u64"},
      {"search", R"({})", false,
       "invalid args `query` for command `search`: command search missing required key query"},
      {"search", R"({"Query":"a"})", false,
       "invalid args `query` for command `search`: command search missing required key query"},
      {"search", R"({"query":null})", false,
       "invalid args `query` for command `search`: invalid type: null, expected a string"},
      {"search", R"({"query":5,"maxResults":-1})", false,
       "invalid args `query` for command `search`: invalid type: integer `5`, expected a string"},
      {"search", R"([1,2])", false,
       "invalid args `query` for command `search`: command search missing required key query"},
      {"search", R"("query")", false,
       "invalid args `query` for command `search`: command search missing required key query"},
      {"send", R"({"message":"hi","apiBaseUrl":"u","sessionId":null,"attachments":[]})", true,
       R"("desk|hi|u|absent|0")"},
      {"send", R"({"message":"hi","apiBaseUrl":"u","sessionId":"s"})", true,
       R"("desk|hi|u|s|absent")"},
      {"send", R"({"message":"hi"})", false,
       "invalid args `apiBaseUrl` for command `send`: command send missing required key apiBaseUrl"},
      {"send", R"({"state":"page value","api_base_url":"u"})", false,
       "invalid args `message` for command `send`: command send missing required key message"},
      {"send", R"({"message":"hi","apiBaseUrl":"u","attachments":["a",1]})", false,
       "invalid args `attachments` for command `send`: invalid type: integer `1`, expected a "
       "string"},
      {"send", R"({"message":"hi","apiBaseUrl":"u","attachments":"a"})", false,
       "invalid args `attachments` for command `send`: invalid type: string \"a\", expected a "
       "sequence"},
      {"settings", R"({"globalApproveAll":true})", true, R"("true|absent")"},
      {"settings", R"({"globalApproveAll":"true"})", false,
       "invalid args `globalApproveAll` for command `settings`: invalid type: string \"true\", "
       "expected a boolean"},
      {"call_tool", R"({"toolName":"t","arguments":null})", true, R"("t|absent")"},
      {"call_tool", R"({"toolName":"t","arguments":5})", true, R"("t|5")"},
      {"call_tool", R"({"toolName":"t","arguments":{"b":1,"a":[]}})", true,
       R"("t|{\"a\":[],\"b\":1}")"},
      {"call_tool", R"({"tool":"t"})", false,
       "invalid args `toolName` for command `call_tool`: command call_tool missing required key toolName"},
      {"save", R"({"skill":{"id":"s1","name":"Fix"}})", true, R"("s1|Fix|true")"},
      {"save", R"({"skill":["s1","Fix",false]})", true, R"("s1|Fix|false")"},
      {"save", R"({"id":"s1","name":"Fix"})", false,
       "invalid args `skill` for command `save`: command save missing required key skill"},
      {"save", R"({"skill":null})", false,
       "invalid args `skill` for command `save`: invalid type: null, expected struct Entry"},
      {"save", R"({"skill":{"id":"s1"}})", false,
       "invalid args `skill` for command `save`: missing field `name`"},
      {"missing_state", R"({})", false,
       "invalid args `runtime` for command `missing_state`: this shared state is not registered"},
      {"status", R"({"unrelated":1,"state":2})", true, R"("desk")"},
      {"status", R"(not json)", true, R"("desk")"},
      {"hub", R"({"apiBaseUrl":"https://x"})", true, R"("https://x")"},
      {"hub", R"({"apiBaseUrl":"down"})", false, "Failed to contact Brelna API: down"},
      {"hub", R"({"apiBaseUrl":null})", false,
       "invalid args `apiBaseUrl` for command `hub`: invalid type: null, expected a string"},
  };
  for (const auto& c : cases) {
    const platform::Reply reply = invoke(c.command, std::string(c.payload));
    EXPECT_EQ(reply.ok, c.ok) << c.command << " " << c.payload << " -> " << reply.text;
    EXPECT_EQ(reply.text, c.text) << c.command << " " << c.payload;
  }
}

TEST_F(DispatcherTest, RefusedCallsNeverReachTheHandler) {
  (void)invoke("search", std::string(R"({"maxResults":5})"));
  (void)invoke("send", std::string(R"({"message":"hi","apiBaseUrl":7})"));
  EXPECT_EQ(handler_runs_.load(), 0);
  // Both refused calls are still answered, once each, so the page is not left waiting.
  EXPECT_EQ(replies_->load(), 2);
}

TEST_F(DispatcherTest, PayloadThatCannotCarryArguments) {
  // A raw byte payload is an error only when an argument must be read from it. The status command
  // needs none and runs; search refuses at its first parameter.
  const std::vector<std::uint8_t> bytes{1, 2, 3};
  EXPECT_EQ(invoke("status", platform::InvokePayload(bytes)).text, R"("desk")");
  const auto refused = invoke("search", platform::InvokePayload(bytes));
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.text,
            "invalid args `query` for command `search`: expected a JSON object, found a raw byte "
            "payload");
  const auto bad_text = invoke("search", std::string(R"({"query":)"));
  EXPECT_FALSE(bad_text.ok);
  // rfind with position 0 can match only at the start, so this is a prefix check. The parser's own
  // wording follows the prefix and is left open.
  EXPECT_EQ(bad_text.text.rfind("invalid args `query` for command `search`: the arguments are "
                                "not valid JSON: ",
                                0),
            0u)
      << bad_text.text;
  // The one run is the status call; neither search call got as far as its handler.
  EXPECT_EQ(handler_runs_.load(), 1);
}

TEST_F(DispatcherTest, UnknownNamesAreLeftToTheShell) {
  // Names must match exactly: a change of case, an added space, a shortened name and a longer one
  // are all unknown.
  for (const char* name : {"Status", "status ", " status", "sta", "statuses", ""}) {
    platform::Invocation invocation{name, std::string("{}"), [](platform::Reply) {}};
    // handle_invoke reports an unknown name by returning false, while the same name sent through
    // invoke_handler below is answered with "not found".
    EXPECT_FALSE(dispatcher_->handle_invoke(std::move(invocation))) << name;
    const auto reply = invoke(name, std::string("{}"));
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.text, "command " + std::string(name) + " not found");
  }
  EXPECT_EQ(handler_runs_.load(), 0);
}

TEST_F(DispatcherTest, ResultsAreWrittenAsCompactJson) {
  // In r_text the quote, backslash, newline and byte 0x01 are escaped, while the slash and the
  // UTF-8 letter pass through unchanged. In r_record the keys keep the order of describe, not the
  // alphabetical order of free JSON.
  const Case cases[] = {
      {"r_null", "{}", true, "null"},
      {"r_flag", "{}", true, "true"},
      {"r_no_path", "{}", true, "null"},
      {"r_no_paths", "{}", true, "null"},
      {"r_empty_list", "{}", true, "[]"},
      {"r_text", "{}", true, "\"q\\\"b\\\\n\\n\xc3\xa9/\\u0001\""},
      {"r_free", "{}", true, R"({"a":{"c":null,"d":true},"b":1})"},
      {"r_record", "{}", true, R"({"id":"a1","name":"Build \"A\"","enabled":false})"},
  };
  for (const auto& c : cases) {
    const platform::Reply reply = invoke(c.command, std::string(c.payload));
    EXPECT_TRUE(reply.ok) << c.command;
    EXPECT_EQ(reply.text, c.text) << c.command;
  }
}

TEST_F(DispatcherTest, TasksRunOnTheRuntimeAndSyncCommandsDoNotWaitForThem) {
  std::promise<platform::Reply> gated_reply;
  platform::Invocation gated{"gated", std::string("{}"),
                             [&](platform::Reply r) { gated_reply.set_value(std::move(r)); }};
  // True means that the command was found and taken on, not that it has finished; the reply comes
  // later through the callback.
  EXPECT_TRUE(dispatcher_->handle_invoke(std::move(gated)));
  // The task is still waiting on its gate: a sync command is answered meanwhile.
  EXPECT_EQ(invoke("search", std::string(R"({"query":"q"})")).text, R"("q|absent")");
  // The gate must open before the wait on the next line, or the test would hang. That wait also
  // keeps the local promise alive until the callback has used it.
  gate_.set_value(true);
  EXPECT_EQ(gated_reply.get_future().get().text, "true");

  EXPECT_EQ(invoke("status", std::string("{}")).text, R"("desk")");
  EXPECT_NE(task_thread_, std::this_thread::get_id());
}

TEST_F(DispatcherTest, BlockingCommandsWaitOffTheDeliveringThread) {
  std::promise<platform::Reply> long_reply;
  platform::Invocation waiting{"long_wait", std::string(R"({"query":"q"})"),
                               [&](platform::Reply r) { long_reply.set_value(std::move(r)); }};
  // This thread opens the gate further down, so if the handler waited here the call would never
  // return.
  EXPECT_TRUE(dispatcher_->handle_invoke(std::move(waiting)));
  EXPECT_EQ(invoke("search", std::string(R"({"query":"next"})")).text, R"("next|absent")");
  blocking_gate_.set_value(true);
  EXPECT_EQ(long_reply.get_future().get().text, R"("q|done")");
  // Read after the reply has arrived, for the same reason as the task's thread id.
  EXPECT_NE(blocking_thread_, std::this_thread::get_id());

  // Its arguments are refused like any other row's, with one answer.
  const auto refused = invoke("long_wait", std::string(R"({"query":1})"));
  EXPECT_FALSE(refused.ok);
}

TEST_F(DispatcherTest, ConcurrentTasksAreEachAnsweredOnce) {
  std::vector<std::future<platform::Reply>> replies;
  std::vector<std::shared_ptr<std::promise<platform::Reply>>> promises;
  for (int i = 0; i < 50; ++i) {
    // One promise per call ties reply i to request i, so swapped answers would be noticed. A
    // second answer would make set_value throw instead of passing silently.
    auto p = std::make_shared<std::promise<platform::Reply>>();
    replies.push_back(p->get_future());
    // The pieces join into one object; for i = 7 the payload is {"apiBaseUrl":"b7"} and the reply
    // must be "b7" in quotes. The fifty tasks share two workers, so many of them have to queue.
    dispatcher_->invoke_handler()(platform::Invocation{
        "hub", std::string(R"({"apiBaseUrl":"b)" + std::to_string(i) + "\"}"),
        [p](platform::Reply r) { p->set_value(std::move(r)); }});
  }
  for (int i = 0; i < 50; ++i) EXPECT_EQ(replies[i].get().text, "\"b" + std::to_string(i) + "\"");
}

TEST_F(DispatcherTest, HandlerThatThrowsStillGetsOneAnswer) {
  const auto reply = invoke("boom", std::string("{}"));
  EXPECT_FALSE(reply.ok);
  // The exception is caught and its message placed after the command name, so a throwing handler
  // gives a failed reply and does not end the program.
  EXPECT_EQ(reply.text, "command boom failed: kaput");
  EXPECT_EQ(replies_->load(), 1);
}

}  // namespace
}  // namespace didazur::app
