#include "app/name_order.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace didazur::app {
namespace {

TEST(NameOrder, ComparesFullyLowerCasedUtf8Bytes) {
  struct Case {
    const char* a;
    const char* b;
    bool a_first;
    bool b_first;
  };
  const Case cases[] = {
      {"apple", "Banana", true, false},          // lower case before later capitals
      {"Blender", "blender", false, false},      // equal but for case
      {"Unreal", "unreal engine", true, false},  // a prefix sorts first
      {"zeta", "\xC3\x89lan", true, false},      // ASCII before an accented initial
      {"\xC3\x89LAN", "\xC3\xA9lan", false, false},  // non-ASCII letters are lower-cased too
      {"strasse", "Stra\xC3\x9F" "e", true, false},  // sharp s stays one letter above s
      {"", "a", true, false},
      {"", "", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compare_names_case_insensitive(c.a, c.b), c.a_first) << c.a << " < " << c.b;
    EXPECT_EQ(compare_names_case_insensitive(c.b, c.a), c.b_first) << c.b << " < " << c.a;
  }
}

TEST(NameOrder, StableSortKeepsNamesThatDifferOnlyInCase) {
  std::vector<std::string> names = {"ollama", "Blender", "filesystem", "blender", "BLENDER", "Unreal"};
  std::stable_sort(names.begin(), names.end(), compare_names_case_insensitive);
  EXPECT_EQ(names, (std::vector<std::string>{"Blender", "blender", "BLENDER", "filesystem", "ollama", "Unreal"}));
}

}  // namespace
}  // namespace didazur::app
