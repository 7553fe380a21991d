// Collecting an instrument's answer receive by receive, as the poller and
// the command line's transit-modbus both do: a table of what the line
// brings in each receive, and what Collect makes of it.
#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "wire/crc16.h"
#include "wire/rtu_request.h"

namespace dravik::wire::rtu {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes WithCrc(Bytes frame) {
  frame.resize(frame.size() + 2);
  PutCrc16(&frame[frame.size() - 2], Crc16(std::span(frame).first(frame.size() - 2)));
  return frame;
}

// What one receive brings: its status and bytes.
struct Step {
  std::int32_t status;
  Bytes bytes;
};

struct Case {
  const char* what;
  std::vector<Step> line;  // receive by receive; past the end, nothing
  Bytes answer;            // what Collect gathered
  std::int32_t receive_status;
  std::size_t receives;  // how many receives it made
};

const Bytes kGood = WithCrc({0x01, 0x03, 0x04, 0x00, 0x2A, 0xFF, 0xFE});
const Bytes kException = WithCrc({0x01, 0x83, 0x02});

Bytes Part(const Bytes& b, std::size_t from, std::size_t to) {
  return {b.begin() + static_cast<std::ptrdiff_t>(from),
          b.begin() + static_cast<std::ptrdiff_t>(to)};
}

TEST(RtuCollect, EachLineOfTheTable) {
  Bytes good_and_more = kGood;
  good_and_more.push_back(0x55);
  const std::vector<Case> cases = {
      {"a whole answer in one receive: no receive after it", {{0, kGood}}, kGood, 0, 1},
      {"an answer in three pieces",
       {{0, Part(kGood, 0, 2)}, {0, Part(kGood, 2, 5)}, {0, Part(kGood, 5, 9)}},
       kGood,
       0,
       3},
      {"an exception is complete at five bytes", {{0, kException}}, kException, 0, 1},
      {"a receive that fails ends it, with what came before",
       {{0, Part(kGood, 0, 2)}, {17, {}}},
       Part(kGood, 0, 2),
       17,
       2},
      {"a failing first receive", {{104, {}}}, {}, 104, 1},
      {"a line that falls silent inside the answer",
       {{0, Part(kGood, 0, 4)}},
       Part(kGood, 0, 4),
       0,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Request request;
    request.address = 1;
    request.function = 3;
    request.count = 2;
    std::size_t at = 0;
    std::size_t asked_beyond = 0;
    const Collected got = Collect(
        request,
        [&](std::span<std::uint8_t> room, std::int32_t* n) {
          if (at >= c.line.size()) {
            ++asked_beyond;
            *n = 0;
            return 0;
          }
          const Step& s = c.line[at++];
          EXPECT_LE(s.bytes.size(), room.size()) << "more room asked than the frame has left";
          std::copy(s.bytes.begin(), s.bytes.end(), room.begin());
          *n = static_cast<std::int32_t>(s.bytes.size());
          return s.status;
        },
        20);
    EXPECT_EQ(got.answer, c.answer);
    EXPECT_EQ(got.receive_status, c.receive_status);
    if (c.receives > 0) {
      EXPECT_EQ(at, c.receives);
      EXPECT_EQ(asked_beyond, 0U);
    } else {
      EXPECT_GT(asked_beyond, 0U);  // it waited out the silence
    }
  }
}

// The room offered never reaches past the frame: bytes of a next frame (or
// noise) stay on the line for the next exchange's clean start.
TEST(RtuCollect, TheRoomOfferedEndsWithTheFrame) {
  Request request;
  request.address = 1;
  request.function = 3;
  request.count = 2;
  std::vector<std::size_t> rooms;
  std::size_t at = 0;
  const Collected got = Collect(
      request,
      [&](std::span<std::uint8_t> room, std::int32_t* n) {
        rooms.push_back(room.size());
        const std::size_t take = std::min<std::size_t>(room.size(), at == 0 ? 3 : kGood.size() - 3);
        std::copy(kGood.begin() + static_cast<std::ptrdiff_t>(at),
                  kGood.begin() + static_cast<std::ptrdiff_t>(at + take), room.begin());
        at += take;
        *n = static_cast<std::int32_t>(take);
        return 0;
      },
      20);
  EXPECT_EQ(got.answer, kGood);
  ASSERT_EQ(rooms.size(), 2U);
  EXPECT_EQ(rooms[1], kGood.size() - 3);  // the length told by the byte count
  EXPECT_EQ(Judge(request, got.answer).status, 0);
}

}  // namespace
}  // namespace dravik::wire::rtu
