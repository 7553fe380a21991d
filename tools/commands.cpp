#include "tools/commands.h"

#include <glib.h>

#include "hostlib/host_status.h"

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

bool Number(const std::string& text, const char* option, long long low, long long high,
            long long fallback, std::uint32_t* out, std::string* error) {
  long long value = 0;
  if (!ParseNumber(text, option, low, high, fallback, &value, error)) {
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

bool PrepareSession(const Command& command, const Options& o, Session* s, std::string* error) {
  const unsigned sets = command.options;
  if ((sets & kWriteValues) == 0 && !o.values.empty()) {
    *error = "unexpected argument \"" + o.values.front() + "\"";
    return false;
  }
  if ((sets & kValueTypes) != 0) {
    if (!o.type.empty() && !ParseTypes(o.type, &s->types, error)) {
      return false;
    }
    if (!o.word_order.empty() && !ParseWordOrder(o.word_order, &s->order, error)) {
      return false;
    }
  }
  if ((sets & kRegisterRange) != 0 &&
      (!Number(o.start, "start", 0, 65535, 0, &s->start, error) ||
       !Number(o.quantity, "quantity", 0, 65535, 1, &s->quantity, error))) {
    return false;
  }
  if ((sets & kFileRange) != 0) {
    if (o.file.empty()) {
      *error = "--file is required";
      return false;
    }
    if (!Number(o.file, "file", 0, 65535, 0, &s->file, error) ||
        !Number(o.record, "record", 0, 65535, 0, &s->record, error) ||
        !Number(o.records, "records", 0, 65535, 1, &s->records, error) ||
        !Number(o.length, "length", 0, 65535, 1, &s->length, error)) {
      return false;
    }
  }
  if ((sets & kExtraWord) != 0 && !Number(o.extra, "extra", 0, 65535, 0, &s->extra, error)) {
    return false;
  }
  if ((sets & kTransitWanted) != 0) {
    std::uint32_t wanted = 0;
    if (!Number(o.wanted, "wanted", 1, kTransitBuffer, 256, &wanted, error)) {
      return false;
    }
    s->wanted = static_cast<std::int32_t>(wanted);
    s->first = o.first;
  }
  s->no_setup = o.no_setup;
  if ((sets & (kWriteValues | kTransitData)) != 0 && !WriteBytes(o, s, error)) {
    return false;
  }
  // Shapes that cannot be sent or shown are refused before anything goes out.
  std::vector<Value> ignored;
  if (command.poll == ReadHolding || command.poll == ReadInput) {
    return FormatRegisters(std::vector<std::uint8_t>(std::size_t{2} * s->quantity), s->types,
                           s->order, &ignored, error);
  }
  if (command.poll == ReadFile) {
    return FormatRegisters(std::vector<std::uint8_t>(std::size_t{2} * s->length), s->types,
                           s->order, &ignored, error);
  }
  if (command.poll == WriteFile) {
    if (s->bytes.empty() || s->records == 0 || s->bytes.size() % s->records != 0) {
      *error = "the data (" + std::to_string(s->bytes.size()) +
               " bytes) must split into --records " + std::to_string(s->records) + " equal records";
      return false;
    }
  }
  if (command.poll == Function100 && (s->bytes.empty() || s->bytes.size() % 2 != 0)) {
    *error = "fn100 needs whole registers: give values or an even number of --hex bytes";
    return false;
  }
  return true;
}

}  // namespace dravik::cli
