// What the simulated device holds and how it behaves, as the configuration
// file and the command line describe it. Plain data; config_file.cpp reads
// it from JSON, options.cpp from flags.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "sim/faults.h"
#include "sim/line_script.h"
#include "sim/line_settings.h"
#include "sim/request.h"

namespace dravik::sim {

// Value of a register nobody has set: its own address, its complement, or
// one constant.
enum class FillKind : std::uint8_t { kIndex, kComplement, kConstant };

struct RegisterFill {
  FillKind kind = FillKind::kIndex;
  std::uint16_t constant = 0;
};

struct RegisterValue {
  std::uint32_t address = 0;
  std::uint16_t value = 0;
};

struct RegisterConfig {
  std::size_t count = 65536;  // addresses 0 .. count-1 exist
  RegisterFill fill;
  std::vector<RegisterValue> values;
};

// kRecords: every record number holds its own registers (a record of length
// n read back as written). kRegisters: the MODBUS model, a file is a run of
// registers and the record number is the first one's index.
enum class FileModel : std::uint8_t { kRecords, kRegisters };

struct FileRecordValue {
  std::uint16_t file = 0;
  std::uint16_t record = 0;
  std::vector<std::uint16_t> registers;
};

struct FilesConfig {
  std::uint16_t count = 4;        // files 1 .. count
  std::uint32_t records = 10000;  // record numbers 0 .. records-1
  FileModel model = FileModel::kRecords;
  // Unset registers: pattern ((file & 0xFF) << 8) | ((record + i) & 0xFF),
  // or one constant.
  bool pattern = true;
  std::uint16_t constant = 0;
  std::vector<FileRecordValue> data;
};

// kLog: function 100 is confirmed and logged, the holding registers stay as
// they were. kRegisters: it also writes the registers it carries into the
// holding table, so that a write can be read back.
enum class Function100Model : std::uint8_t { kLog, kRegisters };

enum class LineKind : std::uint8_t { kEcho, kScript, kInstrument };

// A MODBUS RTU instrument at the end of the transit line: its own address,
// register maps and fault rules (the rules' syntax, applied to its answers).
struct InstrumentConfig {
  std::uint8_t address = 1;
  RegisterConfig holding{10000, RegisterFill{FillKind::kIndex, 0}, {}};
  RegisterConfig input{10000, RegisterFill{FillKind::kComplement, 0}, {}};
  std::vector<FaultRule> faults;
};

struct LineConfig {
  LineKind kind = LineKind::kEcho;
  std::string script_path;
  LineScript script;
  bool pace = false;                  // bytes take their time on the wire at the line's baud rate
  double latency_ms = 0;              // added before the line's answer appears
  bool empty_poll_exception = false;  // a poll with nothing to give: exception 4
  std::size_t max_poll = 1536;        // bytes in one poll answer
  bool clear_on_write = false;        // a transit write drops what was not polled yet
  LineSettings settings;              // until the first write with line set-up
  InstrumentConfig instrument;        // kInstrument
};

struct DeviceConfig {
  FramingMode framing = FramingMode::kAuto;
  bool strict = false;
  std::vector<std::uint8_t> units;  // answered unit identifiers; empty: all
  RegisterConfig holding;
  RegisterConfig input{65536, RegisterFill{FillKind::kComplement, 0}, {}};
  FilesConfig files;
  std::size_t function100_keep = 256;
  Function100Model function100_model = Function100Model::kLog;
  LineConfig line;
  std::vector<FaultRule> faults;
};

}  // namespace dravik::sim
