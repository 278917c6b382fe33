// Writing the adapter scripts and the Blender token into the configuration
// folder, and running what was written.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "mcp/adapter_scripts.hpp"
#include "mcp_test_support.hpp"
#include "platform/crypto.hpp"

namespace didazur::mcp {
namespace {

namespace fs = std::filesystem;

// Gives the text the installer is expected to write: the source file with a carriage return before
// each line feed. A source that already had CRLF endings would come out with doubled returns,
// which the "\r\r" check below would catch.
std::string source_with_crlf(std::string_view file_name) {
  std::ifstream in(fs::path(DIDAZUR_ADAPTERS_SOURCE) / file_name, std::ios::binary);
  // The extra parentheses around the first iterator keep the line from being parsed as a function
  // declaration.
  const std::string lf((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string crlf;
  for (char c : lf) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  return crlf;
}

// Each test installs into its own test home, so edits, deletions and a blocked folder do not reach
// the next test.
class McpAdapterInstall : public ::testing::Test {
 protected:
  std::string adapter(std::string_view name) const { return home_.read(fs::path(".brelna/connect/adapters") / name); }
  fs::path adapters() const { return home_.config_dir() / "adapters"; }
  records::Status<std::string> install() const { return install_adapter_scripts(home_.env()); }

  testing::TestHome home_;
};

TEST_F(McpAdapterInstall, WritesTheFourScriptsWithCrLfAndAToken) {
  ASSERT_TRUE(install().ok());
  for (const char* name : {"mcp_blender.py", "mcp_unreal.py", "mcp_ollama.py", "blender_addon.py"}) {
    SCOPED_TRACE(name);
    const std::string text = adapter(name);
    EXPECT_EQ(text, source_with_crlf(name));
    EXPECT_EQ(text.find("\r\r"), std::string::npos);
  }
  for (const char* name : {"mcp_blender.py", "mcp_unreal.py", "mcp_ollama.py"}) {
    // The first line has to be the interpreter line, with the same CRLF ending as the rest.
    EXPECT_EQ(adapter(name).rfind("#!/usr/bin/env python3\r\n", 0), 0u) << name;
  }
  const std::string token = home_.read(".brelna/connect/blender-token");
  // 64 lowercase hex digits stand for 32 bytes.
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Only the owner may read and write the token, mode 0600; any further permission bit fails the
  // comparison.
  EXPECT_EQ(fs::status(home_.config_dir() / "blender-token").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // A second start keeps the token the add-on already trusts.
  ASSERT_TRUE(install().ok());
  EXPECT_EQ(home_.read(".brelna/connect/blender-token"), token);
}

TEST_F(McpAdapterInstall, UpdatesOnlyScriptsNobodyChanged) {
  ASSERT_TRUE(install().ok());
  // The user's edit survives; a deleted script comes back.
  home_.write(".brelna/connect/adapters/mcp_unreal.py", "# mine\n");
  fs::remove(adapters() / "blender_addon.py");
  // An older text that the program itself wrote is replaced by the current one.
  const std::string old_text = "# the previous release\r\n";
  home_.write(".brelna/connect/adapters/mcp_ollama.py", old_text);
  // The record maps a script name to the SHA-256 of the text the program last wrote. For
  // mcp_ollama.py it matches the file on disk, so that file may be replaced. For mcp_unreal.py it
  // belongs to "# older" while the file says "# mine", so the file counts as edited and stays.
  home_.write(".brelna/connect/adapters/.installed.json",
              "{\"mcp_ollama.py\": \"" + platform::sha256_hex(old_text) + "\", \"mcp_unreal.py\": \"" +
                  platform::sha256_hex("# older\n") + "\"}");
  ASSERT_TRUE(install().ok());
  EXPECT_EQ(adapter("mcp_unreal.py"), "# mine\n");
  EXPECT_EQ(adapter("blender_addon.py"), source_with_crlf("blender_addon.py"));
  EXPECT_EQ(adapter("mcp_ollama.py"), source_with_crlf("mcp_ollama.py"));

  // Without the record every existing script counts as the user's.
  fs::remove(adapters() / ".installed.json");
  home_.write(".brelna/connect/adapters/mcp_ollama.py", old_text);
  ASSERT_TRUE(install().ok());
  // The same old text that was replaced above now stays, because without a recorded hash nothing
  // shows that the program wrote it.
  EXPECT_EQ(adapter("mcp_ollama.py"), old_text);
}

TEST_F(McpAdapterInstall, AFolderThatCannotBeMadeFailsTheStart) {
  // A regular file takes the folder's name, so the folder cannot be created.
  home_.write(".brelna/connect/adapters", "a file");
  const auto installed = install();
  ASSERT_FALSE(installed.ok());
  EXPECT_EQ(installed.error().rfind("Failed to create adapters dir: ", 0), 0u) << installed.error();
  // The failure stops the installation before the token is written.
  EXPECT_FALSE(fs::exists(home_.config_dir() / "blender-token"));
}

TEST_F(McpAdapterInstall, TheWrittenAdaptersRunWithPython) {
  ASSERT_TRUE(install().ok());
  for (const char* name : {"mcp_blender.py", "mcp_unreal.py", "mcp_ollama.py"}) {
    SCOPED_TRACE(name);
    // Sends one initialize request and then closes the input, so the adapter has to answer and end
    // by itself. The shell reports the status of the last command in the pipe, which is Python.
    const std::string command = "echo '{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\"}' | python3 '" +
                                (adapters() / name).string() + "'";
    FILE* out = ::popen(command.c_str(), "r");
    ASSERT_NE(out, nullptr);
    char buffer[4096] = {};
    const std::size_t n = std::fread(buffer, 1, sizeof buffer - 1, out);
    // The result is a wait status, and 0 means that the adapter ended normally with exit code 0.
    EXPECT_EQ(::pclose(out), 0);
    const std::string reply(buffer, n);
    EXPECT_NE(reply.find("\"serverInfo\": {\"name\": \"brelna-"), std::string::npos) << reply;
  }
}

}  // namespace
}  // namespace didazur::mcp
