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
                    "offset": 1, "word_order": "little", "byte_order": "little"},
                   {"name": "s", "kind": "input", "address": 20, "type": "string", "length": 4},
                   {"name": "b", "address": 30, "type": "bits", "bit": 3},
                   {"name": "f", "kind": "file", "file": 1, "record": 2, "register": 1,
                    "record_length": 3},
                   {"name": "r", "kind": "rtu", "instrument": 7, "function": 4, "address": 5}]}]})";

DeviceSpec Read(const std::string& text) {
  Fleet fleet;
  std::string error;
  EXPECT_TRUE(ParseFleet(text, "fleet.json", &fleet, &error)) << error;
  return fleet.devices.empty() ? DeviceSpec{} : fleet.devices.front();
}

DeviceSpec Base() { return Read(kFleetText); }

constexpr const char* kDeviceFields[] = {
    "name",        "line",     "protocol", "attempts", "interval_ms",
    "timeout_ms",  "connect_timeout_ms",   "deadline_ms", "phase_ms",
    "phase_auto",  "retries",  "max_gap",  "transit",  "points", "requests"};

void ChangeDeviceField(DeviceSpec& d, std::size_t field) {
  auto& [name, line, protocol, attempts, interval_ms, timeout_ms, connect_timeout_ms, deadline_ms,
         phase_ms, phase_auto, retries, max_gap, transit, points, requests] = d;
  switch (field) {
    case 0: name += "x"; break;
    case 1: line += "x"; break;
    case 2: protocol = 5; break;
    case 3: ++attempts; break;
    case 4: interval_ms += 1000; break;  // phase_ms stays valid (explicit)
    case 5: ++timeout_ms; break;
    case 6: ++connect_timeout_ms; break;
    case 7: ++deadline_ms; break;
    case 8: ++phase_ms; break;
    case 9: phase_auto = !phase_auto; break;
    case 10: ++retries; break;
    case 11: ++max_gap; break;
    case 12: transit["parity"] = "2"; break;
    case 13: points.pop_back(); break;
    case 14: requests.pop_back(); break;
    default: ADD_FAILURE() << "no case for device field " << field;
  }
}

constexpr const char* kPointFields[] = {
    "name",   "unit",  "kind",  "address", "file",  "record", "reg",   "record_length", "instrument",
    "function", "layout.type", "layout.words", "layout.bytes", "layout.length", "layout.bit",
    "layout.scale", "layout.offset"};

void ChangePointField(PointSpec& p, std::size_t field) {
  auto& [name, unit, kind, address, file, record, reg, record_length, instrument, function,
         layout] = p;
  auto& [type, words, bytes, length, bit, scale, offset] = layout;
  switch (field) {
    case 0: name += "x"; break;
    case 1: unit += "x"; break;
    case 2: kind = kind == PointKind::kInput ? PointKind::kHolding : PointKind::kInput; break;
    case 3: ++address; break;
    case 4: ++file; break;
    case 5: ++record; break;
    case 6: ++reg; break;
    case 7: ++record_length; break;
    case 8: ++instrument; break;
    case 9: function = function == 3 ? 4 : 3; break;
    case 10: type = type == common::RegType::kU16 ? common::RegType::kS16 : common::RegType::kU16;
      break;
    case 11: words = words == common::WordOrder::kBig ? common::WordOrder::kLittle
                                                      : common::WordOrder::kBig;
      break;
    case 12: bytes = bytes == common::ByteOrder::kBig ? common::ByteOrder::kLittle
                                                      : common::ByteOrder::kBig;
      break;
    case 13: ++length; break;
    case 14: ++bit; break;
    case 15: scale *= 2; break;
    case 16: offset += 0.25; break;
    default: ADD_FAILURE() << "no case for point field " << field;
  }
}

TEST(DeviceIdentity, EveryDeviceFieldChangedAloneMakesAnotherDevice) {
  const DeviceSpec base = Base();
  ASSERT_EQ(base.points.size(), 5U);
  EXPECT_TRUE(SameDevice(base, base));
  EXPECT_TRUE(SameDevice(base, DeviceSpec(base)));
  // The identity lists as many fields as the test changes.
  EXPECT_EQ(std::size(kDeviceFields), std::tuple_size_v<decltype(DeviceFields(base))>);
  for (std::size_t field = 0; field < std::size(kDeviceFields); ++field) {
    DeviceSpec changed = base;
    ChangeDeviceField(changed, field);
    EXPECT_FALSE(SameDevice(base, changed)) << kDeviceFields[field];
    EXPECT_FALSE(SameDevice(changed, base)) << kDeviceFields[field];
  }
}

TEST(DeviceIdentity, EveryPointFieldChangedAloneInAnyPointMakesAnotherDevice) {
  const DeviceSpec base = Base();
  ASSERT_EQ(base.points.size(), 5U);
  EXPECT_EQ(std::size(kPointFields), std::tuple_size_v<decltype(PointFields(base.points[0]))>);
  for (std::size_t point = 0; point < base.points.size(); ++point) {
    for (std::size_t field = 0; field < std::size(kPointFields); ++field) {
      DeviceSpec changed = base;
      ChangePointField(changed.points[point], field);
      EXPECT_FALSE(SameDevice(base, changed))
          << "point " << base.points[point].name << ": " << kPointFields[field];
    }
  }
}

// A reload reads the file again: a member changed in it, alone, is another
// device (the instrument, its function and the transit settings among them);
// the same text again is the same device.
TEST(DeviceIdentity, AMemberChangedInTheFleetFileMakesAnotherDevice) {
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
  };
  const std::string base = kFleetText;
  for (const auto& c : kCases) {
    std::string text = base;
    const auto at = text.find(c.from);
    ASSERT_NE(at, std::string::npos) << c.from;
    text.replace(at, std::string(c.from).size(), c.to);
    EXPECT_FALSE(SameDevice(Base(), Read(text))) << c.from << " -> " << c.to;
  }
}

}  // namespace
}  // namespace dravik::daemon
