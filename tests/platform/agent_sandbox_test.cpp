/*
 * Checks how one way of confining sockets is chosen from the kernel's Landlock ABI, its seccomp
 * support and the restriction asked for, and which refusal is given when none fits.
 */
#include "platform/agent_sandbox.hpp"

#include <gtest/gtest.h>

namespace didazur::platform {
namespace {

TEST(SocketConfinement, LandlockScopingFirstThenTheFilterElseNoRun) {
  using enum SandboxRestriction;
  struct Case {
    int landlock_abi;
    bool seccomp;
    SandboxRestriction wanted;
    std::optional<SocketConfinement> taken;
    std::string refusal;
  };
  // ABI 6 is the turning point: 6 gives Landlock even without seccomp, while 5 falls back to the
  // filter. Asking for seccomp_filter passes over Landlock, so ABI 7 without seccomp is refused.
  const Case cases[] = {
      {7, true, strongest, SocketConfinement::landlock, ""},
      {6, false, strongest, SocketConfinement::landlock, ""},
      // ABI 5 and older (Debian 12's 6.1 has 3) cannot scope sockets.
      {5, true, strongest, SocketConfinement::seccomp, ""},
      {0, true, strongest, SocketConfinement::seccomp, ""},
      {7, true, seccomp_filter, SocketConfinement::seccomp, ""},
      {0, false, strongest, std::nullopt,
       "the sandbox cannot be kept from the desktop's sockets: this kernel has neither Landlock scoping nor "
       "seccomp filters"},
      {7, false, seccomp_filter, std::nullopt,
       "the sandbox cannot be kept from the desktop's sockets: this kernel has no seccomp filters"},
  };
  for (const auto& c : cases) {
    auto chosen = choose_socket_confinement(c.landlock_abi, c.seccomp, c.wanted);
    const std::string label = std::to_string(c.landlock_abi) + (c.seccomp ? " seccomp" : " none");
    // ASSERT, because the branches below read either the value or the error, and just one of them
    // exists.
    ASSERT_EQ(chosen.ok(), c.taken.has_value()) << label;
    if (c.taken) {
      EXPECT_EQ(chosen.value(), *c.taken) << label;
    } else {
      EXPECT_EQ(chosen.error(), c.refusal) << label;
    }
  }
}

}  // namespace
}  // namespace didazur::platform
