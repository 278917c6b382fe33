/*
 * Installs the built-in scripts without overwriting a user's edits. For each script it compares
 * the bytes on disk with the built-in text and with the hash recorded at the last write, and
 * writes only where the file is missing or still the program's own. The record is saved after the
 * loop, and the token is created last, once the scripts have gone through. Running it again with
 * nothing changed writes nothing.
 */
#include "mcp/adapter_scripts.hpp"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <system_error>

#include "mcp/registry.hpp"
#include "platform/crypto.hpp"
#include "records/file_store.hpp"
#include "records/json/reader.hpp"
#include "records/json/writer.hpp"

namespace didazur::mcp {

namespace embedded {
std::string_view mcp_blender_py();
std::string_view mcp_unreal_py();
std::string_view mcp_ollama_py();
std::string_view blender_addon_py();
}  // namespace embedded

namespace {

namespace fs = std::filesystem;
using InstallRecord = std::map<std::string, std::string>;

constexpr fs::perms owner_only = fs::perms::owner_read | fs::perms::owner_write;

// The file's bytes, whatever they are; none when it cannot be read.
std::optional<std::string> read_bytes(const fs::path& path) {
  // Binary mode keeps the CR LF line ends as they are; translated ones would match neither the
  // built-in text nor the recorded hash.
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // The extra parentheses keep this from being parsed as a function declaration.
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A read that breaks off gives nothing rather than a partial text with a misleading hash.
  if (in.bad()) return std::nullopt;
  return bytes;
}

// A missing or damaged record counts as empty: every existing script is then
// treated as the user's.
InstallRecord read_install_record(const fs::path& path) {
  InstallRecord record;
  auto text = records::read_text_file(path);
  if (!text.ok()) return record;
  auto parsed = records::parse_json_value(text.value(), records::TextForm::Text);
  if (!parsed.ok() || !parsed.value().is_object()) return record;
  for (const auto& [name, hash] : parsed.value().items()) {
    // An entry that is not a string is skipped; the others still count.
    if (hash.is_string()) record[name] = hash.get<std::string>();
  }
  return record;
}

// Losing the record only means the next update leaves the scripts as they are.
void write_install_record(const fs::path& path, const InstallRecord& record) {
  records::json::Value value = records::json::Value::object();
  for (const auto& [name, hash] : record) value[name] = hash;
  // Reported on stderr only: the scripts themselves are in place, so the installation does not
  // fail for it.
  if (auto written = records::write_file_whole(path, records::write_pretty(value)); !written.ok()) {
    std::fprintf(stderr, "Failed to write %s: %s\n", path.c_str(), written.error().c_str());
  }
}

// Whether the script at path is to be (re)written: missing, or holding the
// bytes the program wrote last. Records a script that already matches.
bool needs_writing(const fs::path& path, const AdapterScript& script, InstallRecord& record) {
  std::error_code error;
  // symlink_status does not follow links, so a dangling link counts as present and is not written
  // through.
  if (!fs::exists(fs::symlink_status(path, error))) return true;
  const auto bytes = read_bytes(path);
  // A file that cannot be read may be the user's, so it is left alone.
  if (!bytes) return false;
  const std::string hash = platform::sha256_hex(*bytes);
  const std::string name(script.file_name);
  if (*bytes == script.text) {
    // Repairs a lost record: once the hash is back, a later text can replace this file.
    record[name] = hash;
    return false;
  }
  const auto recorded = record.find(name);
  // With hash A recorded, a file that hashes to A is rewritten with the new text, and one that
  // hashes to C is kept. Without an entry the file is kept too.
  return recorded != record.end() && recorded->second == hash;
}

records::Status<std::string> ensure_blender_token(const fs::path& path) {
  std::error_code error;
  // An existing token is kept whatever it holds, so it stays the same from one start to the next.
  if (fs::exists(fs::symlink_status(path, error))) return records::Done{};
  // 32 random bytes give the 64 hexadecimal digits.
  auto token = platform::random_hex(32);
  if (!token.ok()) return records::fail("Failed to create Blender token: " + token.error());
  if (auto written = records::write_file_whole(path, token.value(), owner_only); !written.ok()) {
    return records::fail("Failed to create Blender token: " + written.error());
  }
  return records::Done{};
}

}  // namespace

const std::array<AdapterScript, 4>& adapter_scripts() {
  // Built once, on the first call. file_name is also the key in the install record, so a renamed
  // script starts without a recorded hash.
  static const std::array<AdapterScript, 4> scripts{{
      {"mcp_blender.py", embedded::mcp_blender_py(), "Failed to install Blender adapter: "},
      {"mcp_unreal.py", embedded::mcp_unreal_py(), "Failed to install Unreal adapter: "},
      {"mcp_ollama.py", embedded::mcp_ollama_py(), "Failed to install Ollama adapter: "},
      {"blender_addon.py", embedded::blender_addon_py(), "Failed to install Blender add-on: "},
  }};
  return scripts;
}

fs::path blender_token_path(const app::EnvReader& env) {
  return fs::path(adapters_dir(env)).parent_path() / blender_token_file_name;
}

records::Status<std::string> install_adapter_scripts(const app::EnvReader& env) {
  const fs::path dir = adapters_dir(env);
  std::error_code error;
  // A folder that already exists is no error here.
  fs::create_directories(dir, error);
  if (error) return records::fail("Failed to create adapters dir: " + error.message());

  const fs::path record_path = dir / adapter_install_record;
  InstallRecord record = read_install_record(record_path);
  // Kept for comparison, so that an unchanged record is not written again at each start.
  const InstallRecord before = record;
  std::optional<std::string> failure;
  for (const auto& script : adapter_scripts()) {
    const fs::path path = dir / script.file_name;
    if (!needs_writing(path, script, record)) continue;
    if (auto written = records::write_file_whole(path, script.text); !written.ok()) {
      failure = std::string(script.install_failure) + written.error();
      // Leaves the loop instead of returning, so the hashes of scripts already written are still
      // saved; with stale hashes, a later version could take those scripts for the user's.
      break;
    }
    record[std::string(script.file_name)] = platform::sha256_hex(script.text);
  }
  if (record != before) write_install_record(record_path, record);
  if (failure) return records::fail(std::move(*failure));
  return ensure_blender_token(blender_token_path(env));
}

}  // namespace didazur::mcp
