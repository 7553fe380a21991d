// The command line's parts on their own, as tables: the poll schedule after
// a late poll, --changes, mbpoll's -t forms, the framing an answer shows
// and the exception it carries, and the hints for letters that moved.
#include <gtest/gtest.h>

#include "tests/support/fake_host.h"
#include "tools/answer_diagnosis.h"
#include "tools/change_filter.h"
#include "tools/option_hints.h"
#include "tools/poll_schedule.h"
#include "tools/type_forms.h"
#include "wire/rtu_request.h"

namespace dravik::cli {
namespace {

namespace rtu = wire::rtu;

using dravik::testing::Bytes;

// Each row: how long each poll of a run took; the loop starts the next poll
// where the schedule says. Polls never start closer than the interval, a
// late one starts when the one before ends, and the slots passed meanwhile
// are counted.
TEST(PollSchedule, ALatePollRestartsTheSchedule) {
  const struct {
    const char* name;
    std::int64_t interval;
    std::vector<std::int64_t> durations;
    std::vector<std::int64_t> starts;  // when each poll began
    std::uint64_t skipped;
  } cases[] = {
      {"on time", 100, {10, 10, 10}, {0, 100, 200}, 0},
      {"one late by less than a slot", 100, {150, 10, 10}, {0, 150, 250}, 0},
      {"five timeouts, then answers", 100, {1000, 1000, 10, 10}, {0, 1000, 2000, 2100}, 18},
      {"exactly on the next slot", 100, {200, 10}, {0, 200}, 1},
      {"no interval", 0, {30, 30, 30}, {0, 30, 60}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PollSchedule schedule(c.interval);
    std::int64_t now = 0;
    std::vector<std::int64_t> starts;
    for (const std::int64_t duration : c.durations) {
      starts.push_back(now);
      schedule.Started(now);
      now = std::max(now + duration, schedule.Next(now + duration));
    }
    EXPECT_EQ(starts, c.starts);
    for (std::size_t i = 1; i < starts.size(); ++i) {
      EXPECT_GE(starts[i] - starts[i - 1], c.interval) << "poll " << i + 1;
    }
    EXPECT_EQ(schedule.skipped(), c.skipped);
  }
}

Value V(std::uint32_t offset, const char* text) {
  Value v;
  v.offset = offset;
  v.text = text;
  return v;
}

TEST(ChangeFilter, OnlyChangedValuesAndStatusesPass) {
  ChangeFilter filter;
  const struct {
    std::vector<Value> values;
    std::vector<std::uint32_t> shown;  // offsets left
    std::int32_t status;
    bool kept;
  } polls[] = {
      {{V(0, "1"), V(1, "2")}, {0, 1}, 0, true},
      {{V(0, "1"), V(1, "2")}, {}, 0, false},
      {{V(0, "1"), V(1, "3")}, {1}, 0, true},
      {{}, {}, 104, true},  // a failure is news
      {{}, {}, 104, false},
      // Back: the status changed, and the first good poll repeats every value.
      {{V(0, "1"), V(1, "3")}, {0, 1}, 0, true},
      {{V(0, "1"), V(1, "3")}, {}, 0, false},
      {{}, {}, 104, true},
      {{}, {}, 103, true},  // failing otherwise is news too
      {{V(0, "1"), V(1, "4")}, {0, 1}, 0, true},
      {{V(0, "1"), V(1, "5")}, {1}, 0, true},
  };
  int index = 0;
  for (const auto& p : polls) {
    SCOPED_TRACE(++index);
    PollResult r;
    r.status = p.status;
    r.has_registers = p.status == 0;
    r.values = p.values;
    EXPECT_EQ(filter.Keep(&r), p.kept);
    std::vector<std::uint32_t> shown;
    for (const Value& v : r.values) {
      shown.push_back(v.offset);
    }
    EXPECT_EQ(shown, p.shown);
  }
}

TEST(TypeForms, MbpollFormsBesideOwnNames) {
  const struct {
    const char* text;
    const char* names;
    int table;
    bool ok;
    bool mbpoll;
  } cases[] = {
      {"u16", "u16", 0, true, false},    {"f32,u16", "f32,u16", 0, true, false},
      {"4", "u16", 4, true, true},       {"3", "u16", 3, true, true},
      {"4:hex", "hex", 4, true, true},   {"4:int", "s32", 4, true, true},
      {"3:float", "f32", 3, true, true}, {"4:float,4", "f32,u16", 4, true, true},
      {"0", "", 0, false, false},        {"1", "", 0, false, false},
      {"4:mod", "", 0, false, false},    {"3,4", "", 0, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    TypeOption out;
    std::string error;
    EXPECT_EQ(TranslateTypeOption(c.text, &out, &error), c.ok) << error;
    if (c.ok) {
      EXPECT_EQ(out.names, c.names);
      EXPECT_EQ(out.table, c.table);
      EXPECT_EQ(out.mbpoll_form, c.mbpoll);
    } else {
      EXPECT_FALSE(error.empty());
    }
  }
}

TEST(AnswerDiagnosis, TheFramingAFrameShows) {
  const struct {
    const char* frame;
    FrameKind kind;
    SeenFraming seen;
  } cases[] = {
      {"00 01 00 00 00 07 F7 03 04 12 34 56 78", FrameKind::kCommand, SeenFraming::kPlain},
      {"00 01 00 00 00 09 F7 03 04 12 34 56 78 32 4A", FrameKind::kCommand, SeenFraming::kCrc},
      {"00 01 00 00 00 03 F7 83 02", FrameKind::kCommand, SeenFraming::kPlain},
      {"00 01 00 00 00 09 F7 03 04 12 34", FrameKind::kCommand, SeenFraming::kUnknown},  // cut
      {"00 01 00 00 00 09 F7 03 04 12 34 56 78 32 4B", FrameKind::kCommand,
       SeenFraming::kUnknown},  // a bad CRC is no plain frame either
      {"00 05 00 00 00 04 00 43 01 02", FrameKind::kTransit, SeenFraming::kPlain},
      {"00 05 00 00 00 07 00 00 43 01 02 66 C6", FrameKind::kTransit, SeenFraming::kCrc},
      {"00 01 00", FrameKind::kCommand, SeenFraming::kUnknown},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FramingOf(Bytes(c.frame), c.kind), c.seen) << c.frame;
  }
}

TEST(AnswerDiagnosis, ExceptionsAndTheOtherFraming) {
  const auto request_plain = Bytes("00 01 00 00 00 06 F7 04 00 00 00 02");
  const auto request_crc = Bytes("00 01 00 00 00 08 F7 04 00 00 00 02 8C 78");
  const struct {
    const char* name;
    std::vector<std::uint8_t> sent;
    const char* received;
    long protocol;
    std::int32_t status;
    int exception;
    const char* hint;
  } cases[] = {
      {"plain exception", request_plain, "00 01 00 00 00 03 F7 84 02", 5, 15, 2, ""},
      {"CRC exception ends in 16", request_crc, "00 01 00 00 00 05 F7 84 02 98 C3", 1, 16, 2, ""},
      {"a plain server answers a CRC request", request_crc,
       "00 01 00 00 00 07 F7 04 04 00 01 00 02", 1, 103, -1,
       "the device answers in the plain framing; try --framing plain"},
      {"a plain server's exception to a CRC request", request_crc, "00 01 00 00 00 03 F7 84 03", 1,
       14, 3, "the device answers in the plain framing; try --framing plain"},
      {"a CRC device answers a plain request", request_plain,
       "00 01 00 00 00 09 F7 04 04 00 01 00 02 98 C8", 5, 16, -1,
       "the device answers in the CRC framing; try --framing crc"},
      {"silence suggests nothing: a slow device is silent too", request_plain, "", 5, 104, -1, ""},
      {"a plain request the peer closed the line at", request_plain, "", 5, 103, -1,
       "the device closed the line without an answer: if it expects the CRC-16, try --framing "
       "crc"},
      {"a CRC request the peer closed the line at", request_crc, "", 1, 103, -1,
       "the device closed the line without an answer: if it speaks plain MODBUS/TCP, try "
       "--framing plain"},
      {"success says nothing", request_plain, "00 01 00 00 00 07 F7 04 04 00 01 00 02", 5, 0, -1,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Exchange> exchanges = {{c.sent, Bytes(c.received)}};
    const Diagnosis d = Diagnose(exchanges, FrameKind::kCommand, c.protocol, c.status);
    EXPECT_EQ(d.exception, c.exception);
    EXPECT_EQ(d.hint, c.hint);
    if (c.exception == 2) {
      EXPECT_EQ(d.ExceptionText(), "device answered exception 2 (illegal data address)");
    }
  }
}

TEST(OptionHints, MovedLettersSayWhereTheyWent) {
  const struct {
    const char* option;
    const char* command;
    const char* part;
  } cases[] = {
      {"-r", "read-file", "--record"}, {"-c", "write-file", "--records"},
      {"-c", "identity", "--channel"}, {"--bandwidth=9600", "read-holding", "transit commands"},
      {"-z", "read-holding", ""},
  };
  for (const auto& c : cases) {
    const std::string hint = HintForUnknownOption(c.option, c.command);
    if (*c.part == '\0') {
      EXPECT_EQ(hint, "") << c.option;
    } else {
      EXPECT_NE(hint.find(c.part), std::string::npos) << c.option << ": " << hint;
    }
  }
}

rtu::Request Rtu(std::uint8_t address, std::uint8_t function, std::uint16_t start,
                 std::uint16_t count, const char* data = "") {
  rtu::Request r;
  r.address = address;
  r.function = function;
  r.start = start;
  r.count = count;
  r.data = Bytes(data);
  return r;
}

TEST(RtuRequest, FramesOfEveryFunction) {
  const struct {
    rtu::Request request;
    const char* frame;
  } cases[] = {
      {Rtu(1, 3, 16, 2), "01 03 00 10 00 02 C5 CE"},
      {Rtu(5, 6, 200, 1, "00 11"), "05 06 00 C8 00 11 C9 BC"},
      {Rtu(5, 16, 200, 3, "00 11 00 12 00 13"), "05 10 00 C8 00 03 06 00 11 00 12 00 13 71 19"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dravik::testing::Hex(rtu::Build(c.request)), c.frame);
  }
}

// What the line brought back, judged: each wrong answer a row.
TEST(RtuRequest, AnswersJudged) {
  const rtu::Request read = Rtu(1, 3, 16, 2);
  const rtu::Request write = Rtu(5, 16, 200, 3, "00 11 00 12 00 13");
  const struct {
    const char* name;
    rtu::Request request;
    const char* answer;
    std::int32_t status;
    int exception;
    const char* problem;
  } cases[] = {
      {"a read", read, "01 03 04 12 34 56 78 81 07", 0, -1, ""},
      {"and a byte after it", read, "01 03 04 12 34 56 78 81 07 00", 0, -1,
       "1 more bytes after the answer"},
      {"an exception", read, "01 83 02 C0 F1", 15, 2,
       "instrument answered exception 2 (illegal data address)"},
      {"a bad CRC", read, "01 03 04 12 34 56 78 81 08", 14, -1, "wrong CRC-16"},
      {"cut short", read, "01 03 04 12 34", 11, -1, "incomplete: 5 of 9 bytes"},
      {"nothing", read, "", 11, -1, "incomplete: 0 bytes"},
      {"another address", read, "02 03 04 12 34 56 78 B2 07", 16, -1, "from address 2, not 1"},
      {"another function", read, "01 04 04 12 34 56 78 80 B0", 16, -1, "function 0x04, not 0x03"},
      {"too few registers", read, "01 03 02 12 34 B5 33", 16, -1, "2 data bytes, not 4"},
      {"a write's echo", write, "05 10 00 C8 00 03 00 72", 0, -1, ""},
      {"an echo of another count", write, "05 10 00 C8 00 04 41 B0", 16, -1,
       "echo differs from the request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = Bytes(c.answer);
    const rtu::Verdict v = rtu::Judge(c.request, answer);
    EXPECT_EQ(v.status, c.status);
    EXPECT_EQ(v.exception, c.exception);
    EXPECT_NE(v.problem.find(c.problem), std::string::npos) << v.problem;
    if (c.status == 0 && c.request.function == 3) {
      EXPECT_EQ(dravik::testing::Hex({v.registers.begin(), v.registers.end()}), "12 34 56 78");
    }
  }
}

}  // namespace
}  // namespace dravik::cli
