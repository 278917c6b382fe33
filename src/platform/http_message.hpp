#pragma once
// What the HTTP client and the loopback servers share: headers and status texts.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace didazur::platform {

struct HttpHeader {
  std::string name;
  std::string value;

  bool operator==(const HttpHeader&) const = default;
};

using HttpHeaders = std::vector<HttpHeader>;

// ASCII letters compared without regard to case, as header names are.
bool header_name_equals(std::string_view a, std::string_view b);

// The value of the first header with that name, unchanged.
std::optional<std::string> find_header(const HttpHeaders& headers, std::string_view name);

// The registered reason phrase ("Not Found", "I'm a teapot"), or
// "<unknown status code>" for a code without one.
std::string_view http_reason_phrase(int status);

// "404 Not Found": the three-digit code, a space and its reason phrase.
std::string http_status_text(int status);

}  // namespace didazur::platform
