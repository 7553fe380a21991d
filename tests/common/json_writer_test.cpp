// The JSON writer: escaping, numbers (common::ShortestText's, see
// number_text_test.cpp) and layout, each a table; every text it writes is
// read back by json-glib's parser.
#include "common/json_writer.h"

#include <gtest/gtest.h>
#include <json-glib/json-glib.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

namespace dravik::common {
namespace {

// The one value of a JSON array text, as json-glib reads it.
JsonNode* ParseOne(const std::string& array_text, JsonParser* parser) {
  GError* error = nullptr;
  if (json_parser_load_from_data(parser, array_text.c_str(), static_cast<gssize>(array_text.size()),
                                 &error) == FALSE) {
    ADD_FAILURE() << array_text << ": " << error->message;
    g_error_free(error);
    return nullptr;
  }
  JsonArray* array = json_node_get_array(json_parser_get_root(parser));
  return json_array_get_element(array, 0);
}

TEST(JsonWriter, StringsAreEscapedAndReadBack) {
  const struct {
    std::string text;
    const char* json;
  } cases[] = {
      {"plain", R"("plain")"},
      {"", R"("")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      // Every other control byte, DEL too, as \u00xx; 0x1F included (json-glib
      // wrote that one raw, which is not JSON).
      {"\x01\x1e\x1f\x7f", R"("\u0001\u001e\u001f\u007f")"},
      {std::string("a\0b", 3), R"("a\u0000b")"},
      // Slashes, markup and UTF-8 (U+2028 too) stay as they are.
      {"/<>&' \xc3\xa9 \xe2\x80\xa8", "\"/<>&' \xc3\xa9 \xe2\x80\xa8\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(JsonQuoted(c.text), c.json);
    JsonWriter writer;
    writer.BeginArray().String(c.text).EndArray();
    EXPECT_EQ(writer.text(), std::string("[") + c.json + "]");
    JsonParser* parser = json_parser_new();
    JsonNode* node = ParseOne(writer.text(), parser);
    if (node != nullptr && c.text.find('\0') == std::string::npos) {
      EXPECT_EQ(json_node_get_string(node), c.text);
    }
    g_object_unref(parser);
  }
}

TEST(JsonWriter, NumbersAreTheShortestTextThatReadsBack) {
  const struct {
    double value;
    const char* json;
  } cases[] = {
      {0.1, "0.1"},  // json-glib wrote 0.10000000000000001
      {2.5, "2.5"},
      {1.0, "1"},  // a whole double as an integer, as in every other output
      {0.0, "0"},
      {-0.0, "0"},
      {-12.0, "-12"},
      {4e9, "4000000000"},
      {100.0 / 3, "33.333333333333336"},
      {1767400000.123456, "1767400000.123456"},  // a time with microseconds
      {1e21, "1e+21"},                           // json-glib wrote 1e+21.0
      {1e-7, "1e-07"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(JsonNumber(c.value), c.json);
    JsonWriter writer;
    writer.BeginArray().Number(c.value).EndArray();
    EXPECT_EQ(writer.text(), std::string("[") + c.json + "]");
  }
  // Any double reads back as itself: 20 000 bit patterns from a fixed
  // sequence (Knuth's 64-bit linear congruential step), so a failure repeats.
  std::uint64_t bits = 20;
  for (int i = 0; i < 20000; ++i) {
    bits = bits * 6364136223846793005U + 1442695040888963407U;
    double value = 0;
    static_assert(sizeof bits == sizeof value);
    std::memcpy(&value, &bits, sizeof value);
    if (!std::isfinite(value)) {
      continue;
    }
    const std::string text = JsonNumber(value);
    ASSERT_EQ(std::strtod(text.c_str(), nullptr), value) << text;
  }
}

TEST(JsonWriter, IntegersKeepTheirWholeRange) {
  JsonWriter writer;
  writer.BeginArray()
      .Int(std::numeric_limits<std::int64_t>::min())
      .Uint(std::numeric_limits<std::uint64_t>::max())
      .Int(0)
      .Bool(true)
      .Bool(false)
      .Null()
      .EndArray();
  EXPECT_EQ(writer.text(), "[-9223372036854775808,18446744073709551615,0,true,false,null]");
}

// Compact and pretty text of one document; the pretty layout is json-glib's
// (an empty object holds its level's indent, an empty array does not).
TEST(JsonWriter, CompactAndPrettyLayouts) {
  const auto write = [](JsonWriter& w) {
    w.BeginObject().Key("a").BeginArray();
    w.BeginObject().EndObject();
    w.BeginObject().Member("b", 1).EndObject();
    w.BeginArray().EndArray();
    w.BeginArray().Int(1).BeginArray().Int(2).EndArray().EndArray();
    w.EndArray();
    w.Key("c").BeginObject().Key("d").BeginObject().EndObject().EndObject();
    w.Key("e").Null().Member("f", true).Member("g", "text").Member("h", 1.5);
    w.Key("i").Raw(R"({"j":[1]})");
    w.EndObject();
  };
  JsonWriter compact;
  write(compact);
  EXPECT_EQ(compact.text(),
            R"({"a":[{},{"b":1},[],[1,[2]]],"c":{"d":{}},"e":null,"f":true,"g":"text",)"
            R"("h":1.5,"i":{"j":[1]}})");
  JsonWriter pretty(true);
  write(pretty);
  EXPECT_EQ(pretty.text(),
            "{\n"
            "  \"a\" : [\n"
            "    {    },\n"
            "    {\n"
            "      \"b\" : 1\n"
            "    },\n"
            "    [],\n"
            "    [\n"
            "      1,\n"
            "      [\n"
            "        2\n"
            "      ]\n"
            "    ]\n"
            "  ],\n"
            "  \"c\" : {\n"
            "    \"d\" : {    }\n"
            "  },\n"
            "  \"e\" : null,\n"
            "  \"f\" : true,\n"
            "  \"g\" : \"text\",\n"
            "  \"h\" : 1.5,\n"
            "  \"i\" : {\"j\":[1]}\n"
            "}");
  JsonWriter empty(true);
  empty.BeginObject().EndObject();
  EXPECT_EQ(empty.text(), "{}");
  for (const JsonWriter* w : {&compact, &pretty}) {
    JsonParser* parser = json_parser_new();
    EXPECT_TRUE(json_parser_load_from_data(parser, w->text().c_str(), -1, nullptr)) << w->text();
    g_object_unref(parser);
  }
}

}  // namespace
}  // namespace dravik::common
