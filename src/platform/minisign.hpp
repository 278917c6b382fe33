#pragma once
// minisign public keys and signatures, verified with libsodium. Only
// prehashed signatures ("ED": Ed25519 over the BLAKE2b-512 digest of the
// file) are accepted; the global signature covers the file signature and
// the trusted comment.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "records/result.hpp"

namespace didazur::platform {

struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct MinisignSignature {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};
};

using MinisignDigest = std::array<std::uint8_t, 64>;

// The text of a .pub file: an untrusted comment line, then the key line.
records::Result<MinisignPublicKey> read_minisign_public_key(std::string_view file_text);

// The text of a .minisig file: untrusted comment, signature line, trusted
// comment, global signature line.
records::Result<MinisignSignature> read_minisign_signature(std::string_view file_text);

// The key id matches and the global signature holds over the file
// signature and the trusted comment.
records::Status<> verify_minisign_comment(const MinisignPublicKey& key, const MinisignSignature& signature);

// The file signature over the digest of the file.
records::Status<> verify_minisign_digest(const MinisignPublicKey& key, const MinisignSignature& signature,
                                         const MinisignDigest& digest);

// BLAKE2b-512 of a file fed chunk by chunk.
class MinisignHasher {
 public:
  MinisignHasher();
  ~MinisignHasher();
  MinisignHasher(const MinisignHasher&) = delete;
  MinisignHasher& operator=(const MinisignHasher&) = delete;

  void update(std::string_view chunk);
  MinisignDigest finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace didazur::platform
