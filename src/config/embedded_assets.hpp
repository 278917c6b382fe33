#pragma once
// The page travels inside the program: each file of the page build is one
// Brotli stream in a fixed, sorted map from request path to bytes.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace didazur::config {

struct EmbeddedAsset {
  std::string_view path;  // begins with "/"
  std::span<const std::uint8_t> brotli;
  std::size_t size;  // bytes after decompression
};

struct PageScriptHashes {
  std::string_view page;
  std::span<const std::string_view> hashes;
};

struct EmbeddedAssets {
  std::span<const EmbeddedAsset> assets;  // sorted by path
  // Hash sources of the content security policy admitted on every page and by page.
  std::span<const std::string_view> global_script_hashes;
  std::span<const PageScriptHashes> page_script_hashes;

  const EmbeddedAsset* find(std::string_view path) const;
};

// One asset ready to be served.
struct ServedAsset {
  std::string key;
  std::string content_type;
  std::string body;
  // Set for HTML documents only.
  std::string content_security_policy;
};

// The asset a request path of the local origin finds, with its fallbacks.
const EmbeddedAsset* resolve_asset(const EmbeddedAssets& assets, std::string_view request_path);

// Finds, decompresses and types one asset; nothing when no asset matches or
// its stream is damaged.
std::optional<ServedAsset> serve_asset(const EmbeddedAssets& assets, std::string_view request_path);

std::string_view content_type_for(std::string_view path);

// Decodes one whole Brotli stream; false on damaged or truncated input.
bool brotli_decompress(std::span<const std::uint8_t> in, std::size_t size_hint, std::string& out);

// The page assets of this build (the page build's output, or a placeholder
// page while the program is built without one).
const EmbeddedAssets& embedded_page_assets();

}  // namespace didazur::config
