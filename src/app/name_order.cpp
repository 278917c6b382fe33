#include "app/name_order.hpp"

#include <string>

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace didazur::app {

std::string lower_case_unicode(std::string_view text) {
  icu::UnicodeString unicode =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  unicode.toLower(icu::Locale::getRoot());
  std::string lowered;
  unicode.toUTF8String(lowered);
  return lowered;
}

bool compare_names_case_insensitive(std::string_view a, std::string_view b) {
  // std::string compares its bytes as unsigned, which is the UTF-8 byte order.
  return lower_case_unicode(a) < lower_case_unicode(b);
}

}  // namespace didazur::app
