// A device's identity for a reload: each field of a device, of a point and
// of a point's layout, changed alone, makes it another device. The bindings
// below name every field, so a field added to DeviceSpec, PointSpec or
// ValueLayout does not compile here until it has its case.
#include <gtest/gtest.h>

#include <string>
#include <tuple>

#include "dravikd/fleet.h"
#include "dravikd/fleet_file.h"

namespace dravik::daemon {
namespace {

// A device with a point of every kind, every field set.
constexpr const char* kFleetText = R"({
    "lines": [{"name": "gw", "tcp": "127.0.0.1:1502"}],
    "devices": [{"name": "m1", "line": "gw", "interval_ms": 1000, "phase_ms": 100,
                 "timeout_ms": 300, "connect_timeout_ms": 400, "deadline_ms": 900,
                 "attempts": 2, "retries": 1, "max_gap": 2, "protocol": 4,
                 "transit": {"bandwidth": 9600, "data_bits": 8, "parity": 0},
                 "points": [
                   {"name": "t", "address": 10, "type": "f32", "unit": "C", "scale": 0.5,
                    "offset": 1, "word_order": "little", "byte_order": "little",
                    "write": {"min": 5, "max": 80, "extra": 258, "confirm": true,
                              "min_interval_ms": 500}},
                   {"name": "s", "kind": "input", "address": 20, "type": "string", "length": 4},
                   {"name": "b", "address": 30, "type": "bits", "bit": 3},
                   {"name": "f", "kind": "file", "file": 1, "record": 2, "register": 1,
                    "record_length": 3},
                   {"name": "r", "kind": "rtu", "instrument": 7, "function": 4, "address": 5}]}]})";

// The check is an EXPECT because an ASSERT cannot be used in a function that returns a value. So a
// text that does not parse fails the test but does not stop it, and a parse that yields no device
// gives the caller a default DeviceSpec with no points. Only the first device of the text is
// returned.
DeviceSpec Read(const std::string& text) {
  Fleet fleet;
  std::string error;
  EXPECT_TRUE(ParseFleet(text, "fleet.json", &fleet, &error)) << error;
  return fleet.devices.empty() ? DeviceSpec{} : fleet.devices.front();
}

DeviceSpec Base() { return Read(kFleetText); }

// One change to one field. T is the struct the change is applied to, and the field's name is there
// for the failure message. The change is a plain function pointer, so the lambdas in the tables
// can capture nothing.
template <typename T>
struct FieldCase {
  const char* field;
  void (*change)(T&);
};

// One case per field of DeviceSpec, in its order. The binding fails to
// compile when DeviceSpec gains a field: give the field its case.
[[maybe_unused]] void EveryDeviceFieldHasACase(const DeviceSpec& d) {
  // A structured binding must name exactly as many members as the struct has; compiling it is the
  // whole check and nothing calls this function. It does not look at the table below: the test
  // compares the table's size with the identity's.
  [[maybe_unused]] const auto& [name, line, protocol, attempts, interval_ms, timeout_ms,
                                connect_timeout_ms, deadline_ms, phase_ms, phase_auto, retries,
                                max_gap, transit, points, requests] = d;
}
// The changes are made on a parsed spec and do not pass through the parser again. Both pop_back
// calls need a list that is not empty. Dropping the last point leaves the requests as they were
// parsed, so the difference has to be found in the points themselves.
const FieldCase<DeviceSpec> kDeviceCases[] = {
    {"name", [](DeviceSpec& d) { d.name += "x"; }},
    {"line", [](DeviceSpec& d) { d.line += "x"; }},
    {"protocol", [](DeviceSpec& d) { d.protocol = 5; }},
    {"attempts", [](DeviceSpec& d) { ++d.attempts; }},
    // phase_ms is explicit and stays below the interval
    {"interval_ms", [](DeviceSpec& d) { d.interval_ms += 1000; }},
    {"timeout_ms", [](DeviceSpec& d) { ++d.timeout_ms; }},
    {"connect_timeout_ms", [](DeviceSpec& d) { ++d.connect_timeout_ms; }},
    {"deadline_ms", [](DeviceSpec& d) { ++d.deadline_ms; }},
    {"phase_ms", [](DeviceSpec& d) { ++d.phase_ms; }},
    {"phase_auto", [](DeviceSpec& d) { d.phase_auto = !d.phase_auto; }},
    {"retries", [](DeviceSpec& d) { ++d.retries; }},
    {"max_gap", [](DeviceSpec& d) { ++d.max_gap; }},
    {"transit", [](DeviceSpec& d) { d.transit["parity"].assign(1, '2'); }},
    {"points", [](DeviceSpec& d) { d.points.pop_back(); }},
    {"requests", [](DeviceSpec& d) { d.requests.pop_back(); }},
};

// One case per field of PointSpec and of its ValueLayout, likewise.
[[maybe_unused]] void EveryPointFieldHasACase(const PointSpec& p) {
  // The layout and the write settings are structs of their own, so they are opened in turn below:
  // 10 plain fields, 7 of the layout and 6 of the write settings (its limits count as min and max)
  // make the 23 cases of the table.
  [[maybe_unused]] const auto& [name, unit, kind, address, file, record, reg, record_length,
                                instrument, function, layout, write] = p;
  [[maybe_unused]] const auto& [type, words, bytes, length, bit, scale, offset] = layout;
  [[maybe_unused]] const auto& [enabled, limits, extra, confirm, min_interval_ms] = write;
  [[maybe_unused]] const auto& [min, max] = limits;
}
// Each case is applied to every point of the device, whatever its kind, so a change must give a
// new value from any value the points hold. That is why many cases flip or step a field rather
// than set a constant.
const FieldCase<PointSpec> kPointCases[] = {
    {"name", [](PointSpec& p) { p.name += "x"; }},
    {"unit", [](PointSpec& p) { p.unit += "x"; }},
    {"kind",
     [](PointSpec& p) {
       // An input point becomes a holding one and any other kind becomes input, so file and rtu
       // points change too.
       p.kind = p.kind == PointKind::kInput ? PointKind::kHolding : PointKind::kInput;
     }},
    {"address", [](PointSpec& p) { ++p.address; }},
    {"file", [](PointSpec& p) { ++p.file; }},
    {"record", [](PointSpec& p) { ++p.record; }},
    {"reg", [](PointSpec& p) { ++p.reg; }},
    {"record_length", [](PointSpec& p) { ++p.record_length; }},
    {"instrument", [](PointSpec& p) { ++p.instrument; }},
    {"function", [](PointSpec& p) { p.function = p.function == 3 ? 4 : 3; }},
    {"layout.type",
     [](PointSpec& p) {
       // kU16 is the target for every type but itself: the f32, string and bits points become
       // kU16.
       p.layout.type =
           p.layout.type == common::RegType::kU16 ? common::RegType::kS16 : common::RegType::kU16;
     }},
    {"layout.words",
     [](PointSpec& p) {
       p.layout.words = p.layout.words == common::WordOrder::kBig ? common::WordOrder::kLittle
                                                                  : common::WordOrder::kBig;
     }},
    {"layout.bytes",
     [](PointSpec& p) {
       p.layout.bytes = p.layout.bytes == common::ByteOrder::kBig ? common::ByteOrder::kLittle
                                                                  : common::ByteOrder::kBig;
     }},
    {"layout.length", [](PointSpec& p) { ++p.layout.length; }},
    {"layout.bit", [](PointSpec& p) { ++p.layout.bit; }},
    {"layout.scale", [](PointSpec& p) { p.layout.scale *= 2; }},
    {"layout.offset", [](PointSpec& p) { p.layout.offset += 0.25; }},
    {"write.enabled", [](PointSpec& p) { p.write.enabled = !p.write.enabled; }},
    // min and max: set where absent, moved where present
    {"write.limits.min",
     [](PointSpec& p) { p.write.limits.min = p.write.limits.min ? *p.write.limits.min - 1 : 0.0; }},
    {"write.limits.max",
     [](PointSpec& p) { p.write.limits.max = p.write.limits.max ? *p.write.limits.max + 1 : 0.0; }},
    {"write.extra", [](PointSpec& p) { ++p.write.extra; }},
    {"write.confirm", [](PointSpec& p) { p.write.confirm = !p.write.confirm; }},
    {"write.min_interval_ms", [](PointSpec& p) { p.write.min_interval_ms += 100; }},
};

TEST(DeviceIdentity, EveryDeviceFieldChangedAloneMakesAnotherDevice) {
  const DeviceSpec base = Base();
  // A guard for what follows: a text that did not parse would leave no points, and the "points"
  // case removes one.
  ASSERT_EQ(base.points.size(), 5U);
  // Without these two checks, a SameDevice that always said no would pass the whole loop below.
  EXPECT_TRUE(SameDevice(base, base));
  EXPECT_TRUE(SameDevice(base, DeviceSpec(base)));
  // The identity lists as many fields as the test changes.
  EXPECT_EQ(std::size(kDeviceCases), std::tuple_size_v<decltype(DeviceFields(base))>);
  for (const auto& c : kDeviceCases) {
    // A fresh copy for each case, so that changes do not add up and hide a field that is not
    // compared.
    DeviceSpec changed = base;
    c.change(changed);
    // Asked in both orders, as the answer must not depend on which device is the old one.
    EXPECT_FALSE(SameDevice(base, changed)) << c.field;
    EXPECT_FALSE(SameDevice(changed, base)) << c.field;
  }
}

// With 5 points and 23 cases this compares 115 devices, each with one field of one point changed.
// A comparison that looked only at the first point, or only at the fields a point's kind uses,
// would fail here.
TEST(DeviceIdentity, EveryPointFieldChangedAloneInAnyPointMakesAnotherDevice) {
  const DeviceSpec base = Base();
  ASSERT_EQ(base.points.size(), 5U);
  // The call stands inside decltype, so it is not run: only the number of elements in its result
  // type counts.
  EXPECT_EQ(std::size(kPointCases), std::tuple_size_v<decltype(PointFields(base.points[0]))>);
  for (std::size_t point = 0; point < base.points.size(); ++point) {
    for (const auto& c : kPointCases) {
      DeviceSpec changed = base;
      c.change(changed.points[point]);
      EXPECT_FALSE(SameDevice(base, changed))
          << "point " << base.points[point].name << ": " << c.field;
    }
  }
}

// A reload reads the file again: a member changed in it, alone, is another
// device (the instrument, its function and the transit settings among them);
// the same text again is the same device.
TEST(DeviceIdentity, AMemberChangedInTheFleetFileMakesAnotherDevice) {
  // Two separate parses, so nothing in the identity may depend on the parse itself.
  EXPECT_TRUE(SameDevice(Base(), Read(kFleetText)));
  const struct {
    const char* from;
    const char* to;
  } kCases[] = {
      {R"("instrument": 7)", R"("instrument": 8)"},
      {R"("function": 4)", R"("function": 3)"},
      {R"("parity": 0)", R"("parity": 2)"},
      {R"("data_bits": 8)", R"("data_bits": 7)"},
      {R"("bandwidth": 9600)", R"("bandwidth": 19200)"},
      {R"("interval_ms": 1000)", R"("interval_ms": 2000)"},
      {R"("phase_ms": 100)", R"("phase_ms": 101)"},
      {R"("record_length": 3)", R"("record_length": 4)"},
      {R"("max_gap": 2)", R"("max_gap": 3)"},
      {R"("deadline_ms": 900)", R"("deadline_ms": 901)"},
      {R"("bit": 3)", R"("bit": 4)"},
      {R"("length": 4)", R"("length": 5)"},
      {R"("unit": "C")", R"("unit": "K")"},
      {R"("min": 5)", R"("min": 6)"},
      {R"("max": 80)", R"("max": 81)"},
      {R"("extra": 258)", R"("extra": 259)"},
      {R"("confirm": true)", R"("confirm": false)"},
      {R"("min_interval_ms": 500)", R"("min_interval_ms": 501)"},
      {R"("write": {)", R"("write": {"enabled": false, )"},
  };
  const std::string base = kFleetText;
  for (const auto& c : kCases) {
    std::string text = base;
    const auto at = text.find(c.from);
    // Stops the test when a case no longer matches the text; replace would throw at npos. The
    // quote that opens each name matters: "length": 4 does not match inside record_length, nor
    // "min": 5 inside min_interval_ms.
    ASSERT_NE(at, std::string::npos) << c.from;
    text.replace(at, std::string(c.from).size(), c.to);
    // The changed text must still parse. A refused one would give an empty device, which also
    // differs from the base, but the check in Read then fails the test.
    EXPECT_FALSE(SameDevice(Base(), Read(text))) << c.from << " -> " << c.to;
  }
}

}  // namespace
}  // namespace dravik::daemon
