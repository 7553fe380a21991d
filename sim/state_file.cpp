#include "sim/state_file.h"

#include <glib.h>

#include "common/json_writer.h"
#include "sim/line_settings.h"

namespace dravik::sim {
namespace {

template <typename Bytes>
std::string CompactHex(const Bytes& bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (const std::uint8_t byte : bytes) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0x0F];
  }
  return text;
}

void AddRequests(common::JsonWriter& w, const Device& device) {
  w.Key("requests").BeginObject();
  for (unsigned function = 0; function < 256; ++function) {
    const std::uint64_t count = device.requests(static_cast<std::uint8_t>(function));
    if (count > 0) {
      w.Member(std::to_string(function), static_cast<std::int64_t>(count));
    }
  }
  w.EndObject();
}

void AddHoldingWritten(common::JsonWriter& w, const Device& device) {
  w.Key("holding_written").BeginObject();
  const RegisterMap& holding = device.holding();
  for (std::size_t address = 0; address < holding.size(); ++address) {
    if (holding.written(address)) {
      w.Member(std::to_string(address), holding.Get(address));
    }
  }
  w.EndObject();
}

void AddFilesWritten(common::JsonWriter& w, const Device& device) {
  w.Key("files_written").BeginArray();
  for (const auto& [key, registers] : device.files().written()) {
    w.BeginObject();
    w.Member("file", key >> 16);
    w.Member("record", key & 0xFFFF);
    w.Key("registers").BeginArray();
    for (const std::uint16_t value : registers) {
      w.Int(value);
    }
    w.EndArray();
    w.EndObject();
  }
  w.EndArray();
}

void AddFunction100(common::JsonWriter& w, const Device& device) {
  w.Key("function100").BeginObject();
  w.Member("total", static_cast<std::int64_t>(device.function100().total()));
  w.Key("entries").BeginArray();
  for (const Function100Entry& entry : device.function100().entries()) {
    w.BeginObject();
    w.Member("start", entry.start);
    w.Member("count", entry.count);
    w.Member("extra", entry.extra);
    w.Member("data", CompactHex(entry.data));
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
}

void AddLine(common::JsonWriter& w, const Device& device) {
  const TransitLine& line = device.line();
  const LineSettings& settings = line.settings();
  w.Key("line").BeginObject();
  w.Member("settings", DescribeLine(settings));
  w.Member("baud", settings.baud);
  w.Member("data_bits", settings.data_bits);
  w.Member("stop_bits", settings.stop_bits);
  w.Member("parity", ParityName(settings.parity));
  w.Member("written_total", static_cast<std::int64_t>(line.written_total()));
  w.Member("written", CompactHex(line.written()));
  w.Member("pending", static_cast<std::int64_t>(line.pending()));
  w.Member("polled_total", static_cast<std::int64_t>(line.polled_total()));
  if (device.config().line.kind == LineKind::kInstrument) {
    // The RTU instrument: what it was asked and which holding registers a
    // write changed.
    const RtuInstrument& instrument = line.instrument();
    w.Key("instrument").BeginObject();
    w.Member("address", instrument.address());
    w.Member("requests", static_cast<std::int64_t>(instrument.requests()));
    w.Member("answers", static_cast<std::int64_t>(instrument.answers()));
    w.Member("bad_crc", static_cast<std::int64_t>(instrument.bad_crc()));
    w.Key("holding_written").BeginObject();
    const RegisterMap& holding = instrument.holding();
    for (std::size_t address = 0; address < holding.size(); ++address) {
      if (holding.written(address)) {
        w.Member(std::to_string(address), holding.Get(address));
      }
    }
    w.EndObject();
    w.EndObject();
  }
  w.EndObject();
}

void AddFaults(common::JsonWriter& w, const FaultPlan& faults) {
  w.Key("faults").BeginArray();
  for (const FaultPlan::RuleState& state : faults.Snapshot()) {
    w.BeginObject();
    w.Member("rule", FormatFaultRule(state.rule));
    w.Member("seen", static_cast<std::int64_t>(state.seen));
    w.Member("applied", static_cast<std::int64_t>(state.applied));
    w.EndObject();
  }
  w.EndArray();
}

}  // namespace

std::string StateJson(const Device& device, const FaultPlan& faults, bool pretty) {
  common::JsonWriter w(pretty);
  w.BeginObject();
  AddRequests(w, device);
  AddHoldingWritten(w, device);
  AddFilesWritten(w, device);
  AddFunction100(w, device);
  AddLine(w, device);
  AddFaults(w, faults);
  w.EndObject();
  return pretty ? w.text() + "\n" : w.text();
}

bool WriteStateFile(const Device& device, const FaultPlan& faults, const std::string& path,
                    std::string* error) {
  const std::string json = StateJson(device, faults);
  // g_file_set_contents writes a temporary file and renames it over `path`.
  GError* failure = nullptr;
  if (!g_file_set_contents(path.c_str(), json.c_str(), static_cast<gssize>(json.size()),
                           &failure)) {
    *error = failure->message;
    g_error_free(failure);
    return false;
  }
  return true;
}

}  // namespace dravik::sim
