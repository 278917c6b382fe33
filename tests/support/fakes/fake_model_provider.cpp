/*
 * Answers a model listing and chat completions with canned JSON when no scripted route took the
 * request first. Whatever it does not recognise goes on to the base class, which replies 404.
 */
#include "support/fakes/fake_model_provider.hpp"

#include <nlohmann/json.hpp>

namespace didazur::testing {

using nlohmann::json;

FakeModelProvider::FakeModelProvider(std::vector<std::string> models, std::uint16_t port)
    : FakeService(port), models_(std::move(models)) {
  // Started only after models_ is filled, because answer() reads it without a lock once requests
  // arrive.
  start();
}

LoopbackResponse FakeModelProvider::answer(const LoopbackRequest& request) {
  if (request.method == "GET" && request.path() == "/v1/models" && !models_.empty()) {
    json data = json::array();
    for (const auto& model : models_) data.push_back({{"id", model}, {"object", "model"}});
    return json_reply(200, json{{"object", "list"}, {"data", data}}.dump());
  }
  if (request.method == "POST" && request.path().ends_with("/chat/completions")) {
    // Parsing without exceptions turns bad JSON into a discarded value, which is not an object, so
    // the reply names "fake-model".
    json payload = json::parse(request.body, nullptr, false);
    std::string model = payload.is_object() ? payload.value("model", "fake-model") : "fake-model";
    json message = {{"role", "assistant"}, {"content", "Hello from the fake provider."}};
    json reply = {{"id", "chatcmpl-fake"},
                  {"object", "chat.completion"},
                  {"model", model},
                  {"choices", json::array({{{"index", 0}, {"message", message}, {"finish_reason", "stop"}}})}};
    return json_reply(200, reply.dump(-1, ' ', false, json::error_handler_t::replace));
  }
  return FakeService::answer(request);
}

}  // namespace didazur::testing
