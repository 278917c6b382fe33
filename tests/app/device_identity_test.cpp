/*
 * Pins the values that siphash13 and derive_device_id return, and checks how read_device_identity
 * picks a device name and user from environment variables. The variables reach it through a reader
 * function, so those cases run on a plain map; only the last test touches the real process
 * environment. The ids are fixed text, so a change in how they are derived fails here before a
 * device shows up under a new id.
 */
#include "app/device_identity.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace didazur::app {
namespace {

// The reader owns its map, moved into the closure, so it stays valid after this function returns.
// A name that is not in the map gives nullopt, which differs from a variable set to blank text.
EnvReader env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(SipHash13, MatchesReferenceVectorsWithZeroKeys) {
  // Inputs are the bytes 0, 1, ..., n-1.
  struct Case {
    std::size_t length;
    std::uint64_t expected;
  } cases[] = {
      {0, 0xd1fba762150c532cULL},  {1, 0x68a914128e01e473ULL},  {2, 0x010bac45c41e3669ULL},
      {7, 0x2f098ab0c751325aULL},  {8, 0xead411e67ebe2eeaULL},  {9, 0x75927f9d95124362ULL},
      {15, 0xf30eb725bb91c9eaULL}, {16, 0x8972188433a5c5b7ULL}, {24, 0x31185a47af932f3aULL},
  };
  for (const auto& c : cases) {
    std::string input;
    // The first byte is zero, so the input must be built by length: length 1 is one NUL byte, not
    // the empty input of length 0.
    for (std::size_t i = 0; i < c.length; ++i) input.push_back(static_cast<char>(i));
    EXPECT_EQ(siphash13(input), c.expected) << "length " << c.length;
  }
  EXPECT_EQ(siphash13("siphash"), 0x8264ceeccb16bcbeULL);
}

TEST(DeviceIdentity, DerivesTheIdFromNameAndUser) {
  struct Case {
    std::string name, user, os, id;
  } cases[] = {
      {"DESKTOP-7Q2M", "ana", "windows", "brl-610326e5c29f45a631af35f9"},
      {"DESKTOP-7Q2M", "bo", "windows", "brl-f7cdf247490aee081f97bde1"},
      {"DESKTOP-7Q2M", "ana", "linux", "brl-5480f0ad08a845453491a7f4"},
      {"Brelna Device", "", "windows", "brl-a2d293dda88744301b146374"},
      {" studio-pc ", "jo", "windows", "brl-4b4e36f4c168954e677b4017"},
      {"Zo\xc3\xab-PC", "Zo\xc3\xab", "windows", "brl-dd51f6839815cd7ffd8d4b3a"},
  };
  // Rows one and two differ in the user alone, rows one and three in the os alone, and their ids
  // differ, so both values must feed the id.
  for (const auto& c : cases) {
    EXPECT_EQ(derive_device_id(c.name, c.user, c.os, "x86_64"), c.id) << c.name << "|" << c.user;
  }
}

// A blank COMPUTERNAME still shuts out HOSTNAME and leads to the fixed name. Blankness is the sole
// use of trimming here: the name " host " and the user " " come back with their spaces.
TEST(DeviceIdentity, ReadsNameAndUserFromTheEnvironment) {
  struct Case {
    const char* label;
    std::map<std::string, std::string> env;
    std::string name, user;
  } cases[] = {
      {"computer name first", {{"COMPUTERNAME", "WIN-1"}, {"HOSTNAME", "host"}}, "WIN-1", ""},
      {"host name as fallback", {{"HOSTNAME", " host "}, {"USER", "u"}}, " host ", "u"},
      {"blank computer name ignores host", {{"COMPUTERNAME", "   "}, {"HOSTNAME", "host"}},
       "Brelna Device", ""},
      {"unicode blank is blank", {{"COMPUTERNAME", "\xe3\x80\x80\t"}}, "Brelna Device", ""},
      {"nothing set", {}, "Brelna Device", ""},
      {"user name before user", {{"USERNAME", "win"}, {"USER", "posix"}}, "Brelna Device", "win"},
      {"user kept untrimmed", {{"USERNAME", " "}}, "Brelna Device", " "},
  };
  for (const auto& c : cases) {
    const DeviceIdentity id = read_device_identity(env_of(c.env));
    EXPECT_EQ(id.device_name, c.name) << c.label;
    EXPECT_EQ(id.user, c.user) << c.label;
    // Leaving out the os and architecture keeps the expected id from being tied to one platform.
    EXPECT_EQ(id.device_id, derive_device_id(c.name, c.user)) << c.label;
  }
}

TEST(DeviceIdentity, ProcessEnvironmentSkipsValuesThatAreNotUtf8) {
  ::setenv("DIDAZUR_TEST_NAME", "ok-\xc3\xa9", 1);
  EXPECT_EQ(read_process_env("DIDAZUR_TEST_NAME"), "ok-\xc3\xa9");
  ::setenv("DIDAZUR_TEST_NAME", "bad-\xff", 1);
  // The byte 0xff cannot occur in UTF-8, so the variable reads as if it were unset.
  EXPECT_EQ(read_process_env("DIDAZUR_TEST_NAME"), std::nullopt);
  ::unsetenv("DIDAZUR_TEST_NAME");
  EXPECT_EQ(read_process_env("DIDAZUR_TEST_NAME"), std::nullopt);
}

}  // namespace
}  // namespace didazur::app
