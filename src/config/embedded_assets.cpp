/*
 * Turns a request path into a servable asset from the embedded map. The path is decoded and tried
 * under several keys, the asset found is decompressed, and its content type comes from the key
 * that matched, not from the request. HTML also gets a content security policy that admits the
 * global script hashes plus those listed for that page.
 */
#include "config/embedded_assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <vector>

#include "config/app_config.hpp"

namespace didazur::config {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A "%" that does not start two hex digits stays as it is.
std::string percent_decode(std::string_view text) {
  // Decodes in a single pass, so "%2541" gives "%41" and not "A". A "%" with fewer than two
  // characters after it is copied through.
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]);
      int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::span<const std::string_view> hashes_for_page(const EmbeddedAssets& assets, std::string_view page) {
  for (const auto& entry : assets.page_script_hashes) {
    if (entry.page == page) return entry.hashes;
  }
  return {};
}

}  // namespace

// Binary search, so the assets must be sorted by path in plain byte order; an unsorted table would
// make existing entries unfindable. The pointer returned refers into that table.
const EmbeddedAsset* EmbeddedAssets::find(std::string_view path) const {
  auto it = std::lower_bound(assets.begin(), assets.end(), path,
                             [](const EmbeddedAsset& a, std::string_view p) { return a.path < p; });
  if (it == assets.end() || it->path != path) return nullptr;
  return &*it;
}

// For "/docs/" the keys tried are "/docs", "/docs.html", "/docs/index.html" and last
// "/index.html". Unknown paths therefore get the index page, and null comes back only when that is
// absent too.
const EmbeddedAsset* resolve_asset(const EmbeddedAssets& assets, std::string_view request_path) {
  std::string_view trimmed = request_path;
  // Strips one slash at most, and before decoding, so a trailing "%2F" stays part of the path.
  if (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  std::string path = percent_decode(trimmed);
  if (path.empty()) {
    path = "index.html";
  } else if (path.front() == '/') {
    // The keys below add their own leading slash; keeping this one would double it and match
    // nothing.
    path.erase(0, 1);
  }
  for (const std::string& key : {"/" + path, "/" + path + ".html", "/" + path + "/index.html",
                                 std::string("/index.html")}) {
    if (const EmbeddedAsset* asset = assets.find(key)) return asset;
  }
  return nullptr;
}

std::optional<ServedAsset> serve_asset(const EmbeddedAssets& assets, std::string_view request_path) {
  const EmbeddedAsset* asset = resolve_asset(assets, request_path);
  if (asset == nullptr) return std::nullopt;
  ServedAsset served;
  served.key = std::string(asset->path);
  if (!brotli_decompress(asset->brotli, asset->size, served.body)) return std::nullopt;
  served.content_type = std::string(content_type_for(asset->path));
  if (served.content_type == "text/html") {
    // Both hash sets go into one list because the policy has a single script-src directive.
    std::vector<std::string_view> extra(assets.global_script_hashes.begin(), assets.global_script_hashes.end());
    auto own = hashes_for_page(assets, asset->path);
    extra.insert(extra.end(), own.begin(), own.end());
    served.content_security_policy = content_security_policy(extra);
  }
  return served;
}

std::string_view content_type_for(std::string_view path) {
  struct Type {
    std::string_view suffix;
    std::string_view type;
  };
  // Suffixes are compared case-sensitively, so "/A.PNG" falls through to the generic binary type.
  static constexpr Type types[] = {
      {".html", "text/html"},         {".js", "text/javascript"},   {".mjs", "text/javascript"},
      {".css", "text/css"},           {".map", "application/json"}, {".json", "application/json"},
      {".svg", "image/svg+xml"},      {".png", "image/png"},        {".jpg", "image/jpeg"},
      {".ico", "image/x-icon"},       {".webp", "image/webp"},      {".woff2", "font/woff2"},
      {".woff", "font/woff"},         {".txt", "text/plain"},
  };
  for (const auto& t : types) {
    if (ends_with(path, t.suffix)) return t.type;
  }
  return "application/octet-stream";
}

// The size hint only reserves memory; a wrong value does not change the result. On failure, out
// may hold the part decoded so far, so callers must check the return value before using it.
bool brotli_decompress(std::span<const std::uint8_t> in, std::size_t size_hint, std::string& out) {
  out.clear();
  out.reserve(size_hint);
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) return false;
  const uint8_t* next_in = in.data();
  size_t avail_in = in.size();
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  uint8_t buffer[16384];
  // Output is drained through the fixed buffer: 40000 bytes arrive as 16384, 16384 and 7232.
  // Truncated input ends the loop too, because the decoder then asks for more input instead of
  // more output.
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    uint8_t* next_out = buffer;
    size_t avail_out = sizeof buffer;
    result = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - avail_out);
  }
  // Leftover input after a complete stream also counts as damage.
  bool ok = result == BROTLI_DECODER_RESULT_SUCCESS && avail_in == 0;
  BrotliDecoderDestroyInstance(state);
  return ok;
}

}  // namespace didazur::config
