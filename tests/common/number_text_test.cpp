// The one number formatter of the outputs and the JSON writer built on it:
// shortest round trip, scaled readings as the decimals they stand for, and
// JSON text that json-glib reads back to the same tree.
#include <gtest/gtest.h>
#include <json-glib/json-glib.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "common/json_output.h"
#include "common/number_text.h"

namespace dravik::common {
namespace {

// Checks number formatting in layers: ShortestText alone, then RoundScaled and FloatAsDecimal,
// whose results have to be the doubles of plain decimals, then JsonText over a whole tree. Table
// rows compare the exact text and also parse it back with strtod, so a text that is short but
// names another double fails. The JSON case builds a tree with json-glib, compares the written
// text and reads it again through Parse.
TEST(ShortestText, ShortestRoundTrip) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {-10.1, "-10.1"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},  // a different double, and it shows
      {1798158631.4, "1798158631.4"},
      {0.0005, "5e-04"},  // the shorter of the two notations
      {3.0, "3"},
      {-0.0, "0"},
      {4e9, "4000000000"},
      {-3.5e-7, "-3.5e-07"},
      {1e300, "1e+300"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ShortestText(c.value), c.text) << c.text;
    // Exact equality is meant: 0.30000000000000004 must parse to the very double of 0.1 + 0.2, not
    // to 0.3. The -0.0 row passes with the text 0 because the two zeros compare equal.
    EXPECT_EQ(std::strtod(ShortestText(c.value).c_str(), nullptr), c.value) << c.text;
  }
}

TEST(ShortestText, ScaledReadingsAreTheirDecimals) {
  const struct {
    double raw, scale, offset;
    const char* text;
  } cases[] = {
      {-101, 0.1, 0, "-10.1"},  // -10.100000000000001 unrounded
      {123, 0.1, 0, "12.3"},    // 12.3000000000000007 unrounded
      {3, 0.1, 0, "0.3"},      {1, 0.2, 0.1, "0.3"},   {10000, 0.01, 1.5, "101.5"},
      {7, 1, 0, "7"},          {1, 1e-20, 0, "1e-20"},
  };
  for (const auto& c : cases) {
    // The row {1, 0.2, 0.1} computes to 0.30000000000000004 in doubles, and only the rounding
    // brings it to 0.3.
    const double rounded = RoundScaled(c.raw * c.scale + c.offset);
    EXPECT_EQ(ShortestText(rounded), c.text) << c.text;
    EXPECT_EQ(rounded, std::strtod(c.text, nullptr)) << c.text;
  }
  // NaN is unequal even to itself, so it needs isnan instead of EXPECT_EQ.
  EXPECT_TRUE(std::isnan(RoundScaled(std::numeric_limits<double>::quiet_NaN())));
  EXPECT_EQ(RoundScaled(std::numeric_limits<double>::infinity()),
            std::numeric_limits<double>::infinity());
  // Plain widening of 230.2F gives about 230.199997; the result has to be the double of the
  // decimal that names the float.
  EXPECT_EQ(FloatAsDecimal(230.2F), 230.2);
  EXPECT_EQ(FloatAsDecimal(0.1F), 0.1);
  EXPECT_EQ(FloatAsDecimal(-1.5F), -1.5);
}

// Returns null when the text does not parse, else a node the caller must unref. The root belongs
// to the parser, so it is copied before the parser goes.
JsonNode* Parse(const std::string& text) {
  JsonParser* parser = json_parser_new();
  JsonNode* root = nullptr;
  if (json_parser_load_from_data(parser, text.c_str(), static_cast<gssize>(text.size()), nullptr) !=
      FALSE) {
    root = json_node_copy(json_parser_get_root(parser));
  }
  g_object_unref(parser);
  return root;
}

TEST(JsonOutput, WritesEveryKindAndReadsBack) {
  JsonBuilder* b = json_builder_new();
  json_builder_begin_object(b);
  json_builder_set_member_name(b, "value");
  json_builder_add_double_value(b, -10.1);
  json_builder_set_member_name(b, "time");
  json_builder_add_double_value(b, 1798158631.4);
  json_builder_set_member_name(b, "whole");
  json_builder_add_double_value(b, 3.0);
  json_builder_set_member_name(b, "count");
  // Below the 32-bit minimum of -2147483648, so a count cut to 32 bits would show.
  json_builder_add_int_value(b, -4000000000);
  json_builder_set_member_name(b, "nan");
  // JSON has no NaN, so null is expected in its place.
  json_builder_add_double_value(b, std::numeric_limits<double>::quiet_NaN());
  json_builder_set_member_name(b, "text");
  json_builder_add_string_value(b, "a\"b\\c\nd\x01 °C");
  json_builder_set_member_name(b, "list");
  json_builder_begin_array(b);
  json_builder_add_boolean_value(b, TRUE);
  json_builder_add_boolean_value(b, FALSE);
  json_builder_add_null_value(b);
  json_builder_begin_object(b);
  json_builder_end_object(b);
  json_builder_begin_array(b);
  json_builder_end_array(b);
  json_builder_end_array(b);
  json_builder_end_object(b);
  JsonNode* root = json_builder_get_root(b);
  g_object_unref(b);

  const std::string text = JsonText(root);
  EXPECT_EQ(text, R"({"value":-10.1,"time":1798158631.4,"whole":3,"count":-4000000000,"nan":null,)"
                  R"("text":"a\"b\\c\nd\u0001 °C","list":[true,false,null,{},[]]})");
  JsonNode* back = Parse(text);
  ASSERT_NE(back, nullptr) << text;
  JsonObject* o = json_node_get_object(back);
  EXPECT_EQ(json_object_get_double_member(o, "value"), -10.1);
  EXPECT_EQ(json_object_get_double_member(o, "time"), 1798158631.4);
  EXPECT_STREQ(json_object_get_string_member(o, "text"), "a\"b\\c\nd\x01 °C");
  EXPECT_EQ(json_object_get_int_member(o, "count"), -4000000000);
  // The object o is borrowed from back, so back is released only after the last member is read.
  json_node_unref(back);
  json_node_unref(root);
  EXPECT_EQ(JsonText(nullptr), "null");
}

}  // namespace
}  // namespace dravik::common
