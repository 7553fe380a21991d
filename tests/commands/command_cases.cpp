#include "tests/commands/command_cases.h"

#include "frame/crc16.h"

namespace dravik::testing {

ByteVector Framed(std::uint16_t transaction_id, const ByteVector& pdu, Framing framing) {
  const bool crc = framing == Framing::kCrc;
  const std::size_t length = 1 + pdu.size() + (crc ? 2 : 0);
  ByteVector frame{static_cast<std::uint8_t>(transaction_id >> 8),
                   static_cast<std::uint8_t>(transaction_id & 0xFF),
                   0,
                   0,
                   static_cast<std::uint8_t>(length >> 8),
                   static_cast<std::uint8_t>(length & 0xFF),
                   0xF7};
  frame.insert(frame.end(), pdu.begin(), pdu.end());
  return crc ? WithCrc(frame) : frame;
}

const char* FramingName(Framing framing) { return framing == Framing::kCrc ? "crc" : "plain"; }
const char* ProtocolFor(Framing framing) { return framing == Framing::kCrc ? "1" : "5"; }

namespace {

void NoInput(FakeHost& /*host*/) {}

// Leaves `bytes` in request as `count` items of `size` bytes.
void PutInRequest(FakeHost& host, const ByteVector& bytes, std::int32_t count, std::int32_t size) {
  MemoryManager& request = host.ctx()->request;
  request.resize(&request, static_cast<std::uint32_t>(bytes.size()), 1);
  std::copy(bytes.begin(), bytes.end(), request.data);
  request.count = count;
  request.size = size;
}

std::vector<CommandCase> MakeCases() {
  const CommandCase x03{
      .name = "x03",
      .function = 0x03,
      .prepare = NoInput,
      .call = [](DeviceContext* ctx) { return ::x03(ctx, 0x0010, 2); },
      .answer_pdu = Bytes("03 04 12 34 56 78"),
      .expected_crc = 15,
      .expected_plain = 13,
      .result = Bytes("12 34 56 78"),
      .result_count = 1,
      .result_size = 4,
      .crc_first_whole = false,
      .crc_loop_preset = -1,
      .plain_loop_mode = 1,
      .plain_loop_preset = -1,
      .missing_protocol_level = G_LOG_LEVEL_DEBUG,
      .missing_protocol_line = "L_Dravik: Incorrect 'protocol' parameter",
  };
  CommandCase x04 = x03;
  x04.name = "x04";
  x04.function = 0x04;
  x04.call = [](DeviceContext* ctx) { return ::x04(ctx, 0, 1); };
  x04.answer_pdu = Bytes("04 02 AB CD");
  x04.expected_crc = 13;
  x04.expected_plain = 11;
  x04.result = Bytes("AB CD");
  x04.result_size = 2;
  const CommandCase x14{
      .name = "x14",
      .function = 0x14,
      .prepare = NoInput,
      .call = [](DeviceContext* ctx) { return ::x14(ctx, 1, 0, 2, 3); },
      .answer_pdu = Bytes("14 10 07 06 01 02 03 04 05 06 07 06 0A 0B 0C 0D 0E 0F"),
      .expected_crc = 27,
      .expected_plain = 25,
      .result = Bytes("01 02 03 04 05 06 0A 0B 0C 0D 0E 0F"),
      .result_count = 2,
      .result_size = 6,
      .crc_first_whole = false,
      .crc_loop_preset = 0,
      .plain_loop_mode = 0,
      .plain_loop_preset = -1,
      .missing_protocol_level = G_LOG_LEVEL_CRITICAL,
      .missing_protocol_line = "L_Dravik: Incorrect protocol",
  };
  const CommandCase x15{
      .name = "x15",
      .function = 0x15,
      .prepare = [](FakeHost& host) { PutInRequest(host, Bytes("00 01 00 02"), 1, 4); },
      .call = [](DeviceContext* ctx) { return ::x15(ctx, 3, 7); },
      .answer_pdu = Bytes("15 0B 06 00 03 00 07 00 02 00 01 00 02"),
      .expected_crc = 22,
      .expected_plain = 20,
      .result = {},
      .result_count = 0,
      .result_size = 0,
      .crc_first_whole = true,
      .crc_loop_preset = 0,
      .plain_loop_mode = 0,
      .plain_loop_preset = 0,
      .missing_protocol_level = G_LOG_LEVEL_CRITICAL,
      .missing_protocol_line = "L_Dravik: Incorrect protocol",
  };
  const CommandCase x64{
      .name = "x64",
      .function = 0x64,
      .prepare = [](FakeHost& host) { PutInRequest(host, Bytes("AA BB CC DD"), 1, 4); },
      .call = [](DeviceContext* ctx) { return ::x64(ctx, 0x0010, 2, 0x0102); },
      .answer_pdu = Bytes("64 00 10 00 02"),
      .expected_crc = 14,
      .expected_plain = 12,
      .result = {},
      .result_count = 1,
      .result_size = 0,
      .crc_first_whole = true,
      .crc_loop_preset = -1,
      .plain_loop_mode = 0,
      .plain_loop_preset = 0,
      .missing_protocol_level = G_LOG_LEVEL_CRITICAL,
      .missing_protocol_line = "L_Dravik: Incorrect protocol",
  };
  return {x03, x04, x14, x15, x64};
}

}  // namespace

const std::vector<CommandCase>& AllCommands() {
  static const std::vector<CommandCase> cases = MakeCases();
  return cases;
}

std::vector<CommandCase> DeliveringCommands() {
  std::vector<CommandCase> out;
  for (const CommandCase& c : AllCommands()) {
    if (c.name != "x15") {
      out.push_back(c);
    }
  }
  return out;
}

std::vector<CaseAndFraming> InBothFramings(const std::vector<CommandCase>& commands) {
  std::vector<CaseAndFraming> out;
  for (const CommandCase& c : commands) {
    out.push_back({c, Framing::kCrc});
    out.push_back({c, Framing::kPlain});
  }
  return out;
}

std::vector<CaseAndFraming> EveryCommandInBothFramings() { return InBothFramings(AllCommands()); }

std::string CaseName(const ::testing::TestParamInfo<CaseAndFraming>& info) {
  return info.param.command.name + "_" + FramingName(info.param.framing);
}

void PrintTo(const CaseAndFraming& value, std::ostream* out) {
  *out << value.command.name << " " << FramingName(value.framing);
}

std::vector<LogLine> FlushLines(bool ok) {
  return {{G_LOG_LEVEL_DEBUG, "L_Dravik: Flushing..."},
          {G_LOG_LEVEL_DEBUG, ok ? "L_Dravik: Flushing...OK" : "L_Dravik: Flushing...FAILED"}};
}

void QueueSplit(FakeHost& host, const ByteVector& answer, Framing framing, Split split,
                std::uint32_t seed) {
  if (framing == Framing::kPlain && answer.size() >= 7) {
    host.QueueAnswer(ByteVector(answer.begin(), answer.begin() + 7));
    host.QueueAnswer(ByteVector(answer.begin() + 7, answer.end()), split, seed);
    return;
  }
  host.QueueAnswer(answer, split, seed);
}

void ExpectRecv(const RecvCall& call, std::int32_t max, std::int32_t mode, std::int32_t preset) {
  EXPECT_EQ(call.max, max);
  EXPECT_EQ(call.mode, mode);
  EXPECT_EQ(call.got_preset, preset);
}

void ExpectNoResult(FakeHost& host) {
  EXPECT_EQ(host.ctx()->result.count, 0);
  EXPECT_EQ(host.ctx()->result.size, 0);
}

}  // namespace dravik::testing
