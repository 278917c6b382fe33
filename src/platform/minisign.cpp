/*
 * Parses minisign key and signature texts into fixed-size arrays, hashes a file in chunks and
 * checks both signatures with libsodium. A caller reads the two texts, feeds the file through
 * MinisignHasher and passes the digest to verify_minisign_digest. verify_minisign_comment needs no
 * digest, so it can run before the file is read. Neither check covers what the other does: one is
 * about the comment, the other about the file.
 */
#include "platform/minisign.hpp"

#include <sodium.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/bridge_protocol.hpp"

namespace didazur::platform {

using records::Done;
using records::fail;
using records::Result;
using records::Status;

namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment:";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

// Must run before the other libsodium calls here; call_once lets several threads arrive together.
// sodium_init returns 1 when the library is already set up, so only a negative result stops the
// program.
void ensure_sodium() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (sodium_init() < 0) {
      std::fputs("libsodium cannot be initialized\n", stderr);
      std::abort();
    }
  });
}

// The lines of a key or signature file, without their line ends; a final
// line end adds no empty line.
std::vector<std::string_view> file_lines(std::string_view text) {
  // The views point into text, which must outlive them. "a\r\nb\n" gives "a" and "b"; "a\n\n"
  // gives "a" and an empty line, which counts towards the exact line numbers the readers demand.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  }
  return lines;
}

template <std::size_t N>
void copy_bytes(std::array<std::uint8_t, N>& out, std::string_view bytes) {
  // Copies N bytes unchecked, so the callers compare the decoded size first.
  std::memcpy(out.data(), bytes.data(), N);
}

}  // namespace

Result<MinisignPublicKey> read_minisign_public_key(std::string_view file_text) {
  auto lines = file_lines(file_text);
  if (lines.size() != 2 || !lines[0].starts_with(kUntrustedPrefix)) {
    return fail("the public key is not a minisign public key file");
  }
  auto bytes = decode_base64(lines[1]);
  // 42 bytes: the algorithm tag at 0, the key id at 2, the key at 10.
  if (!bytes || bytes->size() != 2 + 8 + 32) return fail("the public key line is not a minisign key");
  if (bytes->compare(0, 2, "Ed") != 0) return fail("the public key is not an Ed25519 minisign key");
  MinisignPublicKey key;
  copy_bytes(key.key_id, std::string_view(*bytes).substr(2, 8));
  copy_bytes(key.key, std::string_view(*bytes).substr(10, 32));
  return key;
}

Result<MinisignSignature> read_minisign_signature(std::string_view file_text) {
  auto lines = file_lines(file_text);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrustedPrefix) || !lines[2].starts_with(kTrustedPrefix)) {
    return fail("the signature is not a minisign signature file");
  }
  auto bytes = decode_base64(lines[1]);
  if (!bytes || bytes->size() != 2 + 8 + 64) return fail("the signature line is not a minisign signature");
  // The two tags differ only in the case of the second letter. Key files carry "Ed" even though
  // the signatures must say "ED".
  if (bytes->compare(0, 2, "Ed") == 0) return fail("the signature is a legacy one, which is not accepted");
  if (bytes->compare(0, 2, "ED") != 0) return fail("the signature algorithm is not supported");
  auto global = decode_base64(lines[3]);
  if (!global || global->size() != 64) return fail("the global signature line is not a signature");
  MinisignSignature signature;
  copy_bytes(signature.key_id, std::string_view(*bytes).substr(2, 8));
  copy_bytes(signature.signature, std::string_view(*bytes).substr(10, 64));
  signature.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  copy_bytes(signature.global_signature, *global);
  return signature;
}

Status<> verify_minisign_comment(const MinisignPublicKey& key, const MinisignSignature& signature) {
  ensure_sodium();
  if (key.key_id != signature.key_id) return fail("the package is signed with another key");
  // The signed message is the 64 raw signature bytes, then the comment without its prefix: a
  // comment of 10 bytes makes 74.
  std::string signed_part(reinterpret_cast<const char*>(signature.signature.data()), signature.signature.size());
  signed_part += signature.trusted_comment;
  if (crypto_sign_verify_detached(signature.global_signature.data(),
                                  reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size(),
                                  key.key.data()) != 0) {
    return fail("the trusted comment's signature does not verify");
  }
  return Done{};
}

Status<> verify_minisign_digest(const MinisignPublicKey& key, const MinisignSignature& signature,
                                const MinisignDigest& digest) {
  ensure_sodium();
  // Comparing ids only gives a clearer error for the wrong key; the proof is the signature check
  // below.
  if (key.key_id != signature.key_id) return fail("the package is signed with another key");
  if (crypto_sign_verify_detached(signature.signature.data(), digest.data(), digest.size(), key.key.data()) != 0) {
    return fail("the package's signature does not verify");
  }
  return Done{};
}

struct MinisignHasher::State {
  crypto_generichash_state hash;
};

MinisignHasher::MinisignHasher() : state_(std::make_unique<State>()) {
  ensure_sodium();
  // Unkeyed, with 64 bytes of output; this length must match the digest size given to the final
  // call.
  crypto_generichash_init(&state_->hash, nullptr, 0, crypto_generichash_BYTES_MAX);
}

// Defaulted here because unique_ptr needs the complete State to delete it.
MinisignHasher::~MinisignHasher() = default;

void MinisignHasher::update(std::string_view chunk) {
  crypto_generichash_update(&state_->hash, reinterpret_cast<const unsigned char*>(chunk.data()), chunk.size());
}

MinisignDigest MinisignHasher::finish() {
  MinisignDigest digest{};
  // This ends the hash state, so finish is called once, after the last update.
  crypto_generichash_final(&state_->hash, digest.data(), digest.size());
  return digest;
}

}  // namespace didazur::platform
