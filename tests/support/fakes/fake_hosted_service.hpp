#pragma once
// The hosted service's HTTP API as tests need it: every route scripted per
// test, every request recorded; an unscripted request gets 404.

#include "support/fakes/fake_service.hpp"

namespace didazur::testing {

class FakeHostedService : public FakeService {
 public:
  explicit FakeHostedService(std::uint16_t port = 0) : FakeService(port) { start(); }
  ~FakeHostedService() override { stop(); }

  // The API base the program is handed: base_url() + "/api/v1".
  std::string api_base() const { return base_url() + "/api/v1"; }

 protected:
  // For fakes built on this one: they start once fully built.
  struct Unstarted {};
  FakeHostedService(std::uint16_t port, Unstarted) : FakeService(port) {}
};

}  // namespace didazur::testing
