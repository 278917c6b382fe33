/*
 * Turns the machine and user names from the environment into a device id that is the same for the
 * same inputs. read_device_identity fetches both names through the given reader, then
 * derive_device_id joins them with the build target and hashes the joined text twice with
 * SipHash-1-3. Any change to the joined text, the prefix or the keys gives a known machine a new
 * id.
 */
#include "app/device_identity.hpp"

#include <cstdio>
#include <cstdlib>

#include "app/build_target.hpp"
#include "records/unicode_text.hpp"

namespace didazur::app {
namespace {

constexpr std::string_view fallback_device_name = "Brelna Device";

std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
  std::uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1, v1 = rotl(v1, 13), v1 ^= v0, v0 = rotl(v0, 32);
    v2 += v3, v3 = rotl(v3, 16), v3 ^= v2;
    v0 += v3, v3 = rotl(v3, 21), v3 ^= v0;
    v2 += v1, v1 = rotl(v1, 17), v1 ^= v2, v2 = rotl(v2, 32);
  }
  void compress(std::uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  }
};

// n is at most 8, since a larger one would shift past the word. Bytes 0x01 0x02 give 0x0201, and n
// = 0 gives 0 without reading p.
std::uint64_t load_le(const unsigned char* p, std::size_t n) {
  std::uint64_t m = 0;
  for (std::size_t i = 0; i < n; ++i) m |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  return m;
}

// How the id hashes a text: its bytes followed by one 0xFF byte.
std::uint64_t hash_identity_text(std::string_view text) {
  std::string bytes(text);
  bytes.push_back(static_cast<char>(0xFF));
  return siphash13(bytes);
}

}  // namespace

std::uint64_t siphash13(std::string_view data, std::uint64_t k0, std::uint64_t k1) {
  SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
             k1 ^ 0x7465646279746573ULL};
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  const std::size_t n = data.size();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) s.compress(load_le(p + i, 8));
  // Runs even when no bytes are left over. At most seven remain, so the top byte is free for the
  // length: 11 bytes give one full word, then three bytes with 0x0B on top.
  s.compress(load_le(p + i, n - i) | (static_cast<std::uint64_t>(n & 0xFF) << 56));
  s.v2 ^= 0xFF;
  for (int r = 0; r < 3; ++r) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::optional<std::string> read_process_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  std::string text(value);
  // Text that is not valid UTF-8 would come back changed.
  if (records::utf8_lossy(text) != text) return std::nullopt;
  return text;
}

std::string read_device_name(const EnvReader& env) {
  std::optional<std::string> taken = env("COMPUTERNAME");
  // A blank COMPUTERNAME counts as found: it leads to the fallback name, and HOSTNAME is not
  // asked.
  if (!taken) taken = env("HOSTNAME");
  if (taken && !records::trim_unicode_whitespace(*taken).empty()) return *taken;
  return std::string(fallback_device_name);
}

std::string read_device_user(const EnvReader& env) {
  if (auto user = env("USERNAME")) return *user;
  if (auto user = env("USER")) return *user;
  return {};
}

std::string derive_device_id(std::string_view device_name, std::string_view user,
                             std::string_view os, std::string_view arch) {
  std::string identity;
  identity.append(device_name).append("|").append(user).append("|");
  identity.append(os).append("|").append(arch);
  const std::uint64_t h1 = hash_identity_text(identity);
  // The mask keeps 32 bits because %08llx sets only a minimum width. The id is then 4 + 16 + 8 =
  // 28 characters, which fits the buffer with its terminator.
  const std::uint64_t h2 = hash_identity_text("brelna:" + identity) & 0xFFFFFFFFULL;
  char id[32];
  std::snprintf(id, sizeof id, "brl-%016llx%08llx", static_cast<unsigned long long>(h1),
                static_cast<unsigned long long>(h2));
  return id;
}

std::string derive_device_id(std::string_view device_name, std::string_view user) {
  return derive_device_id(device_name, user, target_os, target_arch);
}

DeviceIdentity read_device_identity(const EnvReader& env) {
  DeviceIdentity identity;
  identity.device_name = read_device_name(env);
  identity.user = read_device_user(env);
  identity.device_id = derive_device_id(identity.device_name, identity.user);
  return identity;
}

}  // namespace didazur::app
