// x15 under fuzzer-chosen settings, arguments, records and host behaviour.
// Input: settings, file number, first record, then the records the host
// leaves in request: their count and size (one byte each, from 0xF0 on four
// more bytes of any value), a flags byte (bit 0: no data block) and the
// records' bytes, then what CommandHarness::Run reads.
#include <cstring>

#include "dravik.h"
#include "fuzz/command_harness.h"
#include "fuzz/fuzz_check.h"

using dravik::fuzz::AppendU16;
using dravik::fuzz::ByteVector;

namespace {

std::int32_t ReadQuantity(dravik::fuzz::FuzzInput& in, std::uint8_t modulo) {
  const std::uint8_t form = in.Byte();
  return form >= 0xF0 ? in.I32() : form % modulo;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  dravik::fuzz::CommandHarness harness(data, size);
  dravik::fuzz::FuzzInput& in = harness.in();
  const std::uint32_t file_number = dravik::fuzz::ReadArgument(in);
  const std::uint32_t first_record = dravik::fuzz::ReadArgument(in);
  const std::int32_t records = ReadQuantity(in, 64);
  const std::int32_t record_size = ReadQuantity(in, 0xF0);
  const bool no_data = (in.Byte() & 1U) != 0;
  const std::int64_t total = static_cast<std::int64_t>(records) * record_size;
  const ByteVector block = records > 0 && record_size > 0 && !no_data
                               ? dravik::fuzz::ReadBlock(in, total, 251)
                               : ByteVector{};
  harness.host().SetBlock(harness.host().ctx()->request, block, records, record_size);

  const auto file = static_cast<std::uint16_t>(file_number);
  const auto first = static_cast<std::uint16_t>(first_record);
  const std::int64_t byte_count = static_cast<std::int64_t>(records) * (record_size + 7LL);

  dravik::fuzz::CommandExpectation e;
  e.function = 0x15;
  // Records are whole registers (the length field carries size / 2).
  e.arguments_valid = records > 0 && record_size >= 0 && record_size % 2 == 0 &&
                      (record_size == 0 || !block.empty()) && file != 0 && byte_count <= 251 &&
                      first <= 9999;
  e.pdu = {0x15, static_cast<std::uint8_t>(byte_count)};
  for (std::int32_t k = 0; e.arguments_valid && k < records; ++k) {
    e.pdu.push_back(6);
    AppendU16(e.pdu, file);
    AppendU16(e.pdu, static_cast<std::uint16_t>(first + k));
    AppendU16(e.pdu, static_cast<std::uint16_t>(record_size / 2));
    const auto at = static_cast<std::size_t>(k) * static_cast<std::size_t>(record_size);
    e.pdu.insert(e.pdu.end(), block.begin() + static_cast<std::ptrdiff_t>(at),
                 block.begin() + static_cast<std::ptrdiff_t>(at + record_size));
  }
  e.expected_plain = static_cast<std::int32_t>(9 + byte_count);
  e.expected_crc = static_cast<std::int32_t>(11 + byte_count);
  e.delivers = false;
  e.check_answer = [byte_count](const ByteVector& answer, const MemoryManager& /*result*/) {
    FUZZ_CHECK(answer[8] == byte_count, "accepted byte count %u, %lld expected", answer[8],
               static_cast<long long>(byte_count));
  };
  e.check_after = [](std::int32_t /*status*/, const dravik::fuzz::CallRecord& record,
                     const DeviceContext& ctx) {
    FUZZ_CHECK(record.sends == 0 || ctx.request.count == 0,
               "request.count %d after the frame was built", ctx.request.count);
    FUZZ_CHECK(ctx.result.count == 0 && ctx.result.size == 0, "x15 reported data");
  };
  harness.Run([&](DeviceContext* ctx) { return x15(ctx, file_number, first_record); }, e);
  return 0;
}
