#pragma once
// An OpenAI-compatible model provider as tests need it: "/v1/models" lists
// the given models, a chat completion (under any base path) gets a short
// canned answer; every route can be scripted instead and every request is
// recorded (FakeService).

#include <cstdint>
#include <string>
#include <vector>

#include "support/fakes/fake_service.hpp"

namespace didazur::testing {

class FakeModelProvider : public FakeService {
 public:
  explicit FakeModelProvider(std::vector<std::string> models = {}, std::uint16_t port = 0);
  ~FakeModelProvider() override { stop(); }

 protected:
  LoopbackResponse answer(const LoopbackRequest& request) override;

 private:
  std::vector<std::string> models_;
};

}  // namespace didazur::testing
