#pragma once
// The machine's identity towards the hosted service: the device name, the
// user and the device id derived from both.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace didazur::app {

// Reads one environment variable; absent or not valid UTF-8 gives nothing.
using EnvReader = std::function<std::optional<std::string>(const char* name)>;

std::optional<std::string> read_process_env(const char* name);

struct DeviceIdentity {
  std::string device_name;
  std::string user;
  std::string device_id;
};

// COMPUTERNAME, else HOSTNAME, taken untrimmed unless blank; else "Brelna Device".
std::string read_device_name(const EnvReader& env);
// USERNAME, else USER, else the empty text.
std::string read_device_user(const EnvReader& env);
// "brl-" with 16 and then 8 lower-case hexadecimal digits, from the device
// name, the user and the build target.
std::string derive_device_id(std::string_view device_name, std::string_view user,
                             std::string_view os, std::string_view arch);
std::string derive_device_id(std::string_view device_name, std::string_view user);
DeviceIdentity read_device_identity(const EnvReader& env);

// SipHash-1-3 (one compression round, three finalization rounds).
std::uint64_t siphash13(std::string_view data, std::uint64_t k0 = 0, std::uint64_t k1 = 0);

}  // namespace didazur::app
