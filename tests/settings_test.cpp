#include <gtest/gtest.h>
#include <json-glib/json-glib.h>

#include "host/json_settings.h"
#include "host/text_number.h"

namespace dravik {
namespace {

struct U32Case {
  const char* text;
  int base;
  std::uint32_t value;
};

TEST(TextNumber, UnsignedReadsAsA32BitStrtoul) {
  const U32Case cases[] = {
      {"5", 10, 5},
      {"  42", 10, 42},
      {"+7", 10, 7},
      {"abc", 10, 0},
      {"", 10, 0},
      {"12abc", 10, 12},
      {"-1", 10, 4294967295U},
      {"-2", 10, 4294967294U},
      {"4294967295", 10, 4294967295U},
      {"4294967296", 10, 4294967295U},
      {"4294967297", 10, 4294967295U},
      {"99999999999999999999999", 10, 4294967295U},
      {"--1", 10, 0},
      {"- 1", 10, 0},
      {"0x2580", 0, 9600},
      {"09600", 0, 0},
      {"0777", 0, 511},
      {"0x", 0, 0},
      {"0x2580", 10, 0},
      {"-0x10", 0, 4294967280U},
  };
  for (const U32Case& c : cases) {
    EXPECT_EQ(StrToU32(c.text, c.base), c.value) << '"' << c.text << "\" base " << c.base;
  }
  EXPECT_EQ(StrToU32(nullptr, 10), 0U);
}

TEST(TextNumber, SignedReadsAsA32BitStrtol) {
  EXPECT_EQ(StrToI32("-1", 0), -1);
  EXPECT_EQ(StrToI32("2147483647", 0), 2147483647);
  EXPECT_EQ(StrToI32("2147483648", 0), 2147483647);
  EXPECT_EQ(StrToI32("-2147483648", 0), -2147483647 - 1);
  EXPECT_EQ(StrToI32("-2147483649", 0), -2147483647 - 1);
  EXPECT_EQ(StrToI32("0x10", 0), 16);
  EXPECT_EQ(StrToI32("010", 0), 8);
  EXPECT_EQ(StrToI32("x", 0), 0);
}

class CommandParamTest : public ::testing::Test {
 protected:
  CommandParamTest() : node_(json_node_new(JSON_NODE_OBJECT)) {
    json_node_take_object(node_, json_object_new());
  }
  ~CommandParamTest() override { json_node_unref(node_); }
  JsonObject* object() { return json_node_get_object(node_); }
  JsonNode* node_;
};

TEST_F(CommandParamTest, DecimalTextsHeldSigned) {
  EXPECT_FALSE(ReadCommandParam(node_, "protocol").has_value());
  json_object_set_string_member(object(), "protocol", "4294967295");
  EXPECT_EQ(ReadCommandParam(node_, "protocol"), -1);
  json_object_set_string_member(object(), "protocol", "0x5");
  EXPECT_EQ(ReadCommandParam(node_, "protocol"), 0);
  json_object_set_string_member(object(), "protocol", "abc");
  EXPECT_EQ(ReadCommandParam(node_, "protocol"), 0);
}

TEST_F(CommandParamTest, NonStringValuesReadAsNoText) {
  json_object_set_int_member(object(), "attempts", 5);
  EXPECT_EQ(ReadCommandParam(node_, "attempts"), 0);
  EXPECT_EQ(StringMember(object(), "attempts"), nullptr);
  json_object_set_null_member(object(), "attempts");
  EXPECT_EQ(ReadCommandParam(node_, "attempts"), 0);
  json_object_set_object_member(object(), "attempts", json_object_new());
  EXPECT_EQ(ReadCommandParam(node_, "attempts"), 0);
}

TEST(CommandParam, NullOrNonObjectParamsHaveNoMembers) {
  EXPECT_FALSE(ReadCommandParam(nullptr, "protocol").has_value());
  JsonNode* array = json_node_new(JSON_NODE_ARRAY);
  json_node_take_array(array, json_array_new());
  EXPECT_FALSE(ReadCommandParam(array, "protocol").has_value());
  json_node_unref(array);
}

}  // namespace
}  // namespace dravik
