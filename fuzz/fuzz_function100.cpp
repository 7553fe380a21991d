// x64 under fuzzer-chosen settings, arguments, register data and host
// behaviour. Input: settings, start, count, extra, then the register data
// the host leaves in request: a form byte for request.size (0: twice the
// count; below 0xF0: the byte itself; else four more bytes), a byte for
// request.count (0 or 1 most often), a flags byte (bit 0: no data block)
// and the data, then what CommandHarness::Run reads.
#include <cstring>

#include "dravik.h"
#include "frame/mbap.h"
#include "fuzz/command_harness.h"
#include "fuzz/fuzz_check.h"

using dravik::fuzz::AppendU16;
using dravik::fuzz::ByteVector;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  dravik::fuzz::CommandHarness harness(data, size);
  dravik::fuzz::FuzzInput& in = harness.in();
  const std::uint32_t start = dravik::fuzz::ReadArgument(in);
  const std::uint32_t count = dravik::fuzz::ReadArgument(in);
  const std::uint32_t extra = dravik::fuzz::ReadArgument(in);
  const auto first = static_cast<std::uint16_t>(start);
  const auto n = static_cast<std::uint16_t>(count);
  const auto word = static_cast<std::uint16_t>(extra);

  const std::uint8_t size_form = in.Byte();
  std::int32_t request_size = 2 * n;
  if (size_form >= 0xF0) {
    request_size = in.I32();
  } else if (size_form != 0) {
    request_size = size_form;
  }
  const std::uint8_t count_form = in.Byte();
  const std::int32_t request_count = count_form >= 0xF0 ? in.I32() : count_form % 3;
  const bool no_data = (in.Byte() & 1U) != 0;
  const ByteVector block = no_data ? ByteVector{} : dravik::fuzz::ReadBlock(in, request_size, 250);
  harness.host().SetBlock(harness.host().ctx()->request, block, request_count, request_size);

  dravik::fuzz::CommandExpectation e;
  e.function = 0x64;
  e.arguments_valid = n <= 125 && first + n <= 65535 && request_size == 2 * n &&
                      request_count != 0 && n != 0 && !block.empty();
  e.pdu = {0x64};
  AppendU16(e.pdu, first);
  AppendU16(e.pdu, n);
  e.pdu.push_back(static_cast<std::uint8_t>(2 * n));
  AppendU16(e.pdu, word);
  if (e.arguments_valid) {
    e.pdu.insert(e.pdu.end(), block.begin(), block.end());
  }
  e.expected_crc = 14;
  e.expected_plain = 12;
  e.result_count = 1;
  e.result_size = 0;
  e.check_answer = [n](const ByteVector& answer, const MemoryManager& /*result*/) {
    FUZZ_CHECK(dravik::GetU16(answer.data() + 10) == n, "accepted a confirmation of %u registers",
               dravik::GetU16(answer.data() + 10));
  };
  harness.Run([&](DeviceContext* ctx) { return x64(ctx, start, count, extra); }, e);
  return 0;
}
