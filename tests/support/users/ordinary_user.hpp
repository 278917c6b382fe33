#pragma once
// While alive, the test acts as an ordinary user (nobody), for whom mode
// bits and owners count: the tests run as root, who passes every check.
// Nothing changes for a run that is not root's.

#include <sys/types.h>
#include <unistd.h>

namespace didazur::testing {

class AsOrdinaryUser {
 public:
  static constexpr uid_t kUid = 65534;
  static constexpr gid_t kGid = 65534;

  // The user and group the test acts as while one of these is alive.
  static uid_t uid() { return ::geteuid() == 0 ? kUid : ::geteuid(); }
  static gid_t gid() { return ::geteuid() == 0 ? kGid : ::getegid(); }

  AsOrdinaryUser() : dropped_(::geteuid() == 0) {
    if (dropped_ && (::setegid(kGid) != 0 || ::seteuid(kUid) != 0)) {
      (void)::setegid(0);
      dropped_ = false;
    }
  }
  ~AsOrdinaryUser() {
    if (dropped_) {
      (void)::seteuid(0);
      (void)::setegid(0);
    }
  }
  AsOrdinaryUser(const AsOrdinaryUser&) = delete;
  AsOrdinaryUser& operator=(const AsOrdinaryUser&) = delete;

  // False when the test still runs as root (the change was refused).
  bool ordinary() const { return ::geteuid() != 0; }

 private:
  bool dropped_;
};

}  // namespace didazur::testing
