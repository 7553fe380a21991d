// Finding frames in a stream and telling the framings apart.
#include <gtest/gtest.h>

#include "frame/crc16.h"
#include "sim/answer.h"
#include "sim/frame_reader.h"
#include "tests/support/fake_host.h"

namespace dravik::sim {
namespace {

using dravik::testing::Bytes;
using dravik::testing::ByteVector;
using dravik::testing::Hex;
using dravik::testing::WithCrc;

FrameResult Read(const ByteVector& bytes, FramingMode mode = FramingMode::kAuto) {
  return ReadFrame(bytes, mode, false);
}

// A plain x03 whose count happens to be the CRC of the bytes before it, so
// the whole frame has CRC residue 0 though no CRC was meant.
ByteVector PlainWithZeroResidue() { return WithCrc(Bytes("00 01 00 00 00 06 F7 03 00 10")); }

TEST(FrameReader, AutoDetection) {
  const ByteVector chance = PlainWithZeroResidue();
  const struct {
    const char* name;
    ByteVector frame;
    Framing framing;
    bool has_address;
    std::uint8_t function;
    ByteVector data;
  } cases[] = {
      {"plain command", Bytes("00 01 00 00 00 06 F7 03 00 10 00 02"), Framing::kPlain, false, 0x03,
       Bytes("00 10 00 02")},
      {"crc command", Bytes("00 01 00 00 00 08 F7 03 00 10 00 02 38 7D"), Framing::kCrc, false,
       0x03, Bytes("00 10 00 02")},
      {"plain transit", Bytes("00 05 00 00 00 04 00 43 01 02"), Framing::kPlain, false, 0x43,
       Bytes("01 02")},
      {"crc transit", Bytes("00 05 00 00 00 07 00 00 43 01 02 66 C6"), Framing::kCrc, true, 0x43,
       Bytes("01 02")},
      {"crc poll", WithCrc(Bytes("00 05 00 00 00 05 00 00 41")), Framing::kCrc, true, 0x41, {}},
      {"plain poll", Bytes("00 05 00 00 00 02 00 41"), Framing::kPlain, false, 0x41, {}},
      // A CRC-framed write file record whose byte count is 0x42: not a
      // transit frame, the function is a command's.
      {"crc x15 count 0x42", WithCrc(Bytes("00 01 00 00 00 05 F7 15 42")), Framing::kCrc, false,
       0x15, Bytes("42")},
      {"plain, residue 0 by chance", chance, Framing::kPlain, false, 0x03,
       ByteVector(chance.begin() + 8, chance.end())},
      {"unknown function, residue 0",
       WithCrc(Bytes("00 01 00 00 00 04 F7 2B")),
       Framing::kCrc,
       false,
       0x2B,
       {}},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.name);
    const FrameResult result = Read(item.frame);
    ASSERT_EQ(result.status, FrameStatus::kFrame);
    EXPECT_EQ(result.consumed, item.frame.size());
    EXPECT_EQ(result.request.framing, item.framing);
    EXPECT_EQ(result.request.has_address, item.has_address);
    EXPECT_EQ(result.request.function, item.function);
    EXPECT_EQ(Hex(ByteVector(result.request.data.begin(), result.request.data.end())),
              Hex(item.data));
  }
}

TEST(FrameReader, PinnedModes) {
  const ByteVector crc = Bytes("00 01 00 00 00 08 F7 03 00 10 00 02 38 7D");
  const FrameResult plain = Read(crc, FramingMode::kPlain);
  ASSERT_EQ(plain.status, FrameStatus::kFrame);
  EXPECT_EQ(plain.request.framing, Framing::kPlain);
  EXPECT_EQ(plain.request.data.size(), 6U);

  EXPECT_EQ(Read(PlainWithZeroResidue(), FramingMode::kCrc).request.framing, Framing::kCrc);
  const FrameResult bad = Read(Bytes("00 01 00 00 00 06 F7 03 00 10 00 02"), FramingMode::kCrc);
  EXPECT_EQ(bad.status, FrameStatus::kBadCrc);
  EXPECT_EQ(bad.consumed, 12U);
}

TEST(FrameReader, StreamPieces) {
  const ByteVector frame = Bytes("00 01 00 00 00 06 F7 03 00 10 00 02");
  for (std::size_t size = 0; size < frame.size(); ++size) {
    EXPECT_EQ(Read(ByteVector(frame.begin(), frame.begin() + size)).status, FrameStatus::kNeedMore)
        << size;
  }
  ByteVector two = frame;
  two.insert(two.end(), frame.begin(), frame.end());
  EXPECT_EQ(Read(two).consumed, frame.size());

  EXPECT_EQ(Read(Bytes("00 01 00 02 00 06 F7")).status, FrameStatus::kBadHeader);
  EXPECT_EQ(Read(Bytes("00 01 00 00 00 01 F7")).status, FrameStatus::kBadHeader);
  EXPECT_EQ(Read(Bytes("00 01 00 00 07 FB F7")).status, FrameStatus::kBadHeader);
  EXPECT_EQ(Read(Bytes("00 01 00 00 07 FA F7")).status, FrameStatus::kNeedMore)
      << "2048 bytes in all is allowed";
}

TEST(Answer, FramesLikeTheRequest) {
  Request request;
  request.framing = Framing::kCrc;
  request.transaction_id = 0x1234;
  request.unit_id = 9;
  request.has_address = true;
  request.address = 9;
  request.function = 0x43;
  Answer answer;
  answer.Begin(request);
  answer.Put16(2);
  answer.Finish();
  EXPECT_EQ(Hex(ByteVector(answer.bytes().begin(), answer.bytes().end())),
            Hex(WithCrc(Bytes("12 34 00 00 00 07 09 09 43 00 02"))));
  EXPECT_EQ(answer.payload().size(), 2U);

  answer.Begin(request);
  answer.Put16(2);
  answer.SetException(6);
  answer.Finish(0x1235);
  answer.CorruptCrc();
  const ByteVector bytes(answer.bytes().begin(), answer.bytes().end());
  ByteVector expected = WithCrc(Bytes("12 35 00 00 00 06 09 09 C3 06"));
  expected[10] ^= 0xFF;
  expected[11] ^= 0xFF;
  EXPECT_EQ(Hex(bytes), Hex(expected));
}

}  // namespace
}  // namespace dravik::sim
