// What a write to a point sends, and every reason it is refused before
// anything goes to the device.
#include "dravikd/write_plan.h"

#include <gtest/gtest.h>

#include <set>

#include "tests/support/fake_host.h"

namespace dravik::daemon {
namespace {

using common::RegType;
using common::RequestedValue;
using dravik::testing::Bytes;

// Sets the fields that the tests' points have in common and leaves file, record, instrument and
// function at their PointSpec defaults, so a test adds just what its kind needs. The default
// address 16 is the one that shows in "x64 16+2".
PointSpec Point(PointKind kind, RegType type, std::uint32_t address = 16) {
  PointSpec point;
  point.name = "setpoint";
  point.kind = kind;
  point.address = address;
  point.layout.type = type;
  return point;
}

// No limits and no interval are set here, so a test that wants such a refusal adds that one
// setting to an otherwise accepted write. Of the calls described below, the x64 one alone shows
// the extra.
PointWriteSpec Writable() {
  PointWriteSpec write;
  write.enabled = true;
  write.extra = 0x0102;
  return write;
}

// The ask keeps the addresses of point and write, not copies, so both must outlive it; a temporary
// passed here would leave it dangling. The clock is fixed at 100.0, and last_write is left for the
// tests of the interval to set.
WriteAsk Ask(const PointSpec& point, const PointWriteSpec& write, RequestedValue value) {
  WriteAsk ask;
  ask.writes_enabled = true;
  ask.point = &point;
  ask.write = &write;
  ask.value = std::move(value);
  ask.now = 100.0;
  return ask;
}

TEST(WritePlan, EachKindOfPointWritesItsOwnWay) {
  const PointWriteSpec write = Writable();
  PointSpec holding = Point(PointKind::kHolding, RegType::kF32);
  // The low word goes first: 1.5 as an f32 is 3F C0 00 00, so the registers become 00 00 3F C0. In
  // the usual order the swap would go untested.
  holding.layout.words = common::WordOrder::kLittle;
  PointSpec file = Point(PointKind::kFile, RegType::kU32);
  // The sub-address reg stays at its default, so the write starts where record 7 starts. 65537 is
  // 0x00010001, two registers, hence "7+2".
  file.file = 3;
  file.record = 7;
  file.record_length = 4;
  PointSpec rtu_one = Point(PointKind::kRtu, RegType::kS16, 40);
  rtu_one.instrument = 5;
  // The two instrument points differ in width so that both functions are seen: one register goes
  // out with x06, two with x10. 70000 is 0x00011170, which gives 00 01 11 70.
  PointSpec rtu_two = Point(PointKind::kRtu, RegType::kU32, 40);
  rtu_two.instrument = 5;
  const struct {  // NOLINT(clang-analyzer-optin.performance.Padding): a table, read in order
    const PointSpec* point;
    RequestedValue value;
    const char* call;
    const char* registers;
  } cases[] = {
      {&holding, RequestedValue::Real(1.5), "x64 16+2 extra 0x0102", "00 00 3F C0"},
      {&file, RequestedValue::Integer(65537), "x15 file 3 record 7+2", "00 01 00 01"},
      {&rtu_one, RequestedValue::Integer(-2), "rtu 5 x06 40+1", "FF FE"},
      {&rtu_two, RequestedValue::Integer(70000), "rtu 5 x10 40+2", "00 01 11 70"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    const WritePlan plan = PlanWrite(Ask(*c.point, write, c.value));
    ASSERT_FALSE(plan.refusal) << plan.reason;
    EXPECT_EQ(plan.call.Describe(), c.call);
    EXPECT_EQ(plan.call.registers, Bytes(c.registers));
    // An instrument's call carries the payload a second time in its rtu part, and the two copies
    // must agree. The address there is the instrument's 5, not the register address 40.
    if (c.point->kind == PointKind::kRtu) {
      EXPECT_EQ(plan.call.rtu.data, plan.call.registers);
      EXPECT_EQ(plan.call.rtu.address, 5);
    }
  }
}

TEST(WritePlan, RefusalsNameTheirReasonBeforeAnythingIsSent) {
  const PointSpec holding = Point(PointKind::kHolding, RegType::kU16);
  const PointSpec input = Point(PointKind::kInput, RegType::kU16);
  PointSpec rtu_input = Point(PointKind::kRtu, RegType::kU16);
  // Function 4 reads input registers, which Modbus gives no way to write, so the kind alone does
  // not make an rtu point writable.
  rtu_input.function = 4;
  PointSpec mid_record = Point(PointKind::kFile, RegType::kU16);
  mid_record.file = 1;
  // Starting one register into the record is what gets this point refused; the file point of the
  // test above, with reg untouched, is accepted.
  mid_record.reg = 1;
  const PointWriteSpec write = Writable();
  // The asked 51 fits a u16 easily, so the refusal can come from the limit of 50 and not from the
  // type's range.
  PointWriteSpec limited = Writable();
  limited.limits.max = 50.0;
  PointWriteSpec paced = Writable();
  paced.min_interval_ms = 2000;
  const PointWriteSpec off;

  const struct {  // NOLINT(clang-analyzer-optin.performance.Padding): a table, read in order
    const char* name;
    WriteAsk ask;
    WriteStatus status;
  } cases[] = {
      {"writes off",
       [&] {
         WriteAsk a = Ask(holding, write, RequestedValue::Integer(1));
         a.writes_enabled = false;
         return a;
       }(),
       WriteStatus::kWritesOff},
      {"unknown point",
       [&] {
         WriteAsk a = Ask(holding, write, RequestedValue::Integer(1));
         a.point = nullptr;
         return a;
       }(),
       WriteStatus::kUnknownPoint},
      {"no write settings", Ask(holding, off, RequestedValue::Integer(1)),
       WriteStatus::kNotWritable},
      {"input registers", Ask(input, write, RequestedValue::Integer(1)), WriteStatus::kNotWritable},
      {"an instrument's input registers", Ask(rtu_input, write, RequestedValue::Integer(1)),
       WriteStatus::kNotWritable},
      {"inside a record", Ask(mid_record, write, RequestedValue::Integer(1)),
       WriteStatus::kNotWritable},
      {"wrong type", Ask(holding, write, RequestedValue::String("1")), WriteStatus::kWrongType},
      {"not whole", Ask(holding, write, RequestedValue::Real(1.5)), WriteStatus::kNotWhole},
      {"out of range", Ask(holding, write, RequestedValue::Integer(70000)),
       WriteStatus::kOutOfRange},
      {"above max", Ask(holding, limited, RequestedValue::Integer(51)), WriteStatus::kOutOfLimits},
      {"too soon",
       [&] {
         WriteAsk a = Ask(holding, paced, RequestedValue::Integer(1));
         // With now at 100.0 this is 1.5 s ago, less than the 2 s interval.
         a.last_write = 98.5;
         return a;
       }(),
       WriteStatus::kTooSoon},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const WritePlan plan = PlanWrite(c.ask);
    ASSERT_TRUE(plan.refusal.has_value());
    EXPECT_EQ(*plan.refusal, c.status) << plan.reason;
    EXPECT_FALSE(plan.reason.empty());
    // A refused plan must hold no registers, so a caller has no half-built payload to send.
    EXPECT_TRUE(plan.call.registers.empty());
  }
}

TEST(WritePlan, TheIntervalCountsFromTheLastAcceptedWrite) {
  const PointSpec holding = Point(PointKind::kHolding, RegType::kU16);
  PointWriteSpec paced = Writable();
  paced.min_interval_ms = 2000;
  // The bound is inclusive: 98.0 is exactly 2 s before 100.0 and is accepted, while 98.001 leaves
  // 1.999 s and is refused. No earlier write means nothing to wait for.
  const struct {
    std::optional<double> last;
    bool accepted;
  } cases[] = {{std::nullopt, true}, {97.0, true}, {98.0, true}, {98.001, false}, {100.0, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.last ? std::to_string(*c.last) : "never");
    WriteAsk ask = Ask(holding, paced, RequestedValue::Integer(7));
    ask.last_write = c.last;
    EXPECT_EQ(!PlanWrite(ask).refusal.has_value(), c.accepted);
  }
}

TEST(WritePlan, EveryStatusHasItsOwnName) {
  std::set<std::string> names;
  // Walking the enum by number needs its values to be consecutive, with kOk first and kStopping
  // last; a status added after kStopping would not be reached.
  for (int s = static_cast<int>(WriteStatus::kOk); s <= static_cast<int>(WriteStatus::kStopping);
       ++s) {
    const std::string name = WriteStatusName(static_cast<WriteStatus>(s));
    EXPECT_NE(name, "failed");
    // insert reports false in second when the name is already in the set, which catches two
    // statuses sharing one.
    EXPECT_TRUE(names.insert(name).second) << name;
  }
}

}  // namespace
}  // namespace dravik::daemon
