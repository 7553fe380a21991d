// The write desk: what is refused at once (and counted under its status),
// what joins the device's queue, the queue's limit and its counter, the
// rate limit that only accepted writes start, and a closed desk.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "dravikd/fleet_file.h"
#include "dravikd/write_desk.h"

namespace dravik::daemon {
namespace {

// Each point leads to its own refusals: sp has limits, slow an interval of 60 s that a test won't
// outlast, and ro no write section. A queue length of 2 makes the third waiting write the first
// one refused.
constexpr const char* kFleet = R"({
    "writes": {"enabled": true, "queue_length": 2},
    "devices": [{"name": "m1", "tcp": "127.0.0.1:1502", "points": [
      {"name": "sp", "address": 0, "write": {"min": 0, "max": 100}},
      {"name": "slow", "address": 1, "write": {"min_interval_ms": 60000}},
      {"name": "ro", "address": 2}]}]})";

// A desk with the single device m1. The test holds the same record as the desk, so it can read the
// queue and the counters directly and play the line's part by taking writes out.
struct Desk {
  Fleet fleet;
  std::shared_ptr<DeviceRecord> record;
  WriteDesk desk{nullptr};
  std::vector<WriteOutcome> answers;

  explicit Desk(bool enabled = true) {
    std::string error;
    EXPECT_TRUE(ParseFleet(kFleet, "fleet.json", &fleet, &error)) << error;
    // Overrides the parsed setting before SetDevices is handed fleet.writes below.
    fleet.writes.enabled = enabled;
    DeviceSnapshot s;
    s.name = "m1";
    // Healthy from the start, so that a refusal comes from the write itself; the back-off test
    // changes this later.
    s.health = DeviceHealth::kOk;
    record = std::make_shared<DeviceRecord>(s, 4, 4);
    desk.SetDevices(
        {WriteDesk::Device{std::make_shared<const DeviceSpec>(fleet.devices.at(0)), record}},
        fleet.writes);
  }
  ~Desk() {
    // Empties the queue while the members still exist. The callbacks given to Submit append to
    // answers, which is declared last and so destroyed first.
    while (record->writes()->Take()) {  // what a line would carry out
    }
  }
  // The callbacks capture this, so a copy's queued writes would still answer to the original.
  Desk(const Desk&) = delete;
  Desk& operator=(const Desk&) = delete;
  // The status a write ends with at once, or "queued".
  std::string Ask(const std::string& point, common::RequestedValue value,
                  const std::string& device = "m1") {
    // A refusal calls back before Submit returns, while a queued write leaves answers as it was.
    // Comparing sizes keeps an earlier answer from being taken for this one.
    const std::size_t before = answers.size();
    WriteCommand command;
    command.value = std::move(value);
    desk.Submit(device, point, command, "test",
                [this](const WriteOutcome& o) { answers.push_back(o); });
    return answers.size() > before ? WriteStatusName(answers.back().status) : "queued";
  }
  std::uint64_t Counted(const std::string& point, const std::string& status) const {
    // Works on a copy of the counters, where a pair that was never counted has no entry and reads
    // as 0.
    const auto counters = record->Copy(SnapshotOptions{false, false, false, {}}).counters;
    const auto found = counters.writes_by_point_status.find({point, status});
    return found == counters.writes_by_point_status.end() ? 0 : found->second;
  }
};

using common::RequestedValue;

// The cases share one desk, and each point and status pair occurs once, so each count must be
// exactly 1. For sp, 101 is just over its max of 100, and the string "1" is not converted to a
// number. A name that is not in the fleet is still counted, under the name asked for.
TEST(WriteDesk, RefusalsEndAtOnceAndAreCountedUnderTheirStatus) {
  Desk d;
  const struct {
    const char* point;
    RequestedValue value;
    const char* status;
  } cases[] = {
      {"sp", RequestedValue::Integer(101), "outside limits"},
      {"sp", RequestedValue::Real(1.5), "not whole"},
      {"sp", RequestedValue::String("1"), "wrong type"},
      {"ro", RequestedValue::Integer(1), "not writable"},
      {"nosuch", RequestedValue::Integer(1), "unknown point"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(d.Ask(c.point, c.value), c.status) << c.point;
    EXPECT_EQ(d.Counted(c.point, c.status), 1U) << c.point;
  }
  EXPECT_EQ(d.Ask("sp", RequestedValue::Integer(1), "m9"), "unknown point");
  EXPECT_TRUE(d.record->writes()->Empty()) << "a refusal was queued";
  EXPECT_EQ(d.Ask("sp", RequestedValue::Integer(1)), "queued") << "the next write after them";
}

// The same write is queued when writes are enabled, so the switch alone decides here.
TEST(WriteDesk, WritesOffRefusesEveryWrite) {
  Desk d(false);
  EXPECT_EQ(d.Ask("sp", RequestedValue::Integer(1)), "writes off");
  EXPECT_TRUE(d.record->writes()->Empty());
}

TEST(WriteDesk, TheQueueHoldsItsLimitAndCountsWhatItRefuses) {
  Desk d;
  EXPECT_EQ(d.Ask("sp", RequestedValue::Integer(1)), "queued");
  EXPECT_EQ(d.Ask("sp", RequestedValue::Integer(2)), "queued");
  EXPECT_EQ(d.Ask("sp", RequestedValue::Integer(3)), "queue full");
  // A full queue is counted twice: by the queue itself and in the record under the point and
  // status.
  EXPECT_EQ(d.record->writes()->refused_full(), 1U);
  EXPECT_EQ(d.Counted("sp", "queue full"), 1U);
  // In order, each with what it sends.
  const auto first = d.record->writes()->Take();
  ASSERT_TRUE(first.has_value());
  // The first write in comes out first: 1 is sent as the bytes 00 01, high byte first.
  EXPECT_EQ(first->call.registers, (std::vector<std::uint8_t>{0x00, 0x01}));
  EXPECT_EQ(d.Ask("sp", RequestedValue::Integer(4)), "queued") << "room again after a take";
}

// No min or max is set for slow, so 70000 is refused because it does not fit a 16-bit register.
// That leaves the interval unstarted: 1 is accepted right after it, and only then is 2 too soon.
// The write to sp is the second in the queue and just fits.
TEST(WriteDesk, OnlyAnAcceptedWriteStartsTheRateLimit) {
  Desk d;
  EXPECT_EQ(d.Ask("slow", RequestedValue::Integer(70000)), "out of range");
  EXPECT_EQ(d.Ask("slow", RequestedValue::Integer(1)), "queued") << "a refusal is no write";
  EXPECT_EQ(d.Ask("slow", RequestedValue::Integer(2)), "too soon");
  EXPECT_EQ(d.Ask("sp", RequestedValue::Integer(2)), "queued") << "another point's own limit";
}

// The health is read from the live record when the write is submitted, and the reason carries the
// device's last status name, so the asker learns why it is backing off.
TEST(WriteDesk, ADeviceBackingOffRefusesAtOnceWithItsStatus) {
  Desk d;
  d.record->Update([](DeviceLive& live) {
    live.device.health = DeviceHealth::kBackoff;
    live.device.last_status_name = "receive timeout";
  });
  EXPECT_EQ(d.Ask("sp", RequestedValue::Integer(1)), "backing off");
  EXPECT_NE(d.answers.back().reason.find("receive timeout"), std::string::npos);
  EXPECT_TRUE(d.record->writes()->Empty());
}

// The device is still set and healthy and the value is within limits, so only Close can cause the
// refusal.
TEST(WriteDesk, AClosedDeskRefusesAsStopping) {
  Desk d;
  d.desk.Close();
  EXPECT_EQ(d.Ask("sp", RequestedValue::Integer(1)), "stopping");
  EXPECT_TRUE(d.record->writes()->Empty());
}

}  // namespace
}  // namespace dravik::daemon
