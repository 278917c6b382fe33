/*
 * Checks how the embedded page is found, unpacked and served, using a fixture page whose source
 * files are also on disk. A request path is first resolved to an asset, whose Brotli stream is
 * then decompressed to the recorded size and sent with a content type and, for documents, a
 * policy. The helpers read the source files and compute script hashes on their own, so the served
 * result is compared with values that do not come from the code under test.
 */
#include "config/embedded_assets.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>
#include <sstream>

#include "config/app_config.hpp"

namespace didazur::config {

// Declared outside the unnamed namespace on purpose: inside it the function would have internal
// linkage and could not be defined in another source file.
const EmbeddedAssets& fixture_page_assets();

namespace {

// Binary mode keeps the bytes unchanged for hashing and comparing. A file that cannot be opened
// gives an empty string and not an error.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Builds a policy source expression from the SHA-256 of the exact script text, so one changed
// space or newline gives another hash.
std::string hash_source(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr);
  // The buffer has room for the terminating NUL that EVP_EncodeBlock writes: a 32-byte digest
  // needs 4 * 11 + 1 = 45 bytes. The call returns 44, and the resize then drops the NUL.
  std::string b64(4 * ((size + 2) / 3) + 1, '\0');
  b64.resize(static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), digest, static_cast<int>(size))));
  return "'sha256-" + b64 + "'";
}

TEST(EmbeddedAssets, RequestPathsFindTheirAssetWithFallbacks) {
  const auto& assets = fixture_page_assets();
  struct Case {
    std::string request;
    std::string key;
  };
  // The rows cover percent-decoding, a missing leading slash, one trailing slash, an added ".html"
  // and an added "/index.html". Whatever still matches nothing, such as a doubled trailing slash
  // or the invalid escape "%zz", gets the start page, so a lookup here does not come back empty.
  const Case cases[] = {
      {"", "/index.html"},
      {"/", "/index.html"},
      {"/index.html", "/index.html"},
      {"/assets/app.css", "/assets/app.css"},
      {"/assets/app.css/", "/assets/app.css"},
      {"/assets/app%2Ecss", "/assets/app.css"},
      {"/assets/%61pp.js", "/assets/app.js"},
      {"/sub%20dir/page.html", "/sub dir/page.html"},
      {"/sub dir/page", "/sub dir/page.html"},
      {"/docs", "/docs/index.html"},
      {"/docs/", "/docs/index.html"},
      {"/inline", "/inline.html"},
      {"/no/such/thing", "/index.html"},
      {"/assets/app.css//", "/index.html"},
      {"/%zz", "/index.html"},
      {"assets/app.js", "/assets/app.js"},
  };
  for (const auto& c : cases) {
    const EmbeddedAsset* asset = resolve_asset(assets, c.request);
    ASSERT_NE(asset, nullptr) << c.request;
    EXPECT_EQ(asset->path, c.key) << c.request;
  }
}

TEST(EmbeddedAssets, ServesEachFileWholeWithItsTypeAndThePolicyOnDocuments) {
  const auto& assets = fixture_page_assets();
  // The shell script runs in every document, so its hash leads the list of each document below.
  const std::string global_hash = hash_source(read_file(DIDAZUR_SHELL_SCRIPT_FILE));
  ASSERT_EQ(assets.global_script_hashes.size(), 1u);
  EXPECT_EQ(assets.global_script_hashes[0], global_hash);

  struct Case {
    std::string request;
    std::string file;
    std::string type;
    std::vector<std::string> script_hashes;  // beyond 'self'; none for non-documents
    bool document;
  };
  const std::string src = DIDAZUR_FIXTURE_PAGE;
  // Inline scripts add their hashes after the global one, in page order. The second script of
  // inline.html is hashed together with the newlines around its text.
  const Case cases[] = {
      {"/", src + "/index.html", "text/html", {global_hash}, true},
      {"/assets/app.js", src + "/assets/app.js", "text/javascript", {}, false},
      {"/assets/app.css", src + "/assets/app.css", "text/css", {}, false},
      {"/assets/large.txt", std::string(DIDAZUR_GENERATED_PAGE) + "/assets/large.txt", "text/plain", {}, false},
      {"/inline.html", src + "/inline.html", "text/html",
       {global_hash, hash_source("window.answer = 42;"), hash_source("\nwindow.second = true;\n")}, true},
  };
  for (const auto& c : cases) {
    auto served = serve_asset(assets, c.request);
    ASSERT_TRUE(served) << c.request;
    EXPECT_EQ(served->body, read_file(c.file)) << c.request;
    EXPECT_EQ(served->content_type, c.type) << c.request;
    if (c.document) {
      // These views point into the strings of the case, which live until the end of the test.
      std::vector<std::string_view> extra(c.script_hashes.begin(), c.script_hashes.end());
      EXPECT_EQ(served->content_security_policy, content_security_policy(extra)) << c.request;
    } else {
      EXPECT_EQ(served->content_security_policy, "") << c.request;
    }
  }
}

TEST(EmbeddedAssets, DamagedStreamsAreRefused) {
  const auto& assets = fixture_page_assets();
  const EmbeddedAsset* large = assets.find("/assets/large.txt");
  ASSERT_NE(large, nullptr);
  // The stored stream must be smaller than a twentieth of the text, which proves that the build
  // really compressed it.
  EXPECT_LT(large->brotli.size(), large->size / 20) << "stored without compression";
  std::vector<std::uint8_t> bytes(large->brotli.begin(), large->brotli.end());
  std::string out;
  ASSERT_TRUE(brotli_decompress(bytes, large->size, out));
  EXPECT_EQ(out.size(), large->size);

  struct Case {
    std::string name;
    std::vector<std::uint8_t> stream;
  };
  auto truncated = bytes;
  truncated.resize(bytes.size() / 2);
  auto trailing = bytes;
  trailing.push_back(0x00);
  auto flipped = bytes;
  // Inverts all eight bits of the middle byte while the length stays the same.
  flipped[flipped.size() / 2] ^= 0xFF;
  const Case cases[] = {
      {"truncated", truncated}, {"trailing bytes", trailing}, {"flipped", flipped}, {"empty", {}}};
  for (const auto& c : cases) {
    std::string text;
    bool ok = brotli_decompress(c.stream, large->size, text);
    // A flipped byte may still decode to some text, because Brotli carries no checksum. That case
    // only must not yield the original, while the other streams have to be refused outright.
    EXPECT_FALSE(ok && text == out) << c.name;
    if (c.name != "flipped") {
      EXPECT_FALSE(ok) << c.name;
    }
  }
}

TEST(EmbeddedAssets, ContentTypesFollowTheFileName) {
  struct Case {
    std::string path, type;
  };
  // The last ending decides: a name in ".js.map" is JSON and not JavaScript. A name without an
  // ending falls back to the general binary type.
  const Case cases[] = {
      {"/index.html", "text/html"},      {"/a/index-kEplGqAK.js", "text/javascript"},
      {"/a/index-DqM4XMFz.css", "text/css"}, {"/a/index-kEplGqAK.js.map", "application/json"},
      {"/logo.svg", "image/svg+xml"},    {"/font.woff2", "font/woff2"},
      {"/noext", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(content_type_for(c.path), c.type) << c.path;
}

}  // namespace
}  // namespace didazur::config
