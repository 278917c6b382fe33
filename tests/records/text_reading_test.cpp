#include <gtest/gtest.h>

#include "records/hosted_project_lists.hpp"

namespace didazur::records {
namespace {

TEST(Smoke, ReadsList) {
  auto r = read_json_record<ApiAppList>(R"({"items":[{"id":"a","gameConfig":{"b":1,"a":[1.5,-0,1e30]}}]})", TextForm::Bytes);
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(write_compact(r.value()), "");
}

}  // namespace
}  // namespace didazur::records
