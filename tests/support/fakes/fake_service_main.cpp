// Runs one fake outside service for shell-driven tests and the run command,
// and prints its port as the first line of standard output; it serves until
// SIGTERM or SIGINT.
//   didazur-fake-service hosted [--port N] [--demo DATA_DIR]
//   didazur-fake-service signin [--port N] [--anon-key KEY] [--print-links]
//                               [--user EMAIL PASSWORD USER_ID]...
//   didazur-fake-service provider [--port N] [--model NAME]...
//   didazur-fake-service pairing [--port N]
// --demo serves the demo catalogue, its bundles packed into DATA_DIR;
// --print-links writes each magic link to standard error, where the run
// command's user reads the "e-mail".

#include <signal.h>

#include <cstdio>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/fakes/demo_catalogue.hpp"
#include "support/fakes/fake_hosted_service.hpp"
#include "support/fakes/fake_model_provider.hpp"
#include "support/fakes/fake_pairing_service.hpp"
#include "support/fakes/fake_signin_service.hpp"

namespace {

using namespace didazur::testing;

int usage() {
  std::cerr << "usage: didazur-fake-service hosted [--port N] [--demo DATA_DIR]\n"
               "       didazur-fake-service signin [--port N] [--anon-key KEY] [--print-links]\n"
               "                                   [--user EMAIL PASSWORD USER_ID]...\n"
               "       didazur-fake-service provider [--port N] [--model NAME]...\n"
               "       didazur-fake-service pairing [--port N]\n";
  return 2;
}

struct Options {
  std::uint16_t port = 0;
  std::optional<std::string> demo_dir;
  std::string anon_key = "fake-anon-key";
  bool print_links = false;
  struct User {
    std::string email, password, user_id;
  };
  std::vector<User> users;
  std::vector<std::string> models;
};

std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// Only the options of the given kind are accepted.
std::optional<Options> parse(std::string_view kind, int argc, char** argv) {
  Options options;
  const bool hosted = kind == "hosted";
  for (int i = 2; i < argc; ++i) {
    std::string_view arg = argv[i];
    auto value = [&](int count) { return i + count < argc; };
    if (arg == "--port" && value(1)) {
      auto port = parse_port(argv[++i]);
      if (!port) return std::nullopt;
      options.port = *port;
    } else if (hosted && arg == "--demo" && value(1)) {
      options.demo_dir = argv[++i];
    } else if (kind == "provider" && arg == "--model" && value(1)) {
      options.models.push_back(argv[++i]);
    } else if (kind == "signin" && arg == "--anon-key" && value(1)) {
      options.anon_key = argv[++i];
    } else if (kind == "signin" && arg == "--print-links") {
      options.print_links = true;
    } else if (kind == "signin" && arg == "--user" && value(3)) {
      options.users.push_back({argv[i + 1], argv[i + 2], argv[i + 3]});
      i += 3;
    } else {
      return std::nullopt;
    }
  }
  return options;
}

std::unique_ptr<FakeService> start_service(std::string_view kind, const Options& options) {
  if (kind == "hosted") {
    auto hosted = std::make_unique<FakeHostedService>(options.port);
    if (options.demo_dir) install_demo_catalogue(*hosted, DIDAZUR_DEMO_CATALOGUE_DIR, *options.demo_dir);
    return hosted;
  }
  if (kind == "provider") return std::make_unique<FakeModelProvider>(options.models, options.port);
  if (kind == "pairing") return std::make_unique<FakePairingService>(options.port);
  auto signin = std::make_unique<FakeSigninService>(options.anon_key, options.port);
  for (const auto& user : options.users) signin->add_user(user.email, user.password, user.user_id);
  if (options.print_links) {
    signin->on_magic_link([](const std::string& email, const std::string& link) {
      std::cerr << "Magic link for " << email << ": " << link << std::endl;
    });
  }
  return signin;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  std::string_view kind = argv[1];
  if (kind != "hosted" && kind != "signin" && kind != "provider" && kind != "pairing") return usage();
  auto options = parse(kind, argc, argv);
  if (!options) return usage();

  // Block the signals before any thread starts, so only sigwait sees them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  std::unique_ptr<FakeService> service;
  try {
    service = start_service(kind, *options);
  } catch (const std::exception& e) {
    std::cerr << "didazur-fake-service " << kind << ": " << e.what() << "\n";
    return 1;
  }

  std::cout << service->port() << std::endl;
  int received = 0;
  sigwait(&signals, &received);
  return 0;
}
