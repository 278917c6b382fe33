/*
 * Asks a model provider for its model list by trying a few well-known paths under one base URL.
 * Each path is requested in turn, and a candidate that cannot be sent, read or parsed, or that
 * names no model, gives way to the next. Only an empty base URL, a client that cannot be created
 * or the end of the list makes the whole probe fail. It keeps no state between calls.
 */
#include "pairing/provider_probe.hpp"

#include "account/hosted_requests.hpp"
#include "records/provider_models.hpp"
#include "records/record.hpp"
#include "records/unicode_text.hpp"

namespace didazur::pairing {

using records::fail;

records::Result<records::ProviderProbeResult> probe_model_provider(std::string_view base_url,
                                                                   const std::optional<std::string>& api_key,
                                                                   const ProviderProbeSettings& settings) {
  const std::string base = account::trim_base_url(base_url);
  if (base.empty()) return fail("base_url is required");
  std::optional<std::string> key;
  if (api_key) {
    std::string_view trimmed = records::trim_unicode_whitespace(*api_key);
    // A blank key counts as no key, so no empty Bearer header is sent.
    if (!trimmed.empty()) key = std::string(trimmed);
  }
  // A redirect counts as a status outside 200 to 299: the next candidate.
  auto client = account::http_client_init_error(platform::HttpClient::create(
      {.timeout = settings.request_timeout, .follow_redirects = false, .env = settings.env}));
  if (!client) return fail(std::move(client).error());

  // The order decides which list wins when several paths answer. The timeout holds for each
  // request, so with the default of 10 s three silent candidates can take about 30 s.
  for (const char* path : {"/v1/models", "/models", "/api/tags"}) {
    platform::HttpRequest request;
    request.url = base + path;
    if (key) request.headers.push_back({"authorization", "Bearer " + *key});
    auto sent = account::send_with_body_limit(client.value(), request, settings.reply_limit);
    if (!sent) continue;
    const platform::HttpResponse& reply = sent.value();
    // The body error is tested too, since a reply can have status 200 and still lack a readable
    // body.
    if (reply.status < 200 || reply.status > 299 || reply.body_error) continue;
    auto read = records::read_json_record<records::ProviderModelsResponse>(reply.body, records::TextForm::Bytes);
    if (!read) continue;
    auto names = records::provider_model_names(read.value());
    // An empty list counts as no answer, so a success carries at least one model.
    if (names.empty()) continue;
    return records::ProviderProbeResult{.base_url = base, .ok = true, .models = std::move(names)};
  }
  return fail("Could not reach model provider at " + base + ". Ensure the endpoint is running and accessible.");
}

}  // namespace didazur::pairing
