// Skill runs: the reply's output layout, and real commands through /bin/sh.
#include "skills/skill_run.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <future>
#include <thread>
#include <vector>

#include "records/record.hpp"
#include "skills/builtin_skills.hpp"
#include "skills/skills_commands.hpp"
#include "skills/skills_test_support.hpp"

namespace didazur::skills {
namespace {

using records::SkillTemplate;
using testing::request;
using testing::RequestValues;
using testing::skill;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Covers what a skill run reports: its output text, status and filled prompt. The first test feeds
// made-up RunOutput values, built here, to shell_output_text and shell_status, so layout and
// status rules are checked without a process. The others go through the SkillRunTest fixture,
// whose run helper calls skills_run and lets /bin/sh execute the command in a temporary folder.
// They cover quoting of awkward values, failures to start, the output cap, the time limit, the
// lock on the table and a real formatter.
platform::RunOutput finished(std::string out, std::string err, int code = 0) {
  platform::RunOutput run;
  run.status.code = code;
  run.stdout_bytes = std::move(out);
  run.stderr_bytes = std::move(err);
  return run;
}

TEST(SkillRunOutput, StandardErrorFollowsUnderItsOwnLine) {
  struct Case {
    platform::RunOutput run;
    std::string expected;
  };
  // The run is taken by value, so cut and stopped can wrap one another around a fresh result.
  auto cut = [](platform::RunOutput run, bool out, bool err) {
    run.stdout_truncated = out;
    run.stderr_truncated = err;
    return run;
  };
  auto stopped = [](platform::RunOutput run) {
    run.timed_out = true;
    return run;
  };
  // Standard error that is blank, the wide space U+3000 included, gets no section. Broken UTF-8
  // becomes U+FFFD, but a character split by the cap is dropped: "ab" with two bytes of a
  // three-byte character gives "ab" when cut. The cut mark starts on a new line without adding a
  // second break after "x\n". The stop message goes under [stderr] and opens that section if
  // nothing else did.
  const std::vector<Case> cases = {
      {finished("a\n", ""), "a\n"},
      {finished("", "e"), "[stderr]\ne"},
      {finished("a\n", "e\n"), "a\n\n[stderr]\ne\n"},
      {finished("a", "  e "), "a\n[stderr]\n  e "},
      {finished("a", " \n\t\u3000"), "a"},
      {finished("\xff" "b\xe2\x82", "\xc3("), "\xef\xbf\xbd" "b\xef\xbf\xbd\n[stderr]\n\xef\xbf\xbd("},
      {cut(finished("ab\xe2\x82", "x\n"), true, true), "ab\n[output cut at 16 MiB]\n[stderr]\nx\n[output cut at 16 MiB]"},
      {stopped(finished("started\n", "")), "started\n\n[stderr]\nSkill command stopped after 2 s"},
      {stopped(cut(finished("", "e"), false, true)), "[stderr]\ne\n[output cut at 16 MiB]\nSkill command stopped after 2 s"},
  };
  for (const auto& c : cases) EXPECT_EQ(shell_output_text(c.run, 2s), c.expected) << c.expected;

  // A signal is reported the way shells do, as 128 plus its number: 15 gives 143. A run stopped
  // for time gives 137, that is 128 + 9, even though the code in this made-up run is 0.
  platform::RunOutput signalled;
  signalled.status.signal = 15;
  EXPECT_EQ(shell_status(finished("", "", 3)), 3);
  EXPECT_EQ(shell_status(signalled), 143);
  EXPECT_EQ(shell_status(stopped(finished("", ""))), 137);
}

// GoogleTest makes a new fixture for each test, so the folder, table and settings start afresh.
// The constructor fills the table with the built-in skills and one extra, "args"; a table that is
// not empty is not filled from a skills file.
class SkillRunTest : public ::testing::Test {
 protected:
  SkillRunTest() {
    runtime_->with([](SkillsTable& table) {
      for (auto& s : builtin_skills()) table.emplace(s.id, s);
      // The skill is switched off, yet skills_run still runs it by id. printf repeats its format
      // for each argument, so every word the shell sees gets its own brackets and a value split in
      // two would show as two pairs. pwd -P and ls then reveal the working folder and anything
      // created in it.
      table.emplace("args", skill("args", "Args", [](SkillTemplate& s) {
                      s.enabled = false;
                      s.prompt_template = "{{file}}|{{root}}";
                      s.shell_command = "printf '[%s]' {{file}} {{selection}} {{root}}; echo; pwd -P; ls";
                    }));
    });
  }

  // Replaces an earlier skill of the same id, which lets a loop reuse "ctx" for one command after
  // another.
  void table_skill(const std::string& id, const std::string& command) {
    runtime_->with([&](SkillsTable& table) {
      table.insert_or_assign(id, skill(id, id, [&](SkillTemplate& s) { s.shell_command = command; }));
    });
  }

  // ASSERT_TRUE cannot be used in a function that returns a value, so a refusal is recorded with
  // EXPECT_TRUE and an empty result is returned for the caller's own checks to go on with.
  records::SkillRunResult run(const std::string& id, RequestValues values) {
    auto outcome = skills_run(runtime_, request(id, std::move(values)), settings_);
    EXPECT_TRUE(outcome.ok()) << (outcome.ok() ? "" : outcome.error());
    return outcome.ok() ? outcome.value() : records::SkillRunResult{};
  }

  records::testing::TempFolder folder_;
  SharedSkillsRuntime runtime_ = new_shared_skills_runtime();
  SkillsSettings settings_;
};

TEST_F(SkillRunTest, HostileValuesReachTheShellAsSingleWords) {
  // The folder really has this name, line break included, so it must survive both as a quoted
  // argument and as the working folder. If it were split or expanded, the >out part could leave a
  // file behind.
  const std::string root_name = "it's \"a\" $(id) `id` * ~ -r; && | >out\n{{file}}";
  const fs::path root = folder_.path() / root_name;
  fs::create_directory(root);
  const RequestValues values{.instructions = "ignored",
                             .file = "-n {{root}} $HOME \\ 'q' ;rm -rf x",
                             .selection = "line one\nline two\t' \" `",
                             .root = root.string()};
  const auto result = run("args", values);
  // The brackets hold the values exactly as sent, and {{root}} inside the file value stays
  // unfilled because the command line is filled in one pass. Nothing follows the pwd line since ls
  // finds the folder empty.
  EXPECT_EQ(result.shell_output, "[" + *values.file + "][" + *values.selection + "][" + root.string() + "]\n" +
                                     root.string() + "\n");
  EXPECT_EQ(result.shell_status, 0);
  EXPECT_TRUE(fs::is_empty(root)) << "nothing was redirected into the folder";
  // The prompt fills step by step, so the file's {{root}} is filled there.
  EXPECT_EQ(result.prompt, "-n " + root.string() + " $HOME \\ 'q' ;rm -rf x|" + root.string());
}

TEST_F(SkillRunTest, HostileValuesAreInertWhereverTheTemplateQuotesThem) {
  const std::vector<std::string> values = {
      "it's", "'", "''", "say \"hi\"", "\"", "$(touch made-1)", "`touch made-2`", "${HOME}", "$HOME",
      "a; touch made-3", "a | touch made-4", "a && touch made-5", "> made-6", "line one\ntouch made-7\n",
      "trailing \\", "\\", "'\"$(touch made-8)\"'", "'`touch made-9`'", "\\'; touch made-10; '", "",
      "#", "*", "{{root}}"};
  // The expected output is a pattern: "a@b@c@" with the value "x" stands for "axbxcx". Most
  // commands print the value once and use the default.
  struct Context {
    std::string command;
    std::string output = "@";  // each @ the value
  };
  // The same placeholder must give the plain value whether it stands bare, inside double or single
  // quotes, or within a command substitution, where quoting starts anew. A value such as
  // "'\"$(touch made-8)\"'" has to close none of these.
  const std::vector<Context> contexts = {
      {"printf '%s' {{selection}}"},
      {"printf '%s' \"{{selection}}\""},
      {"printf '%s' '{{selection}}'"},
      {"printf '%s' \"a{{selection}}\" 'b{{selection}}' c{{selection}}", "a@b@c@"},
      // A quote in a comment opens nothing.
      {"# it's\nprintf '%s' {{selection}}"},
      // Each substitution reads its body afresh; the dot keeps the
      // value's trailing line breaks.
      {"printf '%s' \"$(printf '%s' {{selection}}; echo .)\"", "@."},
      {"printf '%s' \"$( (printf '%s' \"{{selection}}\") ; echo .)\"", "@."},
      {"printf '%s' \"`printf '%s' {{selection}}; echo .`\"", "@."},
      {"x=`printf '%s' \"{{selection}}\"; echo .`; printf '%s' \"$x\"", "@."},
      {"x=`printf '%s' '{{selection}}'; echo .`; printf '%s' \"$x\"", "@."},
  };
  for (const auto& context : contexts) {
    table_skill("ctx", context.command);
    for (const auto& value : values) {
      std::string expected;
      for (const char c : context.output) {
        if (c == '@') {
          expected += value;
        } else {
          expected += c;
        }
      }
      // The root is the temporary folder, so a touch that got through would create its made-N file
      // there and fail the check after the loops.
      const auto result = run("ctx", {.selection = value, .root = folder_.path().string()});
      EXPECT_EQ(result.shell_output, expected) << context.command << " with " << value;
      EXPECT_EQ(result.shell_status, 0) << context.command << " with " << value;
    }
  }
  EXPECT_TRUE(fs::is_empty(folder_.path())) << "a value ran as a command";
}

TEST_F(SkillRunTest, RunShellRunsTheInstructionsInTheRoot) {
  // The instructions are the command here, not an argument, so they are run unquoted. The output
  // is compared within the whole reply: pwd ends its line, a blank line follows, and the standard
  // error section comes after it.
  auto result = run("run-shell", {.instructions = "pwd -P; echo err >&2; exit 3", .root = folder_.path().string()});
  EXPECT_EQ(records::write_compact(result),
            R"({"skillId":"run-shell","systemPrompt":"You run shell commands carefully and surface stdout/stderr )"
            R"(to the user. Refuse destructive commands without an explicit confirmation.","prompt":"Run: pwd -P; )"
            R"(echo err >&2; exit 3\nIn directory: )" +
                folder_.path().string() + R"(","shellOutput":")" + folder_.path().string() +
                R"(\n\n[stderr]\nerr\n","shellStatus":3,"allowedTools":[],"requiredServers":[]})");

  // $$ is the shell's own process id, so the shell ends itself by signal 15 and the status is 128
  // + 15.
  result = run("run-shell", {.instructions = "kill -TERM $$"});
  EXPECT_EQ(result.shell_output, "");
  EXPECT_EQ(result.shell_status, 143);

  // With no instructions, or blank ones, no shell starts. Output and status are then absent, which
  // differs from a command that ran and printed nothing.
  for (const auto& blank : {std::optional<std::string>(), std::optional<std::string>(" \n\u3000")}) {
    result = run("run-shell", {.instructions = blank});
    EXPECT_EQ(result.shell_output, std::nullopt);
    EXPECT_EQ(result.shell_status, std::nullopt);
  }
  result = run("edit-file", {.instructions = "x"});
  EXPECT_EQ(result.prompt, "Working file: \n\nUser request: x\n\n");
  EXPECT_EQ(result.shell_status, std::nullopt);
}

TEST_F(SkillRunTest, ACommandThatCannotStartReportsWhy) {
  struct Case {
    RequestValues values;
    std::string expected;
  };
  // A shell that cannot start is still a successful outcome: the reason is in the output and the
  // status is -1. The lengths 8 and 6 are needed to keep the text after the NUL, where a plain
  // literal would end.
  const std::vector<Case> cases = {
      {{.instructions = "true", .root = (folder_.path() / "missing").string()},
       "Failed to spawn shell: No such file or directory"},
      {{.instructions = std::string("echo a\0b", 8)}, "Failed to spawn shell: argument contains a NUL character"},
      {{.instructions = "true", .root = std::string("/tmp\0x", 6)},
       "Failed to spawn shell: argument contains a NUL character"},
  };
  for (const auto& c : cases) {
    const auto result = run("run-shell", c.values);
    EXPECT_EQ(result.shell_output, c.expected);
    EXPECT_EQ(result.shell_status, -1);
  }
  // Ids are compared with regard to case, and an unknown one fails the outcome itself instead of
  // giving a result with status -1.
  auto unknown = skills_run(runtime_, request("Run-Shell"), settings_);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error(), "Unknown skill: Run-Shell");
}

TEST_F(SkillRunTest, OutputPastTheCapIsCutAndALongRunStopped) {
  // 16 MiB is 16777216 bytes. Standard output goes well past that, while standard error fills it
  // exactly and then adds "c" and a line break, so even two bytes too many must bring the mark.
  auto result = run("run-shell", {.instructions = "head -c 17000000 /dev/zero | tr '\\0' a; "
                                                  "head -c 16777216 /dev/zero | tr '\\0' b >&2; echo c >&2"});
  const std::string mark = "\n[output cut at 16 MiB]";
  // EXPECT_EQ would print both texts, about 32 MiB each, on a failure.
  EXPECT_TRUE(*result.shell_output == std::string(shell_output_cap, 'a') + mark + "\n[stderr]\n" +
                                          std::string(shell_output_cap, 'b') + mark);
  // The status comes from the last echo, so writing past the cap neither stops the command nor
  // makes its writes fail.
  EXPECT_EQ(result.shell_status, 0);

  settings_.run_time_limit = 1s;
  // exec puts sleep in the shell's place, so the limit of one second meets a single process. What
  // was printed before the stop is kept.
  result = run("run-shell", {.instructions = "echo started; exec sleep 30"});
  EXPECT_EQ(result.shell_output, "started\n\n[stderr]\nSkill command stopped after 1 s");
  EXPECT_EQ(result.shell_status, 137);
}

TEST_F(SkillRunTest, TheTableIsFreeWhileACommandRuns) {
  // Opening a fifo for reading waits for a writer, so cat holds the run open until the test writes
  // to it.
  const fs::path fifo = folder_.path() / "go";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // std::launch::async forces a thread of its own; a deferred call would not start until get,
  // after the snapshot had been taken. The 11 skills expected below are the ten built-in ones and
  // "args".
  auto running = std::async(std::launch::async, [&] {
    return run("run-shell", {.instructions = "cat go", .root = folder_.path().string()});
  });
  // Would wait for ever if the run held the lock.
  EXPECT_EQ(skills_snapshot(runtime_, settings_).skills.size(), 11u);
  // Opening the fifo releases cat, and the temporary stream closes at the end of the statement,
  // which gives cat its end of file. This must come before get, which waits for the run.
  std::ofstream(fifo) << "done";
  EXPECT_EQ(running.get().shell_output, "done");
}

TEST_F(SkillRunTest, FormatFileRunsPrettierOnAFileWithAHostileName) {
  // npx finds the pinned prettier in the root's node_modules, offline.
  fs::copy_file(fs::path(DIDAZUR_TEST_NPM) / "package.json", folder_.path() / "package.json");
  fs::create_directory_symlink(fs::path(DIDAZUR_TEST_NPM) / "node_modules", folder_.path() / "node_modules");
  ::setenv("npm_config_offline", "true", 1);
  // Unquoted, the quote, semicolon and $(x) would break up the command, so a formatted file proves
  // the name arrived as one argument.
  const std::string name = "it's; $(x).js";
  folder_.write(name, "const  a = {b:1}");

  auto result = run("format-file", {.file = name, .root = folder_.path().string()});
  EXPECT_EQ(result.shell_status, 0) << *result.shell_output;
  EXPECT_NE(result.shell_output->find(name), std::string::npos) << *result.shell_output;
  EXPECT_EQ(folder_.read(name), "const a = { b: 1 };\n");
  EXPECT_EQ(result.prompt, "Format " + name + " using the project's standard formatter and report the result.");

  // Without a file nothing starts: prettier would take the empty argument
  // for the working folder and rewrite every file in it.
  folder_.write("other.js", "const  b = {c:2}");
  // A missing and a blank file are both refused with status -1, but the prompt is still filled,
  // with the blank text just as it was sent.
  for (const auto& none : {std::optional<std::string>(), std::optional<std::string>(" \t\u3000")}) {
    result = run("format-file", {.file = none, .root = folder_.path().string()});
    EXPECT_EQ(result.shell_output, "This skill needs a file: open or select a file first.");
    EXPECT_EQ(result.shell_status, -1);
    EXPECT_EQ(result.prompt, "Format " + none.value_or("") + " using the project's standard formatter and report the result.");
  }
  EXPECT_EQ(folder_.read("other.js"), "const  b = {c:2}");
}

}  // namespace
}  // namespace didazur::skills
