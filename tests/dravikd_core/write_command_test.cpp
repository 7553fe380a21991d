// Write commands as MQTT and HTTP bring them: the value asked for, its id and
// time, and every payload that is not a command.
#include "dravikd/write_command.h"

#include <gtest/gtest.h>

namespace dravik::daemon {
namespace {

using common::RegType;
using Kind = common::RequestedValue::Kind;

// Sets only the type and leaves the rest of the layout at its defaults, so the cases below differ
// in payload and register type alone.
common::ValueLayout Layout(RegType type) {
  common::ValueLayout layout;
  layout.type = type;
  return layout;
}

// The kind comes from how the value is written and, for bare text, from the register type too. A
// point or an exponent makes a real, so "1e3" is real even for kU16. For kBits, "5" is an integer
// but the sixteen binary digits are a string. A quoted "12" in JSON stays a string, while a
// numeric id of 12 comes back as text.
TEST(WriteCommand, PayloadsGiveTheValueAskedFor) {
  const struct {  // NOLINT(clang-analyzer-optin.performance.Padding): a table, read in order
    const char* payload;
    RegType type;
    Kind kind;
    const char* id;
  } cases[] = {
      {"21", RegType::kU16, Kind::kInteger, ""},
      {"-3", RegType::kS16, Kind::kInteger, ""},
      {"21.5", RegType::kF32, Kind::kReal, ""},
      {"1e3", RegType::kU16, Kind::kReal, ""},
      {"SN-42", RegType::kString, Kind::kString, ""},
      {"0000000000000101", RegType::kBits, Kind::kString, ""},
      {"5", RegType::kBits, Kind::kInteger, ""},
      {R"({"value": 21.5, "id": "a1"})", RegType::kF32, Kind::kReal, "a1"},
      {R"({"value": 7, "id": 12})", RegType::kU16, Kind::kInteger, "12"},
      {R"({"value": "12"})", RegType::kU16, Kind::kString, ""},
      {R"({"value": true, "time": 1767410000})", RegType::kU16, Kind::kBool, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    WriteCommand command;
    std::string error;
    ASSERT_TRUE(ParseMqttCommand(c.payload, Layout(c.type), &command, &error)) << error;
    EXPECT_EQ(command.value.kind, c.kind);
    EXPECT_EQ(command.id, c.id);
  }
  // One command is reused from here on: the last parse has to clear the time that the first one
  // left in it.
  WriteCommand command;
  std::string error;
  ASSERT_TRUE(ParseJsonCommand(R"({"time": 1767410000.25, "value": -2})", &command, &error));
  EXPECT_EQ(command.value.integer, -2);
  ASSERT_TRUE(command.issued_s.has_value());
  EXPECT_DOUBLE_EQ(*command.issued_s, 1767410000.25);
  ASSERT_TRUE(ParseMqttCommand("21.5", Layout(RegType::kF32), &command, &error));
  EXPECT_DOUBLE_EQ(command.value.real, 21.5);
  EXPECT_FALSE(command.issued_s.has_value());
}

// Bare numbers allow no leading space, plus sign, hex or trailing text, and 1e999 is beyond what a
// double holds. An object needs one value that is neither null nor an array, and an unknown or
// repeated key refuses it whole.
TEST(WriteCommand, WhatIsNotACommandIsRefusedWithAReason) {
  const struct {
    const char* payload;
    RegType type;
  } cases[] = {
      {"", RegType::kU16},
      {"abc", RegType::kU16},
      {"12abc", RegType::kU16},
      {" 12", RegType::kU16},
      {"+12", RegType::kU16},
      {"nan", RegType::kF32},
      {"inf", RegType::kF32},
      {"0x10", RegType::kU16},
      {"1e999", RegType::kF64},
      {R"({"id": "a1"})", RegType::kU16},
      {R"({"value": [1]})", RegType::kU16},
      {R"({"value": null})", RegType::kU16},
      {R"({"value": 1, "id": {}})", RegType::kU16},
      {R"({"value": 1, "time": "now"})", RegType::kU16},
      {R"({"value": 1, "unit": "C"})", RegType::kU16},
      {R"({"value": 1, "value": 2})", RegType::kU16},
      {R"({"value": 1)", RegType::kU16},
      {"[1]", RegType::kU16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    WriteCommand command;
    std::string error;
    EXPECT_FALSE(ParseMqttCommand(c.payload, Layout(c.type), &command, &error));
    EXPECT_FALSE(error.empty());
  }
  WriteCommand command;
  std::string error;
  // A bare number is a command to ParseMqttCommand only; ParseJsonCommand wants an object.
  EXPECT_FALSE(ParseJsonCommand("12", &command, &error));
  EXPECT_FALSE(ParseMqttCommand(std::string(kWriteCommandMaxBytes + 1, '1'), Layout(RegType::kU16),
                                &command, &error));
  // The explicit length keeps the NUL in the string. Without it the text would end at "1", which
  // is a valid command.
  EXPECT_FALSE(ParseMqttCommand(std::string("1\0", 2), Layout(RegType::kU16), &command, &error));
}

}  // namespace
}  // namespace dravik::daemon
