// The request planner against fixture cases: each file in plans/ holds a
// device as the fleet file gives it ("device": its points and max_gap) and
// the requests planned for it, each as the plan prints it followed by its
// points and their offsets ("x03 0+4: a@0 b@2").
#include <gtest/gtest.h>
#include <json-glib/json-glib.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/json_input.h"
#include "dravikd/fleet_file.h"
#include "dravikd/plan.h"

namespace dravik::daemon {
namespace {

struct PlanCase {
  std::string file;
  std::string about;
  std::string fleet;  // the fleet file around the case's device
  std::vector<std::string> requests;
};

std::string ToText(JsonNode* node) {
  gchar* text = json_to_string(node, FALSE);
  std::string out = text;
  g_free(text);
  return out;
}

PlanCase ReadCase(const std::filesystem::path& path) {
  PlanCase c;
  c.file = path.filename().string();
  std::string error;
  const common::JsonNodePtr root = common::LoadJsonFile(path.string(), c.file, &error);
  if (!root || !JSON_NODE_HOLDS_OBJECT(root.get())) {
    ADD_FAILURE() << c.file << ": " << error;
    return c;
  }
  JsonObject* object = json_node_get_object(root.get());
  c.about = json_object_get_string_member_with_default(object, "about", "");
  JsonNode* device = json_object_get_member(object, "device");
  JsonArray* requests = json_object_get_array_member(object, "requests");
  if (device == nullptr || !JSON_NODE_HOLDS_OBJECT(device) || requests == nullptr) {
    ADD_FAILURE() << c.file << R"(: needs "device" (an object) and "requests" (an array))";
    return c;
  }
  JsonObject* d = json_node_get_object(device);
  json_object_set_string_member(d, "name", "d");
  json_object_set_string_member(d, "tcp", "127.0.0.1:1502");
  c.fleet = R"({"devices": [)" + ToText(device) + "]}";
  for (guint i = 0; i < json_array_get_length(requests); ++i) {
    c.requests.emplace_back(json_array_get_string_element(requests, i));
  }
  return c;
}

std::vector<PlanCase> Cases() {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(DRAVIKD_PLAN_CASES_DIR)) {
    if (entry.path().extension() == ".json") {
      files.push_back(entry.path());
    }
  }
  std::sort(files.begin(), files.end());
  std::vector<PlanCase> cases;
  cases.reserve(files.size());
  for (const auto& f : files) {
    cases.push_back(ReadCase(f));
  }
  return cases;
}

// "x03 0+4: a@0 b@2"
std::string Show(const RequestSpec& r, const std::vector<PointSpec>& points) {
  std::string out = r.Describe() + ":";
  for (std::size_t i = 0; i < r.points.size(); ++i) {
    out += " " + points.at(r.points[i]).name + "@" + std::to_string(r.offsets.at(i));
  }
  return out;
}

TEST(Plan, EveryFixtureCasePlansItsRequests) {
  const std::vector<PlanCase> cases = Cases();
  ASSERT_GE(cases.size(), 10U) << "the cases in " << DRAVIKD_PLAN_CASES_DIR;
  for (const PlanCase& c : cases) {
    SCOPED_TRACE(c.file + ": " + c.about);
    Fleet fleet;
    std::string error;
    ASSERT_TRUE(ParseFleet(c.fleet, c.file, &fleet, &error)) << error;
    ASSERT_EQ(fleet.devices.size(), 1U);
    const DeviceSpec& d = fleet.devices.front();
    const std::vector<RequestSpec> planned =
        PlanRequests(d.points, static_cast<std::uint32_t>(d.max_gap));
    std::vector<std::string> got;
    got.reserve(planned.size());
    for (const RequestSpec& r : planned) {
      got.push_back(Show(r, d.points));
    }
    EXPECT_EQ(got, c.requests);
    // The fleet file plans with the same function.
    EXPECT_EQ(d.requests, planned);
    // Every point is read by exactly one request, within it.
    std::vector<int> reads(d.points.size(), 0);
    for (const RequestSpec& r : planned) {
      ASSERT_EQ(r.points.size(), r.offsets.size());
      for (std::size_t i = 0; i < r.points.size(); ++i) {
        ++reads.at(r.points[i]);
        const PointSpec& p = d.points[r.points[i]];
        EXPECT_LE(r.offsets[i] + p.layout.RegisterCount(), r.Registers())
            << p.name << " in " << r.Describe();
      }
      EXPECT_LE(r.Registers(), kMaxRequestRegisters) << r.Describe();
    }
    EXPECT_EQ(std::count(reads.begin(), reads.end(), 1), static_cast<long>(reads.size()));
  }
}

// A pure function: the same points give the same plan, and a plan does
// not depend on what was planned before.
TEST(Plan, TheSamePointsGiveTheSamePlan) {
  const std::vector<PlanCase> cases = Cases();
  ASSERT_FALSE(cases.empty());
  Fleet fleet;
  std::string error;
  ASSERT_TRUE(ParseFleet(cases.front().fleet, cases.front().file, &fleet, &error)) << error;
  const DeviceSpec& d = fleet.devices.front();
  const auto first = PlanRequests(d.points, 0);
  EXPECT_EQ(PlanRequests(d.points, 0), first);
  EXPECT_TRUE(PlanRequests({}, 0).empty());
}

}  // namespace
}  // namespace dravik::daemon
