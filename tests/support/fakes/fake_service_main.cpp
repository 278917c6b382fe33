// Runs one fake outside service for shell-driven tests and prints its port as
// the first line of standard output; it serves until SIGTERM or SIGINT.
//   didazur-fake-service hosted
//   didazur-fake-service signin [--anon-key KEY] [--user EMAIL PASSWORD USER_ID]...

#include <signal.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>

#include "support/fakes/fake_hosted_service.hpp"
#include "support/fakes/fake_signin_service.hpp"

namespace {

int usage() {
  std::cerr << "usage: didazur-fake-service hosted\n"
               "       didazur-fake-service signin [--anon-key KEY] [--user EMAIL PASSWORD USER_ID]...\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace didazur::testing;
  if (argc < 2) return usage();
  std::string_view kind = argv[1];

  // Block the signals before any thread starts, so only sigwait sees them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  std::unique_ptr<FakeService> service;
  if (kind == "hosted") {
    if (argc != 2) return usage();
    service = std::make_unique<FakeHostedService>();
  } else if (kind == "signin") {
    std::string anon_key = "fake-anon-key";
    int i = 2;
    if (i + 1 < argc && std::string_view(argv[i]) == "--anon-key") {
      anon_key = argv[i + 1];
      i += 2;
    }
    auto signin = std::make_unique<FakeSigninService>(anon_key);
    for (; i < argc; i += 4) {
      if (std::string_view(argv[i]) != "--user" || i + 3 >= argc) return usage();
      signin->add_user(argv[i + 1], argv[i + 2], argv[i + 3]);
    }
    service = std::move(signin);
  } else {
    return usage();
  }

  std::cout << service->port() << std::endl;
  int received = 0;
  sigwait(&signals, &received);
  return 0;
}
