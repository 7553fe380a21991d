// What the outputs write that a consumer interprets: CSV fields a
// spreadsheet opens, and the MQTT topics a fleet claims.
#include <gtest/gtest.h>

#include <string>

#include "dravikd/fleet_file.h"
#include "dravikd/output.h"
#include "dravikd/topics.h"

namespace dravik::daemon {
namespace {

TEST(CsvField, FormulaTextIsQuotedAndNumbersStayNumbers) {
  const struct {
    const char* text;
    const char* field;
  } cases[] = {
      {"==cmd|", "'==cmd|"},
      {"=1+2", "'=1+2"},
      {"+cmd", "'+cmd"},
      {"-cmd", "'-cmd"},
      {"@SUM(A1)", "'@SUM(A1)"},
      {"\tx", "'\tx"},
      {"\rx", "\"'\rx\""},          // quoted too: a carriage return
      {"=a,b", R"("'=a,b")"},       // and a comma
      {R"(="x")", R"("'=""x""")"},  // and a quote, doubled
      {"-5", "-5"},                 // a negative number is a number
      {"+5", "+5"},
      {"-1.5e3", "-1.5e3"},
      {"-inf", "-inf"},
      {"-5x", "'-5x"},  // not a number as a whole
      {"-1+2", "'-1+2"},
      {"-", "'-"},
      {"a=b", "a=b"},  // only the first character counts
      {"", ""},
      {"V", "V"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CsvField(c.text), c.field) << c.text;
  }
}

bool Check(const std::string& mqtt, const std::string& devices, std::string* error) {
  const std::string text =
      R"({"outputs": {"mqtt": )" + mqtt + R"(}, "devices": [)" + devices + "]}";
  Fleet fleet;
  return ParseFleet(text, "f.json", &fleet, error);
}

std::string Dev(const std::string& name, const std::string& point) {
  return R"({"name": ")" + name + R"(", "tcp": "127.0.0.1:1", "points": [{"name": ")" + point +
         R"(", "address": 0}]})";
}

TEST(TopicCheck, EveryCollisionIsRefusedNamingBoth) {
  const struct {
    std::string mqtt, devices, error;  // "" when the fleet is fine
  } cases[] = {
      {"{}", Dev("m", "x") + "," + Dev("k", "x"), ""},
      {"{}", Dev("m", "status"),
       R"(point "status" of device "m" and the status topic of device "m" both publish on "dravik/m/status")"},
      {R"({"topic": "p/{point}"})", Dev("m", "x") + "," + Dev("k", "x"),
       R"(point "x" of device "k" and point "x" of device "m" both publish on "p/x")"},
      {R"({"topic": "p/{point}"})", Dev("m", "x") + "," + Dev("k", "y"), ""},
      {R"({"daemon_topic": "dravik/m/x"})", Dev("m", "x"),
       R"(point "x" of device "m" and dravikd's daemon_topic both publish on "dravik/m/x")"},
      {R"({"status_topic": "s"})", Dev("m", "x") + "," + Dev("k", "x"),
       R"(the status topic of device "k" and the status topic of device "m" both publish on "s")"},
      {R"({"status_topic": "dravik/dravikd/status"})", Dev("m", "x"),
       R"(the status topic of device "m" and dravikd's daemon_topic both publish)"},
      {R"({"topic": "{line}/{point}"})", Dev("m", "x") + "," + Dev("k", "x"),
       R"(point "x" of device "k" and point "x" of device "m" both publish on "127.0.0.1:1/x")"},
  };
  for (const auto& c : cases) {
    std::string error;
    const bool ok = Check(c.mqtt, c.devices, &error);
    EXPECT_EQ(ok, c.error.empty()) << c.mqtt << " " << error;
    if (!c.error.empty()) {
      EXPECT_NE(error.find("f.json: outputs.mqtt: " + c.error), std::string::npos) << error;
    }
  }
  // Without MQTT no topic is published, so none collides.
  std::string error;
  Fleet fleet;
  EXPECT_TRUE(ParseFleet(R"({"devices": [)" + Dev("m", "status") + "]}", "f.json", &fleet, &error))
      << error;
}

}  // namespace
}  // namespace dravik::daemon
