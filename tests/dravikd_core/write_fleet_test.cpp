// The fleet file's write settings: the "writes" section and a point's
// "write", their bounds, and the command and result topics kept apart from
// every other topic dravikd uses.
#include <gtest/gtest.h>

#include <string>

#include "dravikd/fleet_file.h"

namespace dravik::daemon {
namespace {

std::string FleetText(const std::string& mqtt, const std::string& write) {
  return R"({"writes": {"enabled": true}, "outputs": {"mqtt": {)" + mqtt +
         R"(}}, "devices": [{"name": "m1", "tcp": "127.0.0.1:1502", "points": [
           {"name": "sp", "address": 0, "write": )" +
         write + R"(}, {"name": "pv", "address": 1}]}]})";
}

TEST(WriteFleet, SettingsAreReadWithTheirDefaults) {
  Fleet fleet;
  std::string error;
  ASSERT_TRUE(ParseFleet(FleetText("", R"({"min": -5, "extra": 258, "confirm": true})"),
                         "fleet.json", &fleet, &error))
      << error;
  EXPECT_TRUE(fleet.writes.enabled);
  EXPECT_EQ(fleet.writes.queue_length, 8);
  EXPECT_EQ(fleet.writes.max_age_ms, 10000);
  const PointSpec& sp = fleet.devices.at(0).points.at(0);
  EXPECT_TRUE(sp.write.enabled);
  EXPECT_EQ(sp.write.limits.min, -5.0);
  EXPECT_FALSE(sp.write.limits.max.has_value());
  EXPECT_EQ(sp.write.extra, 258);
  EXPECT_TRUE(sp.write.confirm);
  EXPECT_FALSE(fleet.devices.at(0).points.at(1).write.enabled);
}

TEST(WriteFleet, EveryTopicIsOneThings) {
  const struct {
    const char* mqtt;
    const char* write;
    const char* error;  // "" when the fleet is fine
  } cases[] = {
      {"", "{}", ""},
      // A device's status topic on a command or a result topic.
      {R"("status_topic": "dravik/{device}/sp/set")", "{}",
       R"(the command topic of point "sp" of device "m1" and the status topic of device )"
       R"("m1" both publish on "dravik/m1/sp/set")"},
      {R"("status_topic": "dravik/{device}/sp/set/result")", "{}",
       R"(the result topic of point "sp" of device "m1" and the status topic)"},
      {R"("daemon_topic": "dravik/m1/sp/set")", "{}",
       R"(the command topic of point "sp" of device "m1" and dravikd's daemon_topic)"},
      // Only a writable point has them.
      {R"("status_topic": "dravik/{device}/sp/set")", R"({"enabled": false})", ""},
      // A value topic on a status topic, as before writes.
      {R"("status_topic": "dravik/{device}/pv")", "{}",
       R"(point "pv" of device "m1" and the status topic of device "m1")"},
  };
  for (const auto& c : cases) {
    Fleet fleet;
    std::string error;
    const bool ok = ParseFleet(FleetText(c.mqtt, c.write), "fleet.json", &fleet, &error);
    if (std::string(c.error).empty()) {
      EXPECT_TRUE(ok) << c.mqtt << ": " << error;
    } else {
      EXPECT_FALSE(ok) << c.mqtt;
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
  }
}

TEST(WriteFleet, BoundsAreChecked) {
  for (const char* write : {R"({"min": 5, "max": 4})", R"({"extra": 65536})",
                            R"({"min_interval_ms": -1})", R"({"confirm": 1})", R"({"limit": 3})"}) {
    Fleet fleet;
    std::string error;
    EXPECT_FALSE(ParseFleet(FleetText("", write), "fleet.json", &fleet, &error)) << write;
    EXPECT_NE(error.find("points[0].write"), std::string::npos) << error;
  }
}

}  // namespace
}  // namespace dravik::daemon
