// The argument checks of each command at their edges: what passes, what is
// refused with a message and what is refused without one.
#include <gtest/gtest.h>

#include <functional>

#include "frame/crc16.h"
#include "host/transaction_counter.h"
#include "tests/commands/command_cases.h"

namespace dravik::testing {
namespace {

constexpr GLogLevelFlags kCritical = G_LOG_LEVEL_CRITICAL;
constexpr GLogLevelFlags kDebug = G_LOG_LEVEL_DEBUG;

enum class Verdict { kSent, kRefusedSilently, kRefused };

const char* kRangeLine = "L_Dravik: Incorrect offset, count or size";

// Runs `call` against a silent device and checks the verdict: a passing call
// sends its request (and then fails for want of an answer), a refused one
// sends nothing, does not flush and logs `line` at `level` (or nothing).
void ExpectVerdict(const std::function<std::int32_t(FakeHost&)>& call, Verdict verdict,
                   GLogLevelFlags level = kCritical, const char* line = kRangeLine,
                   SentFrame* sent = nullptr) {
  ResetTransactionCounter();
  FakeHost host;
  LogCapture log;
  host.SetParam("protocol", "5");
  const std::int32_t status = call(host);
  EXPECT_EQ(PeekTransactionId(), 1);
  if (verdict == Verdict::kSent) {
    EXPECT_NE(status, 3);
    ASSERT_EQ(host.sends().size(), 1U);
    if (sent != nullptr) {
      *sent = host.sends()[0];
    }
    return;
  }
  EXPECT_EQ(status, 3);
  EXPECT_TRUE(host.sends().empty());
  EXPECT_TRUE(host.flushes().empty());
  if (verdict == Verdict::kRefusedSilently) {
    EXPECT_TRUE(log.lines().empty()) << Describe(log.lines());
  } else {
    EXPECT_EQ(log.lines(), (std::vector<LogLine>{{level, line}}));
  }
}

struct RegisterCase {
  std::uint32_t start;
  std::uint32_t count;
  Verdict verdict;
};

TEST(ReadRegistersArguments, Bounds) {
  for (const RegisterCase& c :
       {RegisterCase{0, 125, Verdict::kSent}, RegisterCase{0, 126, Verdict::kRefused},
        RegisterCase{65534, 1, Verdict::kSent}, RegisterCase{65535, 1, Verdict::kRefused},
        RegisterCase{65500, 35, Verdict::kSent}, RegisterCase{65500, 36, Verdict::kRefused},
        RegisterCase{65535, 0, Verdict::kSent},
        RegisterCase{0x10000, 0x10000 + 126, Verdict::kRefused}}) {
    for (auto* entry : {&x03, &x04}) {
      SCOPED_TRACE(std::to_string(c.start) + "/" + std::to_string(c.count));
      ExpectVerdict([&](FakeHost& host) { return entry(host.ctx(), c.start, c.count); }, c.verdict,
                    kDebug, "L_Dravik: Incorrect offset or length data");
    }
  }
}

// Only the low 16 bits of each argument count.
TEST(ReadRegistersArguments, HighBitsAreIgnored) {
  SentFrame sent;
  ExpectVerdict([](FakeHost& host) { return x03(host.ctx(), 0xABC0010, 0x70002); }, Verdict::kSent,
                kDebug, "", &sent);
  EXPECT_EQ(Hex(sent.bytes), "00 00 00 00 00 06 F7 03 00 10 00 02");
}

TEST(ReadRegistersArguments, CountZeroIsSentAndDeliversAnEmptyItem) {
  for (const Framing framing : {Framing::kCrc, Framing::kPlain}) {
    SCOPED_TRACE(FramingName(framing));
    ResetTransactionCounter();
    FakeHost host;
    host.SetParam("protocol", ProtocolFor(framing));
    host.QueueAnswer(Framed(0, Bytes("04 00"), framing));
    EXPECT_EQ(x04(host.ctx(), 7, 0), 0);
    EXPECT_EQ(Hex(host.sends()[0].bytes).substr(21, 14), "04 00 07 00 00");
    EXPECT_EQ(host.sends()[0].answer_size, framing == Framing::kCrc ? 11 : 9);
    EXPECT_EQ(host.ctx()->result.count, 1);
    EXPECT_EQ(host.ctx()->result.size, 0);
  }
}

// A byte count other than 2 * count, in a frame whose length field agrees.
TEST(ReadRegistersArguments, ByteCountMustMatchTheCount) {
  for (const Framing framing : {Framing::kCrc, Framing::kPlain}) {
    SCOPED_TRACE(FramingName(framing));
    ResetTransactionCounter();
    FakeHost host;
    LogCapture log;
    host.SetParam("protocol", ProtocolFor(framing));
    // The length the request expects, a byte count of 3 for one register.
    host.QueueAnswer(Framed(0, Bytes("03 03 12 34"), framing));
    EXPECT_EQ(x03(host.ctx(), 0, 1), 16);
    EXPECT_EQ(log.problems(), (std::vector<LogLine>{{kCritical, "L_Dravik: Incorrect data size"}}));
    ExpectNoResult(host);
  }
}

struct FileCase {
  std::uint32_t file;
  std::uint32_t first;
  std::uint32_t records;
  std::uint32_t length;
  Verdict verdict;
};

TEST(ReadFileRecordArguments, Bounds) {
  for (const FileCase& c : {
           FileCase{1, 0, 0, 3, Verdict::kRefusedSilently},
           FileCase{1, 0, 1, 124, Verdict::kSent},  // D = 250
           FileCase{1, 0, 1, 125, Verdict::kRefused},
           FileCase{1, 0, 36, 0, Verdict::kSent},     // 36 sub-requests: byte count 252
           FileCase{1, 0, 37, 0, Verdict::kRefused},  // byte count would not fit its byte
           FileCase{1, 0, 126, 0, Verdict::kRefused},
           FileCase{0, 0, 1, 1, Verdict::kRefused},
           FileCase{65535, 0, 1, 1, Verdict::kSent},
           FileCase{1, 9999, 3, 1, Verdict::kSent},
           FileCase{1, 10000, 1, 1, Verdict::kRefused},
           FileCase{0x10001, 0x10000, 0x10002, 0x10003, Verdict::kSent},
       }) {
    SCOPED_TRACE(std::to_string(c.file) + " " + std::to_string(c.first) + " " +
                 std::to_string(c.records) + " " + std::to_string(c.length));
    ExpectVerdict(
        [&](FakeHost& host) { return x14(host.ctx(), c.file, c.first, c.records, c.length); },
        c.verdict);
  }
}

// Only the first record number is bounded: the later ones run on.
TEST(ReadFileRecordArguments, RecordNumbersCountOnFromTheFirst) {
  SentFrame sent;
  ExpectVerdict([](FakeHost& host) { return x14(host.ctx(), 2, 9999, 3, 1); }, Verdict::kSent,
                kCritical, kRangeLine, &sent);
  EXPECT_EQ(Hex(sent.bytes),
            "00 00 00 00 00 18 F7 14 15 06 00 02 27 0F 00 01 06 00 02 27 10 00 01 06 00 02 27 11 "
            "00 01");
  EXPECT_EQ(sent.answer_size, 2 * 3 * 2 + 9);
}

TEST(ReadFileRecordArguments, EmptyRecordsDeliverEmptyItems) {
  ResetTransactionCounter();
  FakeHost host;
  host.SetParam("protocol", "5");
  // The sub-responses' own length and type bytes are not examined.
  host.QueueAnswer(Framed(0, Bytes("14 06 00 00 09 09 01 06"), Framing::kPlain));
  EXPECT_EQ(x14(host.ctx(), 1, 0, 3, 0), 0);
  EXPECT_EQ(host.ctx()->result.count, 3);
  EXPECT_EQ(host.ctx()->result.size, 0);
}

TEST(ReadFileRecordArguments, DataLengthMustBeD) {
  ResetTransactionCounter();
  FakeHost host;
  LogCapture log;
  host.SetParam("protocol", "1");
  host.QueueAnswer(Framed(0, Bytes("14 05 04 06 AA BB"), Framing::kCrc));
  EXPECT_EQ(x14(host.ctx(), 1, 0, 1, 1), 16);
  EXPECT_EQ(log.problems(), (std::vector<LogLine>{{kCritical, "L_Dravik: Incorrect data size"}}));
  ExpectNoResult(host);
}

struct WriteCase {
  std::int32_t records;
  std::int32_t size;
  std::uint32_t file;
  std::uint32_t first;
  Verdict verdict;
};

void PutRecords(FakeHost& host, std::int32_t records, std::int32_t size) {
  MemoryManager& request = host.ctx()->request;
  const std::size_t bytes = records > 0 && size > 0 ? std::size_t(records) * std::size_t(size) : 0;
  request.resize(&request, static_cast<std::uint32_t>(bytes), 1);
  for (std::size_t i = 0; i < bytes; ++i) {
    request.data[i] = static_cast<std::uint8_t>(i);
  }
  request.count = records;
  request.size = size;
}

TEST(WriteFileRecordArguments, Bounds) {
  for (const WriteCase& c : {
           WriteCase{0, 4, 1, 0, Verdict::kRefusedSilently},
           WriteCase{1, 244, 1, 0, Verdict::kSent},  // B = 251
           WriteCase{1, 246, 1, 0, Verdict::kRefused},
           WriteCase{35, 0, 1, 0, Verdict::kSent},     // B = 245
           WriteCase{36, 0, 1, 0, Verdict::kRefused},  // B = 252
           WriteCase{2, 118, 1, 0, Verdict::kSent},    // B = 250
           WriteCase{2, 120, 1, 0, Verdict::kRefused},
           WriteCase{1, 3, 1, 0, Verdict::kRefused},  // odd size: not whole registers
           WriteCase{1, 245, 1, 0, Verdict::kRefused},
           WriteCase{-1, 4, 1, 0, Verdict::kRefused},
           WriteCase{1, -2, 1, 0, Verdict::kRefused},
           WriteCase{1, 4, 0, 0, Verdict::kRefused},
           WriteCase{1, 4, 1, 9999, Verdict::kSent},
           WriteCase{1, 4, 1, 10000, Verdict::kRefused},
       }) {
    SCOPED_TRACE(std::to_string(c.records) + "x" + std::to_string(c.size) + " file " +
                 std::to_string(c.file) + " first " + std::to_string(c.first));
    ExpectVerdict(
        [&](FakeHost& host) {
          PutRecords(host, c.records, c.size);
          return x15(host.ctx(), c.file, c.first);
        },
        c.verdict);
  }
}

TEST(WriteFileRecordArguments, RecordsBecomeSubRequests) {
  SentFrame sent;
  ExpectVerdict(
      [](FakeHost& host) {
        PutRecords(host, 2, 2);
        return x15(host.ctx(), 0x0102, 9999);
      },
      Verdict::kSent, kCritical, kRangeLine, &sent);
  EXPECT_EQ(Hex(sent.bytes),
            "00 00 00 00 00 15 F7 15 12 06 01 02 27 0F 00 01 00 01 06 01 02 27 10 00 01 02 03");
  EXPECT_EQ(sent.answer_size, 27);
}

TEST(WriteFileRecordArguments, EmptyRecordsCarryLengthZero) {
  SentFrame sent;
  ExpectVerdict(
      [](FakeHost& host) {
        PutRecords(host, 2, 0);
        return x15(host.ctx(), 1, 5);
      },
      Verdict::kSent, kCritical, kRangeLine, &sent);
  EXPECT_EQ(Hex(sent.bytes),
            "00 00 00 00 00 11 F7 15 0E 06 00 01 00 05 00 00 06 00 01 00 06 00 00");
}

// Only the echo's byte count is compared with the request.
TEST(WriteFileRecordArguments, EchoIsJudgedByItsByteCount) {
  for (const auto& [pdu, status] : std::vector<std::pair<const char*, std::int32_t>>{
           {"15 0B 06 00 03 00 07 00 02 FF FF FF FF", 0},
           {"15 0A 06 00 03 00 07 00 02 00 01 00 02", 16}}) {
    SCOPED_TRACE(pdu);
    ResetTransactionCounter();
    FakeHost host;
    LogCapture log;
    host.SetParam("protocol", "1");
    AllCommands()[3].prepare(host);
    host.QueueAnswer(Framed(0, Bytes(pdu), Framing::kCrc));
    EXPECT_EQ(x15(host.ctx(), 3, 7), status);
    EXPECT_EQ(log.Count(kCritical, "L_Dravik: Incorrect data size"), status == 0 ? 0 : 1);
    ExpectNoResult(host);
  }
}

struct Function100Case {
  std::uint32_t start;
  std::uint32_t count;
  std::int32_t request_size;
  std::int32_t request_count;
  Verdict verdict;
};

TEST(Function100Arguments, Bounds) {
  for (const Function100Case& c : {
           Function100Case{0, 126, 252, 1, Verdict::kRefusedSilently},
           Function100Case{65535, 1, 2, 1, Verdict::kRefusedSilently},
           Function100Case{65534, 1, 2, 1, Verdict::kSent},
           Function100Case{65534, 1, 4, 1, Verdict::kRefused},  // passes the first test
           Function100Case{0, 0, 0, 1, Verdict::kRefused},
           Function100Case{0, 2, 4, 0, Verdict::kRefused},
           Function100Case{0, 2, 3, 1, Verdict::kRefused},
           Function100Case{0, 125, 250, 1, Verdict::kSent},
       }) {
    SCOPED_TRACE(std::to_string(c.start) + "/" + std::to_string(c.count));
    ExpectVerdict(
        [&](FakeHost& host) {
          MemoryManager& request = host.ctx()->request;
          request.resize(&request, 256, 1);
          request.size = c.request_size;
          request.count = c.request_count;
          return x64(host.ctx(), c.start, c.count, 0);
        },
        c.verdict);
  }
}

TEST(Function100Arguments, LargestRequest) {
  ResetTransactionCounter();
  FakeHost host;
  host.SetParam("protocol", "4");
  MemoryManager& request = host.ctx()->request;
  request.resize(&request, 250, 1);
  std::fill(request.data, request.data + 250, 0xA5);
  request.size = 250;
  request.count = 1;
  x64(host.ctx(), 0, 125, 0xBEEF);
  ASSERT_EQ(host.sends().size(), 1U);
  const ByteVector& frame = host.sends()[0].bytes;
  ASSERT_EQ(frame.size(), 267U);
  EXPECT_EQ(Hex(ByteVector(frame.begin(), frame.begin() + 15)),
            "00 00 00 00 01 05 F7 64 00 00 00 7D FA BE EF");
  EXPECT_EQ(Crc16(frame.data(), 267), 0);
  EXPECT_EQ(host.sends()[0].answer_size, 14);
}

// The count must come back; the start address need not.
TEST(Function100Arguments, ConfirmationIsJudgedByItsCount) {
  for (const auto& [pdu, status] : std::vector<std::pair<const char*, std::int32_t>>{
           {"64 12 34 00 02", 0}, {"64 00 10 00 03", 16}}) {
    for (const Framing framing : {Framing::kCrc, Framing::kPlain}) {
      SCOPED_TRACE(std::string(pdu) + " " + FramingName(framing));
      ResetTransactionCounter();
      FakeHost host;
      LogCapture log;
      host.SetParam("protocol", ProtocolFor(framing));
      AllCommands()[4].prepare(host);
      host.QueueAnswer(Framed(0, Bytes(pdu), framing));
      EXPECT_EQ(x64(host.ctx(), 0x10, 2, 0x0102), status);
      EXPECT_EQ(log.Count(kCritical, "L_Dravik: Incorrect data size"), status == 0 ? 0 : 1);
      EXPECT_EQ(host.ctx()->result.count, status == 0 ? 1 : 0);
      EXPECT_EQ(host.ctx()->result.size, 0);
    }
  }
}

}  // namespace
}  // namespace dravik::testing
