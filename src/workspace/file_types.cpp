/*
 * Works out what a file is from its name and its bytes, without touching the disk. The language
 * hint and the MIME type both start from the text after the last dot, lower-cased, so "Main.CPP"
 * and "main.cpp" get the same answers; the binary test looks at the content alone. No state is
 * kept between calls.
 */
#include "workspace/file_types.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "platform/encoding.hpp"

namespace didazur::workspace {
namespace {

// None without an extension; a name whose only dot leads has none.
std::optional<std::string_view> extension(std::string_view name) {
  // Expects a bare file name, since a dot in a folder part would be found too. "a.tar.gz" gives
  // "gz", ".bashrc" gives none, and "notes." gives an empty extension, which is not the same as
  // none. The result points into name.
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

// Keys must be lower case: the lookup lower-cases the name's extension but not the key.
constexpr std::pair<std::string_view, std::string_view> kMimeTypes[] = {
    {"txt", "text/plain"}, {"log", "text/plain"}, {"md", "text/plain"}, {"rst", "text/plain"},
    {"adoc", "text/plain"}, {"markdown", "text/plain"}, {"asciidoc", "text/plain"},
    {"htm", "text/html"}, {"html", "text/html"}, {"css", "text/css"}, {"csv", "text/csv"}, {"tsv", "text/csv"},
    {"js", "application/javascript"}, {"jsx", "application/javascript"}, {"mjs", "application/javascript"},
    {"cjs", "application/javascript"}, {"ts", "application/typescript"}, {"tsx", "application/typescript"},
    {"json", "application/json"}, {"jsonc", "application/json"}, {"json5", "application/json"},
    {"yml", "application/yaml"}, {"yaml", "application/yaml"}, {"toml", "application/toml"},
    {"svg", "image/svg+xml"}, {"xml", "image/svg+xml"},
    {"rs", "text/x-rust"}, {"py", "text/x-python"}, {"go", "text/x-go"}, {"rb", "text/x-ruby"},
    {"java", "text/x-java"}, {"c", "text/x-c"}, {"h", "text/x-c"}, {"cc", "text/x-c++"}, {"hh", "text/x-c++"},
    {"cpp", "text/x-c++"}, {"cxx", "text/x-c++"}, {"hpp", "text/x-c++"}, {"hxx", "text/x-c++"},
    {"cs", "text/x-csharp"}, {"lua", "text/x-lua"},
    {"sh", "application/x-sh"}, {"zsh", "application/x-sh"}, {"bash", "application/x-sh"},
    {"ps1", "application/x-powershell"}, {"psm1", "application/x-powershell"}, {"sql", "application/sql"},
    {"png", "image/png"}, {"jpg", "image/jpeg"}, {"jpeg", "image/jpeg"}, {"gif", "image/gif"},
    {"webp", "image/webp"}, {"bmp", "image/bmp"}, {"ico", "image/x-icon"}, {"tif", "image/tiff"},
    {"tiff", "image/tiff"}, {"avif", "image/avif"}, {"heic", "image/heic"}, {"psd", "image/vnd.adobe.photoshop"},
    {"pdf", "application/pdf"}, {"zip", "application/zip"}, {"tar", "application/x-tar"},
    {"gz", "application/gzip"}, {"tgz", "application/gzip"}, {"7z", "application/x-7z-compressed"},
    {"rar", "application/x-rar"},
    {"mp3", "audio/mpeg"}, {"wav", "audio/wav"}, {"flac", "audio/flac"}, {"ogg", "audio/ogg"},
    {"mp4", "video/mp4"}, {"m4v", "video/mp4"}, {"webm", "video/webm"}, {"mkv", "video/x-matroska"},
    {"mov", "video/quicktime"},
    {"blend", "application/x-blender"}, {"uasset", "application/x-unreal"}, {"umap", "application/x-unreal"},
    {"fbx", "application/x-fbx"}, {"obj", "model/obj"}, {"stl", "model/stl"}, {"gltf", "model/gltf+json"},
    {"glb", "model/gltf-binary"},
    {"exe", "application/octet-stream"}, {"dll", "application/octet-stream"},
};

constexpr std::size_t kBinaryProbe = 8192;

}  // namespace

std::string ascii_lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    // Plain range tests keep the result independent of the locale, and no byte of a multi-byte
    // UTF-8 character falls within A to Z.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

std::string language_hint(std::string_view name) {
  const auto ext = extension(name);
  // Only the extension is checked, so an invalid byte earlier in the name does not matter.
  if (!ext || !platform::is_valid_utf8(*ext)) return "text";
  return ascii_lower(*ext);
}

std::string mime_type(std::string_view name) {
  if (const auto ext = extension(name)) {
    const std::string lower = ascii_lower(*ext);
    // An empty extension matches no key and ends in the fallback, like an unknown one.
    for (const auto& [known, type] : kMimeTypes) {
      if (known == lower) return std::string(type);
    }
  }
  return "application/octet-stream";
}

bool is_binary_content(std::string_view bytes) {
  // A zero byte is itself valid UTF-8, so it needs its own test. One beyond the probed bytes does
  // not make the content binary.
  if (bytes.substr(0, kBinaryProbe).find('\0') != std::string_view::npos) return true;
  return !platform::is_valid_utf8(bytes);
}

}  // namespace didazur::workspace
