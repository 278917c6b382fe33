// mcp-servers.json: the merge over the catalogue, the file form, saving over
// files that did not load, and the folders.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "mcp/builtin_catalog.hpp"
#include "mcp/registry.hpp"
#include "mcp_test_support.hpp"

namespace didazur::mcp {
namespace {

namespace fs = std::filesystem;
using testing::env_of;
using testing::TestHome;

// Returns a reference, so the list it points into must outlive the call; the static copy does. An
// id that is not in the catalogue throws, which fails the test instead of comparing against
// nothing.
const records::McpServerConfig& catalogue_entry(std::string_view id) {
  static const auto catalog = builtin_mcp_catalog();
  for (const auto& entry : catalog) {
    if (entry.id == id) return entry;
  }
  throw std::logic_error("no such entry");
}

// Starts from an empty registry because the loader fills only an empty one. The outcome of the
// load itself is not looked at, so a file that cannot be used shows only in what the registry then
// holds.
McpRegistry loaded(const TestHome& home) {
  McpRegistry registry;
  load_mcp_registry(registry, home.env());
  return registry;
}

TEST(McpRegistry, WithoutAFileTheRegistryIsTheCatalogue) {
  TestHome home;
  const auto registry = loaded(home);
  // The fixed count catches entries beyond the catalogue's, which the loop below would not notice.
  // Adding or dropping a built-in means changing this 12, the other 12s here and the 13s that
  // stand for the catalogue plus one.
  ASSERT_EQ(registry.size(), 12u);
  for (const auto& entry : builtin_mcp_catalog()) EXPECT_EQ(registry.at(entry.id), entry);
  // Reading resolved (and made) the folder but wrote no file.
  EXPECT_TRUE(fs::is_directory(home.config_dir()));
  EXPECT_FALSE(fs::exists(home.registry_file()));
}

TEST(McpRegistry, StoredEntriesAreLaidOverTheCatalogue) {
  struct Case {
    const char* what;
    std::string file;
    std::function<void(const McpRegistry&)> check;
  };
  // Wraps raw text, not parsed entries, so that a case can also place malformed items such as a
  // bare 7 in the list.
  const auto servers = [](std::string entries) { return "{\"servers\": [" + entries + "], \"version\": 1}"; };
  const Case cases[] = {
      {"blank name and empty env on a built-in",
       servers(R"({"id":"github","name":"   ","command":"npx","args":["x"],"env":{}})"),
       [](const McpRegistry& r) {
         // The expectation starts from the catalogue and overrides only what the stored entry
         // decides. The file gives neither autoStart nor enabled, and those fall to the stored
         // entry's defaults, false and true, not to the catalogue's values. The blank name is
         // ignored, but the empty env does replace.
         auto expected = catalogue_entry("github");
         expected.args = {"x"};
         expected.env = {};
         expected.auto_start = false;
         expected.enabled = true;
         EXPECT_EQ(r.at("github"), expected);
       }},
      {"the catalogue keeps what identifies a built-in",
       servers(R"({"id":"filesystem","name":"Files","description":"Mine","command":"node","category":"custom",)"
               R"("icon":"x","builtIn":false,"installHint":"h","homepage":"p","enabled":false,"cwd":"/w"})"),
       [](const McpRegistry& r) {
         // category, icon, builtIn, installHint and homepage are in the file and missing from
         // these overrides: the catalogue's values must survive. The file has no args, which gives
         // an empty list rather than the catalogue's arguments.
         auto expected = catalogue_entry("filesystem");
         expected.name = "Files";
         expected.description = "Mine";
         expected.command = "node";
         expected.args = {};
         expected.cwd = "/w";
         expected.auto_start = false;
         expected.enabled = false;
         EXPECT_EQ(r.at("filesystem"), expected);
       }},
      {"a stored null cwd clears the field, a blank description keeps the catalogue's",
       servers(R"({"id":"ollama","name":"Ollama","description":" \t","command":"python3","cwd":null,"autoStart":true})"),
       [](const McpRegistry& r) {
         EXPECT_EQ(r.at("ollama").cwd, std::nullopt);
         EXPECT_EQ(r.at("ollama").description, catalogue_entry("ollama").description);
         EXPECT_EQ(r.at("ollama").command, "python3");
         EXPECT_TRUE(r.at("ollama").auto_start);
       }},
      {"a user's server is added unchanged, builtIn included",
       servers(R"({"id":"mine","name":"Mine","command":"tool","builtIn":true,"category":"c"})"),
       [](const McpRegistry& r) {
         // Twelve built-ins and one new id. For an id outside the catalogue even builtIn and
         // category are taken from the file, unlike for the built-in in the case above.
         ASSERT_EQ(r.size(), 13u);
         EXPECT_TRUE(r.at("mine").built_in);
         EXPECT_EQ(r.at("mine").category, "c");
       }},
      {"a damaged entry is skipped, the others load",
       servers(R"({"id":"broken","name":"B"}, 7, {"id":"null-env","name":"N","command":"c","env":{"A":null}},)"
               R"({"id":"ok","name":"OK","command":"c"})"),
       [](const McpRegistry& r) {
         // Three items are dropped: one without a command, a number, and one whose env holds a
         // null. Only "ok" adds to the twelve, so 13 also shows that no half-read entry stayed
         // behind.
         EXPECT_EQ(r.size(), 13u);
         EXPECT_TRUE(r.contains("ok"));
       }},
      {"the later of two entries with one id wins",
       servers(R"({"id":"twice","name":"First","command":"a"},{"id":"twice","name":"Second","command":"b"})"),
       [](const McpRegistry& r) { EXPECT_EQ(r.at("twice").name, "Second"); }},
      {"any version, or none, reads the same",
       R"({"version": 2, "servers": [{"id":"v","name":"V","command":"c"}]})",
       [](const McpRegistry& r) { EXPECT_TRUE(r.contains("v")); }},
      {"no version", R"({"servers": [{"id":"v","name":"V","command":"c"}], "extra": {}})",
       [](const McpRegistry& r) { EXPECT_TRUE(r.contains("v")); }},
  };
  // Each case gets its own home, and the file must be written before the load, since nothing reads
  // it again later.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TestHome home;
    home.write_registry(c.file);
    c.check(loaded(home));
  }
}

TEST(McpRegistry, AFileThatDoesNotReadGivesTheCatalogue) {
  // Covers text that is no JSON, roots and "servers" values of the wrong type, a missing
  // "servers", a byte that is not valid UTF-8, and an empty file. Each must give the full twelve,
  // never an empty registry.
  for (const std::string file : {"not json", "[]", "{}", R"({"servers": {}})", R"({"servers": null})",
                                 "{\"servers\": [\xFF]}", ""}) {
    SCOPED_TRACE(file);
    TestHome home;
    home.write_registry(file);
    EXPECT_EQ(loaded(home).size(), 12u);
  }
}

TEST(McpRegistry, IsReadOnlyWhileEmpty) {
  TestHome home;
  home.write_registry(R"({"servers": [{"id":"mine","name":"Mine","command":"c"}]})");
  auto registry = loaded(home);
  // The file no longer lists "mine", so finding it after the second load proves that a registry
  // with content is left alone. Only after clear() is the file read again, and its empty list then
  // gives the bare catalogue.
  home.write_registry(R"({"servers": []})");
  load_mcp_registry(registry, home.env());
  EXPECT_TRUE(registry.contains("mine"));
  registry.clear();
  load_mcp_registry(registry, home.env());
  EXPECT_EQ(registry.size(), 12u);
}

TEST(McpRegistry, SavesTheFileFormOwnerOnly) {
  TestHome home;
  McpRegistry registry;
  registry["b"] = testing::server_entry("b", "B");
  registry["b"].env = {{"Z", "1"}, {"A", "2"}};
  // A copy of a built-in under an id the catalogue does not have. It is added after "b" yet
  // expected first in the file, because entries are written in the order of their ids.
  registry["a"] = catalogue_entry("sequential-thinking");
  registry["a"].id = "a";
  ASSERT_TRUE(save_mcp_registry(registry, home.env()).ok());
  // Compared byte for byte: keys are sorted, env included, unset optional fields are written as
  // null instead of being left out, and no newline follows the last brace.
  EXPECT_EQ(home.read_registry(), R"({
  "servers": [
    {
      "args": [
        "-y",
        "@modelcontextprotocol/server-sequential-thinking"
      ],
      "autoStart": false,
      "builtIn": true,
      "category": "core",
      "command": "npx",
      "cwd": null,
      "description": "Structured chain-of-thought tool for multi-step reasoning.",
      "enabled": false,
      "env": {},
      "homepage": "https://github.com/modelcontextprotocol/servers",
      "icon": "brain",
      "id": "a",
      "installHint": null,
      "name": "Sequential Thinking"
    },
    {
      "args": [],
      "autoStart": false,
      "builtIn": false,
      "category": "",
      "command": "c",
      "cwd": null,
      "description": "",
      "enabled": true,
      "env": {
        "A": "2",
        "Z": "1"
      },
      "homepage": null,
      "icon": null,
      "id": "b",
      "installHint": null,
      "name": "B"
    }
  ],
  "version": 1
})");
  // Reads the permissions afresh at each call, so the same lambda serves before and after the
  // second save.
  const auto mode = [&] { return fs::status(home.registry_file()).permissions() & fs::perms::all; };
  EXPECT_EQ(mode(), fs::perms::owner_read | fs::perms::owner_write);
  // What was saved loads back as it was.
  McpRegistry again;
  load_mcp_registry(again, home.env());
  EXPECT_EQ(again.at("b"), registry.at("b"));

  // A new file is made readable and writable by its owner alone, but a file that exists keeps its
  // mode. Widening it by hand and saving again tells the two apart.
  fs::permissions(home.registry_file(), fs::perms(0644));
  ASSERT_TRUE(save_mcp_registry({}, home.env()).ok());
  // An empty registry is saved as an empty list; the catalogue is not written in its place.
  EXPECT_EQ(home.read_registry(), "{\n  \"servers\": [],\n  \"version\": 1\n}");
  EXPECT_EQ(mode(), fs::perms(0644));
}

TEST(McpRegistry, ASaveKeepsAFileThatDidNotLoadWhole) {
  // The damage ranges from the whole text to a single item: in the last file one entry is good and
  // only the null beside it is not, and that is enough for the file to be kept.
  for (const std::string file : {"not json", R"({"servers": 5})", R"({"servers": [{"id":"x","name":"X"}]})",
                                 R"({"servers": [{"id":"x","name":"X","command":"c"}, null]})"}) {
    SCOPED_TRACE(file);
    TestHome home;
    home.write_registry(file);
    // Nothing was loaded beforehand, so the save itself has to look at the old file before
    // replacing it.
    ASSERT_TRUE(save_mcp_registry({}, home.env()).ok());
    EXPECT_EQ(home.read(".brelna/connect/mcp-servers.json.unreadable"), file);
    EXPECT_EQ(home.read_registry(), "{\n  \"servers\": [],\n  \"version\": 1\n}");
  }
  TestHome home;
  home.write_registry(R"({"servers": [{"id":"x","name":"X","command":"c"}], "version": 1})");
  ASSERT_TRUE(save_mcp_registry({}, home.env()).ok());
  // This file reads whole, so it is replaced without a copy, although the entry "x" is lost by the
  // save.
  EXPECT_FALSE(fs::exists(home.config_dir() / "mcp-servers.json.unreadable"));
}

TEST(McpRegistry, Folders) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string adapters;
  };
  // Only APPDATA and HOME count: USERPROFILE is not this folder's.
  const Case cases[] = {
      {{{"APPDATA", "/data"}, {"HOME", "/home/ana"}}, "/data/Brelna/Didazur/adapters"},
      {{{"HOME", "/home/ana"}, {"USERPROFILE", "/profile"}}, "/home/ana/.brelna/connect/adapters"},
      {{{"USERPROFILE", "/profile"}}, "./adapters"},
      {{}, "./adapters"},
  };
  for (const auto& c : cases) {
    const auto env = env_of(c.env);
    EXPECT_EQ(adapters_dir(env), c.adapters);
    // The config folder has no fallback while the adapters folder does: with neither APPDATA nor
    // HOME set the first is absent and the second is "./adapters". When both are set, APPDATA
    // wins.
    EXPECT_EQ(mcp_config_dir(env).has_value(), c.adapters != "./adapters");
  }
  TestHome home;
  const auto path = mcp_registry_path(home.env());
  ASSERT_TRUE(path.ok());
  EXPECT_EQ(path.value(), home.registry_file());
  EXPECT_EQ(mcp_registry_path(env_of({})).error(), "Could not determine config directory");
  EXPECT_EQ(save_mcp_registry({}, env_of({})).error(), "Could not determine config directory");

  TestHome blocked;
  // A plain file now stands where a parent folder must be made, so creating the folder fails. The
  // path reports that error, while a load still gives the catalogue.
  blocked.write(".brelna", "a file where the folder belongs");
  EXPECT_EQ(mcp_registry_path(blocked.env()).error(), "Failed to create config dir: Not a directory");
  EXPECT_EQ(loaded(blocked).size(), 12u);
}

}  // namespace
}  // namespace didazur::mcp
