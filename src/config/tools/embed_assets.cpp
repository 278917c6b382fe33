// Build step: turns files into C++ arrays. Page assets are stored as one
// Brotli stream each; scripts are stored as text. The output is rewritten
// only when its content changes, so an unchanged page compiles nothing.
#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Options {
  std::string out;
  std::string function;
  std::vector<fs::path> dirs;
  std::vector<fs::path> hashed_scripts;
  std::vector<std::pair<std::string, fs::path>> texts;
  int quality = BROTLI_MAX_QUALITY;
};

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string brotli_compress(const std::string& data, int quality) {
  std::string out(BrotliEncoderMaxCompressedSize(data.size()) + 16, '\0');
  size_t size = out.size();
  if (!BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                             reinterpret_cast<const uint8_t*>(data.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    throw std::runtime_error("brotli compression failed");
  }
  out.resize(size);
  return out;
}

std::string base64(const unsigned char* data, size_t size) {
  std::string out(4 * ((size + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
  out.resize(static_cast<size_t>(n));
  return out;
}

// A hash source of a content security policy: 'sha256-<base64>'.
std::string csp_hash_source(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr);
  return "'sha256-" + base64(digest, size) + "'";
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The hash sources of a document's inline scripts, so the content security
// policy admits exactly those.
std::vector<std::string> inline_script_hashes(const std::string& html) {
  std::vector<std::string> hashes;
  std::string folded = lower(html);
  size_t at = 0;
  while ((at = folded.find("<script", at)) != std::string::npos) {
    size_t tag_end = folded.find('>', at);
    if (tag_end == std::string::npos) break;
    std::string tag = folded.substr(at, tag_end - at);
    size_t close = folded.find("</script", tag_end);
    if (close == std::string::npos) break;
    bool external = tag.find(" src=") != std::string::npos || tag.find("\tsrc=") != std::string::npos ||
                    tag.find("\nsrc=") != std::string::npos;
    if (!external && close > tag_end + 1) hashes.push_back(csp_hash_source(html.substr(tag_end + 1, close - tag_end - 1)));
    at = close;
  }
  return hashes;
}

void write_bytes(std::ostream& out, const std::string& bytes) {
  static const char* hex = "0123456789abcdef";
  for (size_t i = 0; i < bytes.size(); ++i) {
    auto b = static_cast<unsigned char>(bytes[i]);
    out << "0x" << hex[b >> 4] << hex[b & 15] << ',';
    if (i % 24 == 23) out << '\n';
  }
}

// Escapes text for a C++ string literal; split every few KiB to stay far
// from compiler limits on literal length.
void write_literal(std::ostream& out, const std::string& text) {
  out << '"';
  size_t run = 0;
  for (unsigned char c : text) {
    if (run++ > 4000 && c == '\n') {
      out << "\\n\"\n\"";
      run = 0;
      continue;
    }
    switch (c) {
      case '\\': out << "\\\\"; break;
      case '"': out << "\\\""; break;
      case '\n': out << "\\n"; break;
      case '\r': out << "\\r"; break;
      case '\t': out << "\\t"; break;
      case '?': out << "\\?"; break;  // no trigraphs
      default:
        if (c < 0x20 || c >= 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\%03o", c);
          out << buf;
        } else {
          out << c;
        }
    }
  }
  out << '"';
}

std::vector<std::pair<std::string, fs::path>> collect_assets(const std::vector<fs::path>& dirs) {
  std::vector<std::pair<std::string, fs::path>> files;
  for (const auto& dir : dirs) {
    if (!fs::is_directory(dir)) throw std::runtime_error("not a folder: " + dir.string());
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
      if (!entry.is_regular_file()) continue;
      std::string key = "/" + fs::relative(entry.path(), dir).generic_string();
      auto same = std::find_if(files.begin(), files.end(), [&](auto& f) { return f.first == key; });
      if (same != files.end()) {
        same->second = entry.path();  // a later folder overrides an earlier one
      } else {
        files.emplace_back(key, entry.path());
      }
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

// A digest of everything the output is made from, kept in its first line so
// that an unchanged input skips the (slow) compression.
std::string inputs_digest(const Options& o) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  auto feed = [&](const std::string& s) {
    std::string n = std::to_string(s.size()) + ":";
    EVP_DigestUpdate(ctx, n.data(), n.size());
    EVP_DigestUpdate(ctx, s.data(), s.size());
  };
  feed(o.function);
  feed(std::to_string(o.quality));
  if (!o.function.empty()) {
    for (const auto& [key, path] : collect_assets(o.dirs)) {
      feed(key);
      feed(read_file(path));
    }
  }
  for (const auto& script : o.hashed_scripts) feed(read_file(script));
  for (const auto& [symbol, path] : o.texts) {
    feed(symbol);
    feed(read_file(path));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_DigestFinal_ex(ctx, digest, &size);
  EVP_MD_CTX_free(ctx);
  return base64(digest, size);
}

std::string first_line(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string line;
  std::getline(in, line);
  return line;
}

std::string generate(const Options& o, const std::string& digest) {
  std::ostringstream out;
  out << "// inputs " << digest << "\n"
         "// Generated by didazur-embed-assets; do not edit.\n"
         "#include \"config/embedded_assets.hpp\"\n\n"
         "namespace {\n\n";
  std::vector<std::pair<std::string, std::pair<size_t, size_t>>> index;
  std::vector<std::pair<std::string, std::vector<std::string>>> page_hashes = {{"/index.html", {}}};
  if (!o.function.empty()) {
    auto files = collect_assets(o.dirs);
    for (size_t i = 0; i < files.size(); ++i) {
      std::string data = read_file(files[i].second);
      if (files[i].first.size() > 5 && files[i].first.substr(files[i].first.size() - 5) == ".html") {
        auto hashes = inline_script_hashes(data);
        if (files[i].first == "/index.html") {
          page_hashes.front().second = hashes;
        } else if (!hashes.empty()) {
          page_hashes.emplace_back(files[i].first, hashes);
        }
      }
      std::string packed = brotli_compress(data, o.quality);
      out << "const unsigned char asset_" << i << "[] = {\n";
      write_bytes(out, packed);
      out << "};\n\n";
      index.push_back({files[i].first, {packed.size(), data.size()}});
    }
    out << "const didazur::config::EmbeddedAsset assets[] = {\n";
    for (size_t i = 0; i < index.size(); ++i) {
      out << "  {";
      write_literal(out, index[i].first);
      out << ", {asset_" << i << ", " << index[i].second.first << "}, " << index[i].second.second << "},\n";
    }
    out << "};\n\n";
    out << "const std::string_view global_script_hashes[] = {\n";
    for (const auto& script : o.hashed_scripts) out << "  \"" << csp_hash_source(read_file(script)) << "\",\n";
    if (o.hashed_scripts.empty()) out << "  \"\",\n";
    out << "};\n\n";
    for (size_t i = 0; i < page_hashes.size(); ++i) {
      out << "const std::string_view page_hashes_" << i << "[] = {";
      for (const auto& h : page_hashes[i].second) out << "\"" << h << "\", ";
      if (page_hashes[i].second.empty()) out << "\"\"";
      out << "};\n";
    }
    out << "const didazur::config::PageScriptHashes page_script_hashes[] = {\n";
    for (size_t i = 0; i < page_hashes.size(); ++i) {
      out << "  {";
      write_literal(out, page_hashes[i].first);
      out << ", std::span(page_hashes_" << i << ", " << page_hashes[i].second.size() << ")},\n";
    }
    out << "};\n\n";
  }
  out << "}  // namespace\n\nnamespace didazur::config {\n\n";
  if (!o.function.empty()) {
    out << "const EmbeddedAssets& " << o.function << "() {\n"
        << "  static const EmbeddedAssets value{assets, std::span(global_script_hashes, "
        << o.hashed_scripts.size() << "), page_script_hashes};\n"
        << "  return value;\n}\n\n";
  }
  for (const auto& [symbol, path] : o.texts) {
    out << "std::string_view " << symbol << "() {\n  static constexpr std::string_view text = ";
    write_literal(out, read_file(path));
    out << ";\n  return text;\n}\n\n";
  }
  out << "}  // namespace didazur::config\n";
  return out.str();
}

void write_if_changed(const std::string& path, const std::string& content) {
  std::ifstream in(path, std::ios::binary);
  if (in) {
    std::ostringstream s;
    s << in.rdbuf();
    if (s.str() == content) return;
  }
  std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out.flush()) throw std::runtime_error("cannot write " + tmp);
  }
  fs::rename(tmp, path);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  try {
    for (int i = 1; i < argc; ++i) {
      std::string arg = argv[i];
      auto value = [&]() -> std::string {
        if (i + 1 >= argc) throw std::runtime_error("missing value after " + arg);
        return argv[++i];
      };
      if (arg == "--out") o.out = value();
      else if (arg == "--function") o.function = value();
      else if (arg == "--dir") o.dirs.emplace_back(value());
      else if (arg == "--hash-script") o.hashed_scripts.emplace_back(value());
      else if (arg == "--quality") o.quality = std::stoi(value());
      else if (arg == "--text") {
        std::string spec = value();
        auto eq = spec.find('=');
        if (eq == std::string::npos) throw std::runtime_error("--text wants symbol=file");
        o.texts.emplace_back(spec.substr(0, eq), spec.substr(eq + 1));
      } else {
        throw std::runtime_error("unknown argument " + arg);
      }
    }
    if (o.out.empty()) throw std::runtime_error("--out is required");
    std::string digest = inputs_digest(o);
    if (first_line(o.out) == "// inputs " + digest) return 0;
    write_if_changed(o.out, generate(o, digest));
  } catch (const std::exception& e) {
    std::cerr << "didazur-embed-assets: " << e.what() << '\n';
    return 1;
  }
  return 0;
}
