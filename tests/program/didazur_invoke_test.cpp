// The headless driver as a real child process, against a private keyring.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "page_commands.hpp"
#include "program/startup.hpp"
#include "platform/credential_store.hpp"

namespace didazur::program {
using namespace didazur::app;
namespace {

namespace fs = std::filesystem;

// A status of -1 means the child did not exit normally; lines holds its replies in arrival order,
// without their newlines.
struct Outcome {
  int status = -1;
  std::vector<std::string> lines;

  // Replies of tasks come in any order.
  std::vector<std::string> sorted_lines() const {
    std::vector<std::string> sorted = lines;
    std::sort(sorted.begin(), sorted.end());
    return sorted;
  }
};

// Each test gets its own temporary home, and repeated runs within a test share it. The destructor
// also deletes the stored session, which could otherwise sign in the driver of a later test.
class DidazurInvokeTest : public ::testing::Test {
 protected:
  DidazurInvokeTest() {
    char pattern[] = "/tmp/didazur-invoke-XXXXXX";
    // mkdtemp fills in the X characters in place, so pattern has to be a writable array and not a
    // string literal.
    home_ = ::mkdtemp(pattern);
  }
  ~DidazurInvokeTest() override {
    platform::make_system_credential_store()->remove(auth_session_service, auth_session_account);
    fs::remove_all(home_);
  }

  // Feeds the driver a file as standard input, so it meets the end of input after the last line,
  // and collects its output until it closes.
  Outcome run(const std::string& input) {
    const fs::path in = home_ / "input.jsonl";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the child opens it.
    std::ofstream(in, std::ios::binary) << input;
    // Of the three variables named here only HOME reaches the driver, so its files land in the
    // test's folder. The single quotes keep paths with spaces whole.
    const std::string command = "env -u APPDATA -u USERPROFILE HOME='" + home_.string() + "' '" +
                                DIDAZUR_INVOKE + "' --auth-callback-port 0 < '" + in.string() + "'";
    Outcome result;
    FILE* out = ::popen(command.c_str(), "r");
    char buffer[8192];
    std::string line;
    while (std::fgets(buffer, sizeof buffer, out) != nullptr) {
      // fgets returns at most 8191 characters at a time, so a longer reply arrives in pieces and
      // is joined here until its newline shows up.
      line += buffer;
      if (!line.empty() && line.back() == '\n') {
        line.pop_back();
        // The replies are what these tests read; the status events have tests of their own.
        if (line.rfind("{\"event\":", 0) != 0) result.lines.push_back(line);
        line.clear();
      }
    }
    // pclose waits for the child and returns a wait status, not an exit code, hence the decoding
    // below.
    const int status = ::pclose(out);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
  }

  fs::path home_;
};

// The replies are compared as text, so key order and spacing count as well as values; only the
// login status varies between tests.
std::string app_info_reply(const std::string& login) {
  return R"({"ok":{"appName":"Brelna Didazur","appVersion":"0.1.0","platform":"linux",)"
         R"("arch":"x86_64","loginStatus":")" +
         login +
         R"(","pairingStatus":"not_paired","callbackUrl":"http://127.0.0.1:38965/auth/callback",)"
         R"("notes":["Tray wrapper is active","Close window minimizes to tray",)"
         R"("Magic-link login uses a local loopback callback server",)"
         R"("Auth/session is persisted in OS keychain when available",)"
         R"("Pairing uses secure /api/v1/connect/pair-session and /api/v1/connect/pair",)"
         R"("Bridge setup state is persisted locally for restart, repair, and readiness checks",)"
         R"("QA report submission uses /api/v1/bugs and server-side auto-fix policy"]}})";
}

// Four lines go in and three replies are expected, because the blank line gets none. The expected
// list is written in sorted order, as the replies are sorted before comparing.
TEST_F(DidazurInvokeTest, AnswersEachLineOnceAndEndsWithItsInput) {
  const Outcome r = run(
      "{\"command\":\"app_info\",\"args\":{}}\n"
      "\n"
      "{\"command\":\"app_infos\",\"args\":{}}\n"
      "[\"app_info\"]\n");
  EXPECT_EQ(r.status, 0);
  const std::vector<std::string> sorted = r.sorted_lines();
  const std::vector<std::string> expected = {
      R"({"error":"command app_infos not found"})",
      R"({"error":"input line needs a \"command\" string"})",
      app_info_reply("login_required"),
  };
  EXPECT_EQ(sorted, expected);
}

// The id comes back unchanged whether it is a number, string, object or null, and leads the reply
// even when it followed the command in the input. A line without an id gets a reply without one.
TEST_F(DidazurInvokeTest, AReplyBeginsWithTheIdOfItsCommand) {
  const Outcome r = run(
      "{\"id\":7,\"command\":\"auth_status\"}\n"
      "{\"command\":\"app_infos\",\"id\":{\"n\":[1,\"two\"]}}\n"
      "{\"id\":\"x\",\"command\":\"auth_sign_in_password\",\"args\":{\"supabaseUrl\":\"u\",\"supabaseAnonKey\":\"k\"}}\n"
      "{\"id\":null,\"command\":5}\n"
      "{\"command\":\"app_infos\"}\n");
  EXPECT_EQ(r.status, 0);
  const std::vector<std::string> sorted = r.sorted_lines();
  ASSERT_EQ(sorted.size(), 5u);
  // The indexes follow byte order, not input order: "error" sorts before "id", and among the ids
  // the next character decides, quote before 7 before n before the brace.
  EXPECT_EQ(sorted[0], R"({"error":"command app_infos not found"})");
  EXPECT_EQ(sorted[1], R"({"id":"x","error":"invalid args `email` for command `auth_sign_in_password`: )"
                       R"(command auth_sign_in_password missing required key email"})");
  // Only the start of this reply is compared, leaving the remaining status fields open.
  EXPECT_EQ(sorted[2].rfind(R"({"id":7,"ok":{"hasSession":false,)", 0), 0u) << sorted[2];
  EXPECT_EQ(sorted[3], R"({"id":null,"error":"input line needs a \"command\" string"})");
  EXPECT_EQ(sorted[4], R"({"id":{"n":[1,"two"]},"error":"command app_infos not found"})");
}

TEST_F(DidazurInvokeTest, StartsWithTheSessionFromTheCredentialStore) {
  auto store = platform::make_system_credential_store();
  // The session must be stored before the driver starts. Its expiry lies at second 1 of the epoch,
  // yet the expected login status is still "authenticated".
  ASSERT_TRUE(store
                  ->write(auth_session_service, auth_session_account,
                          R"({"access_token":"t","refresh_token":null,"token_type":"bearer",)"
                          R"("expires_at_epoch_sec":1,"user_id":null,"email":null,)"
                          R"("received_at_epoch_sec":1})")
                  .ok());
  const Outcome r = run("{\"command\":\"app_info\"}\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.lines, std::vector<std::string>{app_info_reply("authenticated")});
}

// A page argument of the wrong kind ends the call before its handler: one
// reply, naming the command and the key, and nothing of the handler's work.
TEST_F(DidazurInvokeTest, RefusesAWrongFirstArgumentBeforeAnyHandlerRuns) {
  struct Case {
    std::string command;
    std::string args;
    std::string expected;
  };
  std::vector<Case> cases;
  for (const auto& row : didazur::testing::page_commands()) {
    // Commands without a page argument have nothing to refuse.
    if (row.first_key == nullptr) continue;
    const std::string refused = std::string("invalid args `") + row.first_key + "` for command `" + row.name + "`: ";
    // A required key gives two cases: workspace_search_files gets {"query":5} for the wrong type
    // and ["query"] for a missing key. An optional one, such as the path of
    // workspace_list_directory, gives only the first.
    cases.push_back({row.name, std::string("{\"") + row.first_key + "\":5}",
                     refused + "invalid type: integer `5`, expected " + row.first_expects});
    if (row.first_required) {
      cases.push_back({row.name, "[\"" + std::string(row.first_key) + "\"]",
                       refused + "command " + row.name + " missing required key " + row.first_key});
    }
  }
  // What the start-up alone leaves under HOME.
  const auto files_in_home = [&] {
    std::set<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(home_)) {
      names.insert(entry.path().lexically_relative(home_).string());
    }
    return names;
  };
  // An empty input still starts the driver and writes input.jsonl, so that file is in both
  // listings and does not upset the final comparison.
  run("");
  const auto after_start = files_in_home();
  std::string input;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // The case's index serves as its id, which ties each reply to its case whatever order the
    // replies arrive in.
    input += "{\"id\":" + std::to_string(i) + ",\"command\":\"" + cases[i].command + "\",\"args\":" + cases[i].args +
             "}\n";
  }
  const Outcome r = run(input);
  EXPECT_EQ(r.status, 0);
  std::map<std::size_t, std::vector<std::string>> replies;
  for (const auto& line : r.lines) {
    const auto parsed = nlohmann::json::parse(line);
    // A reply without an error is kept as its whole line behind a marker, so the mismatch below
    // shows what the command answered.
    replies[parsed["id"].get<std::size_t>()].push_back(parsed.value("error", "(not an error) " + line));
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    // Indexing the map creates an empty list for an id that got no reply, so a missing answer
    // fails here as size 0, before element 0 is read.
    ASSERT_EQ(replies[i].size(), 1u) << c.command << " " << c.args;
    EXPECT_EQ(replies[i][0], c.expected) << c.command << " " << c.args;
  }
  // No handler ran: nothing was written beyond what the start-up writes.
  EXPECT_EQ(files_in_home(), after_start);
}

}  // namespace
}  // namespace didazur::program
