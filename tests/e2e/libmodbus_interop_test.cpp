// The module, through the host library, against libmodbus's MODBUS/TCP
// server (an independent implementation of the protocol) in the plain
// framing: the register bytes exactly as that server sends them.
#include <gtest/gtest.h>

#include "tests/e2e/e2e_support.h"

namespace dravik::testing {
namespace {

// The server's registers: holding i = i, input i = 0xFFFF - i, for i below
// 10000.
ByteVector Expected(std::uint32_t start, std::uint32_t count, bool input) {
  ByteVector bytes;
  for (std::uint32_t i = start; i < start + count; ++i) {
    const std::uint32_t value = input ? 0xFFFF - i : i;
    bytes.push_back(static_cast<std::uint8_t>(value >> 8));
    bytes.push_back(static_cast<std::uint8_t>(value & 0xFF));
  }
  return bytes;
}

TEST(LibmodbusServer, HoldingAndInputRegistersByteForByte) {
  SimProcess server(PeerProgram{DRAVIK_LIBMODBUS_SERVER_PATH}, {});
  ASSERT_TRUE(server.started()) << server.Log();
  auto module = LoadModule();
  ASSERT_NE(module, nullptr);
  auto channel = OpenChannel(TcpChannel(server.port(), "5"));
  ASSERT_NE(channel, nullptr);
  const auto& api = module->api();
  const struct {
    std::uint32_t start;
    std::uint32_t count;
    bool input;
  } reads[] = {{0, 3, false}, {0x0102, 2, false}, {9875, 125, false},
               {0, 3, true},  {16, 2, true},      {9999, 1, true}};
  for (const auto& r : reads) {
    SCOPED_TRACE(std::to_string(r.start) + "+" + std::to_string(r.count) +
                 (r.input ? " input" : " holding"));
    const std::int32_t status = r.input ? api.x04(channel->ctx(), r.start, r.count)
                                        : api.x03(channel->ctx(), r.start, r.count);
    ASSERT_EQ(status, 0) << channel->last_error();
    EXPECT_EQ(Hex(ResultOf(*channel)), Hex(Expected(r.start, r.count, r.input)));
  }
  // Beyond its map libmodbus answers exception 2, which the module reports.
  EXPECT_EQ(api.x03(channel->ctx(), 9999, 2), 15);
  EXPECT_TRUE(ResultOf(*channel).empty());
  ASSERT_EQ(api.x03(channel->ctx(), 1, 1), 0) << "the line is still usable";
  EXPECT_EQ(channel->transport()->opens(), 1);
}

}  // namespace
}  // namespace dravik::testing
