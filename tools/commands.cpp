#include "tools/commands.h"

#include <glib.h>

#include <algorithm>
#include <array>

#include "hostlib/host_status.h"
#include "tools/module_limits.h"
#include "tools/type_forms.h"
#include "wire/codes.h"
#include "wire/names.h"

namespace dravik::cli {
namespace {

constexpr std::int32_t kTransitBuffer = 65536;

void Explain(const Session& s, PollResult* r) {
  if (host::IsHostStatus(r->status)) {
    r->detail = s.channel->last_error();
  }
}

PollResult ReadRegisters(Session& s, bool holding) {
  PollResult r;
  DeviceContext* ctx = s.channel->ctx();
  r.status = holding ? s.api->x03(ctx, s.start, s.quantity) : s.api->x04(ctx, s.start, s.quantity);
  Explain(s, &r);
  if (r.status == 0) {
    r.has_registers = true;
    r.first_address = s.start;
    r.label_base = s.label_base;
    std::string error;
    if (!FormatRegisters(s.channel->Result(), s.types, s.order, &r.values, &error)) {
      r.note = error;
    }
  }
  return r;
}

PollResult ReadHolding(Session& s) { return ReadRegisters(s, true); }
PollResult ReadInput(Session& s) { return ReadRegisters(s, false); }

PollResult ReadFile(Session& s) {
  PollResult r;
  DeviceContext* ctx = s.channel->ctx();
  r.status = s.api->x14(ctx, s.file, s.record, s.records, s.length);
  Explain(s, &r);
  if (r.status != 0) {
    return r;
  }
  const auto all = s.channel->Result();
  const std::int32_t size = ctx->result.size;
  const std::int32_t count = ctx->result.count;
  for (std::int32_t i = 0; i < count; ++i) {
    Record record;
    record.number = (s.record + static_cast<std::uint32_t>(i)) & 0xFFFF;
    const std::size_t at = static_cast<std::size_t>(i) * static_cast<std::size_t>(size);
    if (size > 0 && at + static_cast<std::size_t>(size) <= all.size()) {
      std::string error;
      FormatRegisters(all.subspan(at, static_cast<std::size_t>(size)), s.types, s.order,
                      &record.values, &error);
    }
    r.records.push_back(std::move(record));
  }
  return r;
}

PollResult WriteFile(Session& s) {
  PollResult r;
  const auto size = static_cast<std::int32_t>(s.bytes.size() / s.records);
  s.channel->SetRequest(s.bytes, static_cast<std::int32_t>(s.records), size);
  r.status = s.api->x15(s.channel->ctx(), s.file, s.record);
  Explain(s, &r);
  r.note =
      "written " + std::to_string(s.records) + " record(s) of " + std::to_string(size) + " bytes";
  return r;
}

PollResult Function100(Session& s) {
  PollResult r;
  s.channel->SetRequest(s.bytes, 1, static_cast<std::int32_t>(s.bytes.size()));
  const auto count = static_cast<std::uint32_t>(s.bytes.size() / 2);
  r.status = s.api->x64(s.channel->ctx(), s.start, count, s.extra);
  Explain(s, &r);
  r.note = "confirmed " + std::to_string(count) + " register(s)";
  return r;
}

std::int32_t Send(Session& s) {
  Segment segment{s.bytes.data(), static_cast<std::uint32_t>(s.bytes.size()), s.no_setup ? 1U : 0U};
  const bool any = !s.bytes.empty() || s.no_setup;
  return s.api->VRX5_TransitSend(s.channel->ctx(), any ? &segment : nullptr, any ? 1 : 0);
}

void Receive(Session& s, PollResult* r) {
  r->transit_receive = true;
  r->has_data = true;
  r->data.assign(static_cast<std::size_t>(s.wanted), 0);
  std::int32_t received = 0;
  r->status = s.api->VRX5_TransitRecv(s.channel->ctx(), r->data.data(), s.wanted, s.first ? 0 : 1,
                                      &received);
  r->data.resize(static_cast<std::size_t>(std::clamp(received, 0, s.wanted)));
}

PollResult TransitWrite(Session& s) {
  PollResult r;
  r.status = Send(s);
  Explain(s, &r);
  r.note = "sent " + std::to_string(s.bytes.size()) + " bytes";
  return r;
}

PollResult TransitReceive(Session& s) {
  PollResult r;
  Receive(s, &r);
  Explain(s, &r);
  return r;
}

PollResult TransitRequest(Session& s) {
  PollResult r;
  r.status = Send(s);
  if (r.status == 0) {
    Receive(s, &r);
  }
  Explain(s, &r);
  return r;
}

// transit-modbus: the RTU request goes out by a transit write; the answer
// is collected by transit receives until it is complete by its own length,
// or the line has been silent for --silence, then judged and decoded.
PollResult TransitModbus(Session& s) {
  PollResult r;
  r.judged_here = true;
  std::vector<std::uint8_t> frame = rtu::Build(s.rtu);
  Segment segment{frame.data(), static_cast<std::uint32_t>(frame.size()), 0};
  r.status = s.api->VRX5_TransitSend(s.channel->ctx(), &segment, 1);
  if (r.status != 0) {
    r.judged_here = false;
    Explain(s, &r);
    return r;
  }
  const rtu::Collected collected = rtu::Collect(
      s.rtu,
      [&s](std::span<std::uint8_t> room, std::int32_t* got) {
        return s.api->VRX5_TransitRecv(s.channel->ctx(), room.data(),
                                       static_cast<std::int32_t>(room.size()), 1, got);
      },
      s.silence_ms);
  if (collected.receive_status != 0) {
    // 17: no byte within the begin timeout. Any other status is the
    // module's or the line's.
    r.status = collected.receive_status;
    r.transit_receive = true;
    r.judged_here = r.status == DRAVIK_E_BUSY;
    if (r.judged_here) {
      r.detail = "the instrument at address " + std::to_string(s.rtu.address) + " did not answer";
    }
    Explain(s, &r);
    return r;
  }
  const std::vector<std::uint8_t>& answer = collected.answer;
  const rtu::Verdict verdict = rtu::Judge(s.rtu, answer);
  r.status = verdict.status;
  r.exception = verdict.exception;
  r.answered_by = "instrument";
  if (verdict.exception >= 0) {
    r.exception_name = wire::ExceptionName(static_cast<std::uint8_t>(verdict.exception));
    return r;
  }
  if (r.status != 0) {
    r.detail = verdict.problem;
    return r;
  }
  if (s.rtu.function == wire::kReadHolding || s.rtu.function == wire::kReadInput) {
    r.has_registers = true;
    r.first_address = s.start;
    r.label_base = s.label_base;
    std::string error;
    if (!FormatRegisters(verdict.registers, s.types, s.order, &r.values, &error)) {
      r.note = error;
    }
  } else {
    r.note = "written " + std::to_string(s.rtu.count) + " register(s) to the instrument at " +
             std::to_string(s.rtu.address);
  }
  if (!verdict.problem.empty() && r.note.empty()) {
    r.note = verdict.problem;
  }
  return r;
}

bool Number(const Options& o, const std::string& field, const char* long_name, long long low,
            long long high, long long fallback, std::uint32_t* out, std::string* error) {
  long long value = 0;
  if (!ParseNumber(field, o.Given(field, long_name).c_str(), low, high, fallback, &value, error)) {
    return false;
  }
  *out = static_cast<std::uint32_t>(value);
  return true;
}

// The bytes a write sends: --hex, --text or VALUE... by the types.
bool WriteBytes(const Options& o, Session* s, std::string* error) {
  const int given = (o.hex.empty() ? 0 : 1) + (o.text.empty() ? 0 : 1) + (o.values.empty() ? 0 : 1);
  if (given > 1) {
    *error = "give the data one way only: values, --hex or --text";
    return false;
  }
  if (!o.hex.empty()) {
    return ParseHexBytes(o.hex, &s->bytes, error);
  }
  if (!o.text.empty()) {
    gchar* text = g_strcompress(o.text.c_str());
    const std::string bytes(text);
    g_free(text);
    s->bytes.assign(bytes.begin(), bytes.end());
    return true;
  }
  return EncodeValues(o.values, s->types, s->order, &s->bytes, error);
}

}  // namespace

const std::vector<Command>& Commands() {
  static const std::vector<Command> commands = {
      {"read-holding",
       "x03",
       "",
       "Read holding registers (function 3, x03).",
       kChannel | kRegisterRange | kValueTypes,
       {"x03"},
       FrameKind::kCommand,
       false,
       ReadHolding},
      {"read-input",
       "x04",
       "",
       "Read input registers (function 4, x04).",
       kChannel | kRegisterRange | kValueTypes,
       {"x04"},
       FrameKind::kCommand,
       false,
       ReadInput},
      {"read-file",
       "x14",
       "",
       "Read file records (function 20, x14).",
       kChannel | kFileRange | kValueTypes,
       {"x14"},
       FrameKind::kCommand,
       false,
       ReadFile},
      {"write-file",
       "x15",
       "[VALUE...]",
       "Write file records (function 21, x15): the values are split into --records equal "
       "records.",
       kChannel | kFileRange | kValueTypes | kWriteValues,
       {"x15"},
       FrameKind::kCommand,
       false,
       WriteFile},
      {"fn100",
       "x64",
       "[VALUE...]",
       "Send register values with function 100 (x64); the count is the number of registers "
       "given.",
       kChannel | kRegisterRange | kExtraWord | kValueTypes | kWriteValues,
       {"x64"},
       FrameKind::kCommand,
       false,
       Function100},
      {"transit-write",
       nullptr,
       "",
       "Write bytes through the device to the serial line behind it (VRX5_TransitSend).",
       kChannel | kTransitData,
       {"VRX5_TransitOpenSelf", "VRX5_TransitSend", "VRX5_TransitCloseSelf"},
       FrameKind::kTransit,
       true,
       TransitWrite},
      {"transit-receive",
       nullptr,
       "",
       "Collect what the line behind the device answered (VRX5_TransitRecv).",
       kChannel | kTransitWanted,
       {"VRX5_TransitOpenSelf", "VRX5_TransitRecv", "VRX5_TransitCloseSelf"},
       FrameKind::kTransit,
       true,
       TransitReceive},
      {"transit-request",
       nullptr,
       "",
       "A transit write followed by a transit receive of the answer.",
       kChannel | kTransitData | kTransitWanted,
       {"VRX5_TransitOpenSelf", "VRX5_TransitSend", "VRX5_TransitRecv", "VRX5_TransitCloseSelf"},
       FrameKind::kTransit,
       true,
       TransitRequest},
      {"transit-modbus",
       nullptr,
       "[VALUE...]",
       "A MODBUS RTU request to the instrument behind the device's line: read registers "
       "(function 3 or 4) or, with values, write them (6 or 16).",
       kChannel | kInstrument | kRegisterRange | kValueTypes | kWriteValues,
       {"VRX5_TransitOpenSelf", "VRX5_TransitSend", "VRX5_TransitRecv", "VRX5_TransitCloseSelf"},
       FrameKind::kTransit,
       true,
       TransitModbus},
      {"identity",
       "GetLibID",
       "",
       "Show the module's identity record (GetLibID), decoded.",
       0,
       {"GetLibID"},
       FrameKind::kCommand,
       false,
       nullptr},
  };
  return commands;
}

const Command* FindCommand(const std::string& name) {
  for (const Command& command : Commands()) {
    if (name == command.name || (command.alias != nullptr && name == command.alias)) {
      return &command;
    }
  }
  return nullptr;
}

namespace {

// -t, -w and -B: the types and the word order, mbpoll's forms included.
bool PrepareTypes(const Command& command, const Options& o, Session* s, int* table,
                  std::string* error) {
  TypeOption types;
  if (!o.type.empty()) {
    if (!TranslateTypeOption(o.type, &types, error) || !ParseTypes(types.names, &s->types, error)) {
      return false;
    }
  }
  // mbpoll's table number must agree with the command (transit-modbus
  // takes it as the table to read).
  *table = types.table;
  const bool input = command.poll == ReadInput;
  if (command.poll != TransitModbus &&
      ((types.table == 3 && !input) || (types.table == 4 && input))) {
    *error = "-t " + o.type + " names the " +
             (types.table == 3 ? "input register table: use read-input"
                               : "holding register table: use read-holding");
    return false;
  }
  // mbpoll reads 32-bit values low word first unless -B; its forms do here.
  s->order = types.mbpoll_form ? WordOrder::kLittle : WordOrder::kBig;
  s->signed_view = types.signed_view;
  if (!o.word_order.empty()) {
    if (!ParseWordOrder(o.word_order, &s->order, error)) {
      return false;
    }
    if (o.big_endian && s->order != WordOrder::kBig) {
      *error = "-B and " + o.GivenWith(o.word_order, "word-order") + ": two word orders";
      return false;
    }
  }
  if (o.big_endian) {
    s->order = WordOrder::kBig;
  }
  return true;
}

// Registers that `values` values of the types take (the last type repeating).
std::uint32_t RegistersOfValues(const std::vector<RegType>& types, std::uint32_t values) {
  std::uint32_t registers = 0;
  for (std::uint32_t i = 0; i < values; ++i) {
    registers += static_cast<std::uint32_t>(Registers(
        types.empty() ? RegType::kU16 : types[std::min<std::size_t>(i, types.size() - 1)]));
  }
  return registers;
}

// --start, or -r with or without -0: the first register's PDU address.
bool PrepareStart(const Options& o, Session* s, std::string* start_given, std::string* error) {
  if (!o.start.empty() && !o.reference.empty()) {
    *error = o.GivenWith(o.start, "start") + " and " + o.GivenWith(o.reference, "reference") +
             ": give the first register once (--start counts from 0, -r from 1)";
    return false;
  }
  if (o.pdu_address && o.reference.empty()) {
    *error = "-0 says how -r counts; give -r REF with it";
    return false;
  }
  if (!o.reference.empty()) {
    const bool one_based = !o.pdu_address;
    std::uint32_t reference = 0;
    if (!Number(o, o.reference, "reference", one_based ? 1 : 0, one_based ? 65536 : 65535, 0,
                &reference, error)) {
      if (one_based && o.reference == "0") {
        *error += " (references count from 1, as in mbpoll; -0 counts from 0)";
      }
      return false;
    }
    s->start = one_based ? reference - 1 : reference;
    s->label_base = one_based ? 1 : 0;
    *start_given = o.GivenWith(o.reference, "reference");
    return true;
  }
  *start_given = o.GivenWith(o.start, "start");
  return Number(o, o.start, "start", 0, 65535, 0, &s->start, error);
}

// The register count of a read: --quantity registers, or -c values as in
// mbpoll; either 1 to 125 (a value of a 32-bit type takes two registers).
bool PrepareReadCount(const Options& o, Session* s, std::string* count_given, std::string* error) {
  if (o.quantity.empty()) {
    s->quantity = RegistersOfValues(s->types, 1);
    *count_given = "-c 1";
    return true;
  }
  std::uint32_t n = 0;
  const std::string given = o.Given(o.quantity, "quantity");
  if (!Number(o, o.quantity, "quantity", 1, limits::kMaxRegisters, 1, &n, error)) {
    if (given == "-c") {
      *error += "; a channel file is --channel FILE";
    }
    return false;
  }
  *count_given = o.GivenWith(o.quantity, "quantity");
  if (given == "-c" || given == "--count") {
    s->quantity = RegistersOfValues(s->types, n);
    if (s->quantity != n) {
      *count_given += " (" + std::to_string(s->quantity) + " registers)";
    }
  } else {
    s->quantity = n;
  }
  return true;
}

bool PrepareFileRange(const Command& command, const Options& o, Session* s, std::string* error) {
  if (o.file.empty()) {
    *error = "--file is required (file numbers are 1 to 65535)";
    return false;
  }
  if (!Number(o, o.file, "file", 1, 65535, 0, &s->file, error) ||
      !Number(o, o.record, "record", 0, limits::kMaxFirstRecord, 0, &s->record, error)) {
    return false;
  }
  if (command.poll == ReadFile) {
    if (!Number(o, o.records, "records", 1, limits::kMaxReadRecords, 1, &s->records, error) ||
        !Number(o, o.length, "length", 0, 65535, 1, &s->length, error)) {
      return false;
    }
    // The answer carries 2 + 2 x length bytes a record, at most 251 in all.
    const std::uint64_t answer = 2ULL * s->records * (s->length + 1ULL);
    if (answer > limits::kMaxFileBytes) {
      *error = "--records " + std::to_string(s->records) + " of -L " + std::to_string(s->length) +
               ": the answer would carry " + std::to_string(answer) +
               " bytes; 2 x records x (length + 1) must be at most " +
               std::to_string(limits::kMaxFileBytes - 1);
      return false;
    }
    return true;
  }
  return Number(o, o.records, "records", 1, 65535, 1, &s->records, error);
}

// Shapes of the data a write sends, by the module's limits.
bool CheckWriteShape(const Command& command, const Options& o, long protocol, const Session* s,
                     std::string* error) {
  if (command.poll == WriteFile) {
    const std::size_t bytes = s->bytes.size();
    if (bytes == 0 || bytes % s->records != 0 || (bytes / s->records) % 2 != 0) {
      *error = "the data (" + std::to_string(bytes) + " bytes, " + std::to_string(bytes / 2) +
               " registers) must split into --records " + std::to_string(s->records) +
               " records of whole registers";
      return false;
    }
    const std::size_t request = s->records * (7 + bytes / s->records);
    if (request > limits::kMaxFileBytes) {
      *error = "--records " + std::to_string(s->records) + " of " +
               std::to_string(bytes / s->records) + " bytes: the request would carry " +
               std::to_string(request) + " bytes; records x (7 + record bytes) must be at most " +
               std::to_string(limits::kMaxFileBytes);
      return false;
    }
  }
  if (command.poll == Function100) {
    if (s->bytes.empty() || s->bytes.size() % 2 != 0) {
      *error = "fn100 needs whole registers: give values or an even number of --hex bytes";
      return false;
    }
    const auto count = static_cast<std::uint32_t>(s->bytes.size() / 2);
    if (!o.quantity.empty()) {
      std::uint32_t given = 0;
      if (!Number(o, o.quantity, "quantity", 0, 65535, 0, &given, error)) {
        return false;
      }
      const std::string name = o.Given(o.quantity, "quantity");
      const bool values = name == "-c" || name == "--count";
      const std::size_t made = values ? (o.values.empty() ? count : o.values.size()) : count;
      if (given != made) {
        *error = o.GivenWith(o.quantity, "quantity") + ": the data make " + std::to_string(made) +
                 (values ? " values" : " registers");
        return false;
      }
    }
    const std::string start =
        s->label_base == 1 ? o.GivenWith(o.reference, "reference") : o.GivenWith(o.start, "start");
    if (const std::string problem = limits::CheckRegisterRange(
            start, s->start, std::to_string(count) + " registers of data", count);
        !problem.empty()) {
      *error = problem;
      return false;
    }
  }
  if ((command.options & kTransitData) != 0) {
    const bool crc = limits::TransitHasCrc(protocol);
    const bool setup = !s->no_setup;
    const std::size_t most = limits::MaxTransitData(crc, setup);
    if (s->bytes.size() > most) {
      *error = std::string(!o.hex.empty()    ? "--hex"
                           : !o.text.empty() ? "--text"
                                             : "the data") +
               ": " + std::to_string(s->bytes.size()) +
               " bytes; one transit write carries at most " + std::to_string(most) + " (" +
               (crc ? "CRC" : "plain") + " framing" + (setup ? ", with line set-up" : "") +
               ": a frame is at most 256 bytes)";
      return false;
    }
  }
  return true;
}

// transit-modbus: the instrument's address, the function, the registers
// and, for a write, the values, by MODBUS's limits and the transit frame's.
bool PrepareInstrument(const Options& o, long protocol, int table, Session* s, std::string* error) {
  std::uint32_t value = 0;
  if (!Number(o, o.unit, "unit", 1, 247, 1, &value, error)) {
    *error += " (the RTU address of the instrument on the line)";
    return false;
  }
  s->rtu.address = static_cast<std::uint8_t>(value);
  if (!Number(o, o.silence, "silence", 1, 60000, 500, &value, error)) {
    return false;
  }
  s->silence_ms = static_cast<int>(value);
  std::uint32_t function = 0;
  if (!Number(o, o.function, "function", 1, 255, 0, &function, error)) {
    return false;
  }
  if (function != 0 && function != wire::kReadHolding && function != wire::kReadInput &&
      function != wire::kWriteSingle && function != wire::kWriteMultiple) {
    *error = "--function " + o.function + ": want 3 or 4 (read), 6 or 16 (write)";
    return false;
  }
  std::string start_given;
  if (!PrepareStart(o, s, &start_given, error) || !WriteBytes(o, s, error)) {
    return false;
  }
  const bool writes = !s->bytes.empty();
  if (writes) {
    if (s->bytes.size() % 2 != 0) {
      *error = "--hex: " + std::to_string(s->bytes.size()) + " bytes; registers take 2 each";
      return false;
    }
    if (table == 3) {
      *error = "-t " + o.type + ": input registers cannot be written";
      return false;
    }
    const auto registers = static_cast<std::uint32_t>(s->bytes.size() / 2);
    if (function == wire::kReadHolding || function == wire::kReadInput) {
      *error = "--function " + o.function + " reads: give no values";
      return false;
    }
    if (function == 0) {
      function = registers == 1 ? wire::kWriteSingle : wire::kWriteMultiple;
    }
    if (function == wire::kWriteSingle && registers != 1) {
      *error = "--function 6 writes one register, and the data make " + std::to_string(registers);
      return false;
    }
    if (registers > 123) {
      *error = "the data make " + std::to_string(registers) +
               " registers; one MODBUS write carries 1 to 123";
      return false;
    }
    if (!o.quantity.empty()) {
      std::uint32_t given = 0;
      if (!Number(o, o.quantity, "quantity", 0, 65535, 0, &given, error)) {
        return false;
      }
      const std::string name = o.Given(o.quantity, "quantity");
      const bool values = name == "-c" || name == "--count";
      const std::size_t made = values ? o.values.size() : registers;
      if (given != made) {
        *error = o.GivenWith(o.quantity, "quantity") + ": the data make " + std::to_string(made) +
                 (values ? " values" : " registers");
        return false;
      }
    }
    s->quantity = registers;
    s->rtu.data = s->bytes;
  } else {
    if (function == wire::kWriteSingle || function == wire::kWriteMultiple) {
      *error = "--function " + o.function + " writes: give the value(s)";
      return false;
    }
    if (function == 0) {
      function = table == 3 ? wire::kReadInput : wire::kReadHolding;
    }
    if ((table == 3 && function != wire::kReadInput) ||
        (table == 4 && function != wire::kReadHolding)) {
      *error = "-t " + o.type + " and --function " + o.function + ": two register tables";
      return false;
    }
    std::string count_given;
    if (!PrepareReadCount(o, s, &count_given, error)) {
      return false;
    }
    if (s->quantity < 1 || s->quantity > limits::kMaxRegisters) {
      *error = count_given + ": the register count must be 1 to " +
               std::to_string(limits::kMaxRegisters);
      return false;
    }
    std::vector<Value> ignored;
    if (!FormatRegisters(std::vector<std::uint8_t>(std::size_t{2} * s->quantity), s->types,
                         s->order, &ignored, error)) {
      return false;
    }
  }
  if (s->start + s->quantity > 65536) {
    *error = start_given + ": " + std::to_string(s->quantity) +
             " registers from there pass the last address, 65535";
    return false;
  }
  s->rtu.function = static_cast<std::uint8_t>(function);
  s->rtu.start = static_cast<std::uint16_t>(s->start);
  s->rtu.count = static_cast<std::uint16_t>(s->quantity);
  const std::size_t frame = rtu::Build(s->rtu).size();
  const bool crc = limits::TransitHasCrc(protocol);
  const std::size_t most = limits::MaxTransitData(crc, true);
  if (frame > most) {
    *error = "the RTU request would be " + std::to_string(frame) +
             " bytes; one transit write carries at most " + std::to_string(most) + " (" +
             (crc ? "CRC" : "plain") + " framing): write fewer registers";
    return false;
  }
  return true;
}

}  // namespace

bool PrepareSession(const Command& command, const Options& o, long protocol, Session* s,
                    std::string* error) {
  const unsigned sets = command.options;
  if ((sets & kWriteValues) == 0 && !o.values.empty()) {
    *error = "unexpected argument \"" + o.values.front() + "\"";
    return false;
  }
  int table = 0;
  if ((sets & kValueTypes) != 0 && !PrepareTypes(command, o, s, &table, error)) {
    return false;
  }
  if ((sets & kInstrument) != 0) {
    return PrepareInstrument(o, protocol, table, s, error);
  }
  if ((sets & kRegisterRange) != 0) {
    std::string start_given;
    std::string count_given;
    if (!PrepareStart(o, s, &start_given, error)) {
      return false;
    }
    if ((sets & kWriteValues) == 0) {
      if (!PrepareReadCount(o, s, &count_given, error)) {
        return false;
      }
      if (const std::string problem =
              limits::CheckRegisterRange(start_given, s->start, count_given, s->quantity);
          !problem.empty()) {
        *error = problem;
        return false;
      }
    }
  }
  if ((sets & kFileRange) != 0 && !PrepareFileRange(command, o, s, error)) {
    return false;
  }
  if ((sets & kExtraWord) != 0 && !Number(o, o.extra, "extra", 0, 65535, 0, &s->extra, error)) {
    return false;
  }
  if ((sets & kTransitWanted) != 0) {
    std::uint32_t wanted = 0;
    if (!Number(o, o.wanted, "wanted", 1, limits::kTransitWanted, 256, &wanted, error)) {
      return false;
    }
    s->wanted = static_cast<std::int32_t>(wanted);
    s->first = o.first;
  }
  s->no_setup = o.no_setup;
  if ((sets & (kWriteValues | kTransitData)) != 0 && !WriteBytes(o, s, error)) {
    return false;
  }
  // A request without data would send an empty frame and wait for an answer
  // to nothing.
  if (command.poll == TransitRequest && o.hex.empty() && o.text.empty()) {
    *error = "give the bytes to send: --text TEXT or --hex BYTES";
    return false;
  }
  if (!CheckWriteShape(command, o, protocol, s, error)) {
    return false;
  }
  // Shapes that cannot be shown are refused before anything goes out.
  std::vector<Value> ignored;
  if (command.poll == ReadHolding || command.poll == ReadInput) {
    return FormatRegisters(std::vector<std::uint8_t>(std::size_t{2} * s->quantity), s->types,
                           s->order, &ignored, error);
  }
  if (command.poll == ReadFile) {
    return FormatRegisters(std::vector<std::uint8_t>(std::size_t{2} * s->length), s->types,
                           s->order, &ignored, error);
  }
  return true;
}

}  // namespace dravik::cli
