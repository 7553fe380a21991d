// Holds two tables of the integrator's guide against the module itself:
//
//   receive-calls   every receive an entry point makes: size asked, mode and
//                   the preset of the count, per framing;
//   silent-device   the status and log lines a host gets when the device
//                   does not answer, or stops part-way, for each way the
//                   host's receive can report it.
//
// Each entry point runs against a recording host; a row of the guide that
// no call matches, or a call that no row describes, fails the test.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "dravik.h"
#include "frame/crc16.h"
#include "tests/commands/command_cases.h"
#include "tests/packaging/guide_table.h"
#include "tests/support/fake_host.h"
#include "tests/support/log_capture.h"

namespace dravik::testing {
namespace {

constexpr std::int32_t kHostTimeout = 104;  // any code of the host's own
const char* const kTransitSend = "VRX5_TransitSend";
const char* const kTransitRecv = "VRX5_TransitRecv";

std::string GuidePath() { return DRAVIK_GUIDE_PATH; }

// ---- one run of an entry point against the recording host -----------------

enum class AnswerKind { kNormal, kException };

// What the device answers to the one request of a run.
struct DeviceScript {
  std::string entry;
  bool crc = true;
  AnswerKind kind = AnswerKind::kNormal;
  std::uint8_t exception_code = 0x02;  // of an exception answer
  // Commands: the case whose answer goes out.
  const CommandCase* command = nullptr;
  // The answer is cut into receive steps like this: commands one byte per
  // step after the header (so that every later read shows), transit whole.
  bool one_byte = true;
  // Only this many bytes of the answer, then silence (-1: all of it).
  int truncate = -1;
  bool silent = false;
  std::int32_t host_code = 0;  // returned by the first receive when not 0
  ByteVector answer;           // what was queued, for the length field
};

ByteVector TransitAnswer(const SentFrame& frame, const DeviceScript& script) {
  const std::size_t function_at = script.crc ? 8 : 7;
  const std::uint8_t function = frame.bytes.at(function_at);
  ByteVector pdu;
  if (script.kind == AnswerKind::kException) {
    pdu = {static_cast<std::uint8_t>(function | 0x80), script.exception_code};
  } else if (function == 0x41) {
    pdu = {function, 'H', 'I', '!'};
  } else {
    pdu = {function, 0x00, 0x02};
  }
  const std::size_t length = 1 + (script.crc ? 1 : 0) + pdu.size() + (script.crc ? 2 : 0);
  ByteVector answer{frame.bytes[0],
                    frame.bytes[1],
                    0,
                    0,
                    static_cast<std::uint8_t>(length >> 8),
                    static_cast<std::uint8_t>(length & 0xFF),
                    0x00};
  if (script.crc) {
    answer.push_back(0x00);  // device address
  }
  answer.insert(answer.end(), pdu.begin(), pdu.end());
  return script.crc ? WithCrc(answer) : answer;
}

void AnswerRequest(FakeHost& host, const SentFrame& frame, void* user) {
  auto& script = *static_cast<DeviceScript*>(user);
  if (script.host_code != 0) {
    host.QueueStep(RecvStep::HostError(script.host_code));
  }
  if (script.silent) {
    return;  // an empty script: every receive gets 0 bytes at once
  }
  const auto tid = static_cast<std::uint16_t>(frame.bytes.at(0) << 8 | frame.bytes.at(1));
  script.answer = script.command != nullptr
                      ? script.command->Answer(tid, script.crc ? Framing::kCrc : Framing::kPlain)
                      : TransitAnswer(frame, script);
  ByteVector answer = script.answer;
  if (script.truncate >= 0 && static_cast<std::size_t>(script.truncate) < answer.size()) {
    answer.resize(static_cast<std::size_t>(script.truncate));
  }
  if (!script.one_byte) {
    host.QueueAnswer(answer);
  } else {
    QueueSplit(host, answer, script.crc ? Framing::kCrc : Framing::kPlain, Split::kOneByte);
  }
}

struct RunResult {
  std::int32_t status = 0;
  std::vector<RecvCall> recvs;
  std::int32_t answer_size = 0;  // of the one send
  int sends = 0;
  std::vector<LogLine> problems;  // log lines above DEBUG
};

RunResult RunScript(DeviceScript& script) {
  LogCapture log;
  FakeHost host;
  g_free(GetLibID());
  host.set_send_hook(&AnswerRequest, &script);
  const char* protocol = script.crc ? "1" : "5";
  RunResult out;
  if (script.command != nullptr) {
    host.SetParam("protocol", protocol);
    out.status = script.command->Run(host);
  } else {
    host.SetProtocolSetting("protocol", protocol);
    host.SetPortSetting("bandwidth", "9600");
    EXPECT_EQ(VRX5_TransitOpenSelf(host.ctx()), 0);
    if (script.entry == kTransitSend) {
      ByteVector data = Bytes("01 02");
      Segment segment{data.data(), static_cast<std::uint32_t>(data.size()), 0};
      out.status = VRX5_TransitSend(host.ctx(), &segment, 1);
    } else {
      std::uint8_t destination[16] = {};
      std::int32_t received = 0;
      out.status = VRX5_TransitRecv(host.ctx(), destination, sizeof destination, 0, &received);
    }
    EXPECT_EQ(VRX5_TransitCloseSelf(host.ctx()), 0);
  }
  out.recvs = host.recvs();
  out.sends = static_cast<int>(host.sends().size());
  out.answer_size = host.sends().empty() ? 0 : host.sends()[0].answer_size;
  out.problems = log.problems();
  return out;
}

const CommandCase* FindCommand(const std::string& name) {
  for (const CommandCase& c : AllCommands()) {
    if (c.name == name) {
      return &c;
    }
  }
  return nullptr;
}

DeviceScript ScriptFor(const std::string& entry, bool crc) {
  DeviceScript script;
  script.entry = entry;
  script.crc = crc;
  script.command = FindCommand(entry);
  script.one_byte = script.command != nullptr;
  return script;
}

std::vector<std::string> Framings(const std::string& cell) {
  std::vector<std::string> out;
  std::stringstream in(Plain(cell));
  std::string item;
  while (std::getline(in, item, ',')) {
    const auto begin = item.find_first_not_of(' ');
    out.push_back(begin == std::string::npos ? "" : item.substr(begin));
  }
  return out;
}

bool Lists(const std::vector<std::string>& items, const std::string& wanted) {
  for (const std::string& item : items) {
    if (item == wanted) {
      return true;
    }
  }
  return false;
}

const std::vector<std::string>& EveryEntryPoint() {
  static const std::vector<std::string> entries{"x03", "x04",        "x14",       "x15",
                                                "x64", kTransitSend, kTransitRecv};
  return entries;
}

// ---- receive-calls ---------------------------------------------------------

// "E − received", "L + 6 − received", "7": the size a row says is asked.
// E is the answer length the module announced to send, L the answer's
// length field, received the bytes the exchange has brought so far.
bool EvaluateSize(const std::string& cell, std::int32_t e, std::int32_t l, std::int32_t received,
                  std::int32_t* out) {
  std::string text = Plain(cell);
  for (std::size_t at; (at = text.find("\u2212")) != std::string::npos;) {
    text.replace(at, std::string("\u2212").size(), 1, '-');
  }
  std::stringstream in(text);
  std::string token;
  std::int32_t total = 0;
  int sign = 1;
  bool expect_term = true;
  while (in >> token) {
    if (!expect_term) {
      if (token != "+" && token != "-") {
        return false;
      }
      sign = token == "+" ? 1 : -1;
      expect_term = true;
      continue;
    }
    std::int32_t value = 0;
    if (token == "E") {
      value = e;
    } else if (token == "L") {
      value = l;
    } else if (token == "received") {
      value = received;
    } else {
      char* end = nullptr;
      value = static_cast<std::int32_t>(std::strtol(token.c_str(), &end, 10));
      if (end == token.c_str() || *end != '\0') {
        return false;
      }
    }
    total += sign * value;
    expect_term = false;
  }
  if (expect_term) {
    return false;
  }
  *out = total;
  return true;
}

struct ObservedCall {
  RecvCall call;
  std::int32_t received_before = 0;
};

std::string Describe(const std::vector<ObservedCall>& calls) {
  std::ostringstream out;
  for (const ObservedCall& c : calls) {
    out << "  asked " << c.call.max << " (received so far " << c.received_before << "), mode "
        << c.call.mode << ", preset " << c.call.got_preset << ", got " << c.call.got << "\n";
  }
  return out.str();
}

bool RowMatches(const GuideRow& row, const ObservedCall& observed, std::int32_t e, std::int32_t l) {
  std::int32_t size = 0;
  if (!EvaluateSize(row.at("Size asked"), e, l, observed.received_before, &size)) {
    ADD_FAILURE() << "the guide's size \"" << row.at("Size asked") << "\" is not a sum of 7, E, "
                  << "L and received";
    return false;
  }
  return size == observed.call.max && std::to_string(observed.call.mode) == Plain(row.at("Mode")) &&
         std::to_string(observed.call.got_preset) == Plain(row.at("`*got` preset"));
}

// Matches the calls of one run against the rows that apply to it, in the
// order of the guide; marks the rows used. Returns an empty text when they
// agree, else what went wrong.
std::string MatchRun(const std::vector<const GuideRow*>& rows, std::vector<bool>* used,
                     const std::vector<std::size_t>& index, const std::vector<ObservedCall>& calls,
                     AnswerKind kind, std::int32_t e, std::int32_t l) {
  std::size_t at = 0;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const GuideRow& row = *rows[r];
    const std::string how = Plain(row.at("Calls"));
    std::size_t wanted_min = 1;
    bool repeats = false;
    if (how == "each further") {
      repeats = true;
    } else if (how == "normal answers") {
      wanted_min = kind == AnswerKind::kNormal ? 1 : 0;
    } else if (how == "exception answers") {
      wanted_min = kind == AnswerKind::kException ? 1 : 0;
    } else if (how != "once") {
      return "unknown Calls \"" + how + "\"";
    }
    if (wanted_min == 0) {
      continue;
    }
    std::size_t matched = 0;
    while (at < calls.size() && RowMatches(row, calls[at], e, l)) {
      ++at;
      ++matched;
      if (!repeats) {
        break;
      }
    }
    if (matched == 0) {
      return "row \"" + Plain(row.at("Read")) + "\" (size " + row.at("Size asked") +
             ") matches no call at position " + std::to_string(at);
    }
    (*used)[index[r]] = true;
  }
  if (at != calls.size()) {
    return "calls from position " + std::to_string(at) + " on match no row";
  }
  return "";
}

TEST(GuideReceiveCalls, EveryReceiveOfEveryEntryPointIsInTheTable) {
  const std::vector<GuideRow> rows = ReadGuideTable(GuidePath(), "receive-calls");
  ASSERT_FALSE(rows.empty()) << "no table after <!-- receive-calls --> in " << GuidePath();
  std::vector<bool> used(rows.size(), false);
  for (const std::string& entry : EveryEntryPoint()) {
    for (const bool crc : {true, false}) {
      const std::string framing = crc ? "CRC" : "plain";
      std::vector<const GuideRow*> applying;
      std::vector<std::size_t> index;
      for (std::size_t i = 0; i < rows.size(); ++i) {
        if (Lists(Quoted(rows[i].at("Entry point")), entry) &&
            Lists(Framings(rows[i].at("Framing")), framing)) {
          applying.push_back(&rows[i]);
          index.push_back(i);
        }
      }
      ASSERT_FALSE(applying.empty())
          << "the guide has no receive rows for " << entry << " " << framing;
      const bool transit = FindCommand(entry) == nullptr;
      for (const AnswerKind kind : {AnswerKind::kNormal, AnswerKind::kException}) {
        if (!transit && kind == AnswerKind::kException) {
          continue;  // the commands' reads do not depend on the answer's kind
        }
        DeviceScript script = ScriptFor(entry, crc);
        script.kind = kind;
        const RunResult run = RunScript(script);
        std::string trace = entry;
        trace.append(" ").append(framing).append(
            kind == AnswerKind::kNormal ? ", normal answer" : ", exception answer");
        SCOPED_TRACE(trace);
        ASSERT_EQ(run.sends, 1);
        EXPECT_EQ(run.status, kind == AnswerKind::kNormal ? 0 : DRAVIK_E_EXCEPTION);
        std::vector<ObservedCall> calls;
        std::int32_t received = 0;
        for (const RecvCall& call : run.recvs) {
          calls.push_back({call, received});
          received += call.got;
        }
        const std::int32_t l =
            script.answer.size() >= 6 ? (script.answer[4] << 8 | script.answer[5]) : -1;
        const std::string mismatch =
            MatchRun(applying, &used, index, calls, kind, run.answer_size, l);
        EXPECT_EQ(mismatch, "") << "the module's receive calls (E = " << run.answer_size
                                << ", L = " << l << "):\n"
                                << Describe(calls);
      }
    }
  }
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_TRUE(used[i]) << "the guide's row " << Plain(rows[i].at("Entry point")) << " / "
                         << Plain(rows[i].at("Framing")) << " / " << Plain(rows[i].at("Read"))
                         << " matches no receive call";
  }
}

// ---- silent-device ---------------------------------------------------------

struct Outcome {
  std::int32_t status = -1;
  std::vector<std::string> formats;  // empty: no message above DEBUG
  bool parsed = false;
};

// "16, no message", "14, `%s: Incorrect CRC`", "the host's code, `...`".
Outcome ParseOutcome(const std::string& cell) {
  Outcome out;
  const std::size_t comma = cell.find(',');
  if (comma == std::string::npos) {
    return out;
  }
  const std::string status = Plain(cell.substr(0, comma));
  const std::string rest = cell.substr(comma + 1);
  if (status == "the host's code") {
    out.status = kHostTimeout;
  } else {
    char* end = nullptr;
    out.status = static_cast<std::int32_t>(std::strtol(status.c_str(), &end, 10));
    if (end == status.c_str() || *end != '\0') {
      return out;
    }
  }
  out.formats = Quoted(rest);
  out.parsed = !out.formats.empty() || Plain(rest) == "no message";
  return out;
}

std::string CheckOutcome(const Outcome& want, const RunResult& run) {
  std::ostringstream why;
  if (run.status != want.status) {
    why << "status " << run.status << ", the guide says " << want.status << "; ";
  }
  for (const LogLine& line : run.problems) {
    bool described = false;
    for (const std::string& format : want.formats) {
      described = described || MatchesFormat(line.message, format);
    }
    if (!described) {
      why << "logged \"" << line.message << "\", which the guide does not name; ";
    }
  }
  for (const std::string& format : want.formats) {
    bool seen = false;
    for (const LogLine& line : run.problems) {
      seen = seen || MatchesFormat(line.message, format);
    }
    if (!seen) {
      why << "the guide names \"" << format << "\", which was not logged; ";
    }
  }
  return why.str();
}

TEST(GuideSilentDevice, StatusAndMessagesForEveryWayOfNotAnswering) {
  const std::vector<GuideRow> rows = ReadGuideTable(GuidePath(), "silent-device");
  ASSERT_FALSE(rows.empty()) << "no table after <!-- silent-device --> in " << GuidePath();
  // The three columns, each a way the device or the host behaves.
  struct Column {
    const char* header;
    bool silent;
    std::int32_t host_code;
    int truncate;
  };
  const Column columns[] = {
      {"Silent device, `recv` returns 0 bytes at once", true, 0, -1},
      {"Silent device, `recv` returns the host's code", true, kHostTimeout, -1},
      {"Answer stops after 9 bytes, `recv` returns what came", false, 0, 9},
  };
  std::vector<std::string> covered;
  for (const GuideRow& row : rows) {
    for (const std::string& entry : Quoted(row.at("Entry point"))) {
      for (const std::string& framing : Framings(row.at("Framing"))) {
        ASSERT_TRUE(framing == "CRC" || framing == "plain") << framing;
        std::string name = entry;
        covered.push_back(name.append(" ").append(framing));
        for (const Column& column : columns) {
          ASSERT_TRUE(row.count(column.header)) << "no column \"" << column.header << "\"";
          const Outcome want = ParseOutcome(row.at(column.header));
          ASSERT_TRUE(want.parsed) << "cannot read \"" << row.at(column.header) << "\"";
          DeviceScript script = ScriptFor(entry, framing == "CRC");
          ASSERT_TRUE(script.command != nullptr || entry == kTransitSend || entry == kTransitRecv)
              << entry;
          script.silent = column.silent;
          script.host_code = column.host_code;
          script.truncate = column.truncate;
          const RunResult run = RunScript(script);
          EXPECT_EQ(CheckOutcome(want, run), "")
              << entry << " " << framing << ", " << column.header;
        }
      }
    }
  }
  for (const std::string& entry : EveryEntryPoint()) {
    for (const char* framing : {"CRC", "plain"}) {
      EXPECT_TRUE(Lists(covered, entry + " " + framing))
          << "the silent-device table lacks " << entry << " " << framing;
    }
  }
}

// ---- request-count and setting-mistakes ------------------------------------

// A status cell: "0", "14", "10 (...)": the number it begins with.
bool LeadingNumber(const std::string& cell, std::int32_t* out) {
  const std::string text = Plain(cell);
  char* end = nullptr;
  *out = static_cast<std::int32_t>(std::strtol(text.c_str(), &end, 10));
  return end != text.c_str();
}

TEST(GuideRequestCount, CountLeftInRequestAfterASuccessfulCommand) {
  const std::vector<GuideRow> rows = ReadGuideTable(GuidePath(), "request-count");
  ASSERT_FALSE(rows.empty()) << "no table after <!-- request-count --> in " << GuidePath();
  std::vector<std::string> covered;
  for (const GuideRow& row : rows) {
    for (const std::string& entry : Quoted(row.at("Entry point"))) {
      covered.push_back(entry);
      for (const bool crc : {true, false}) {
        std::int32_t want = 0;
        ASSERT_TRUE(LeadingNumber(row.at(crc ? "CRC framing" : "Plain framing"), &want));
        DeviceScript script = ScriptFor(entry, crc);
        ASSERT_NE(script.command, nullptr) << entry;
        LogCapture log;
        FakeHost host;
        g_free(GetLibID());
        host.set_send_hook(&AnswerRequest, &script);
        host.SetParam("protocol", crc ? "1" : "5");
        ASSERT_EQ(script.command->Run(host), 0) << entry;
        EXPECT_EQ(host.ctx()->request.count, want) << entry << (crc ? " CRC" : " plain");
      }
    }
  }
  for (const CommandCase& c : AllCommands()) {
    EXPECT_TRUE(Lists(covered, c.name)) << "the request-count table lacks " << c.name;
  }
}

// A JSON member as the guide writes it, `"attempts": 3`, into params.
void SetMember(FakeHost& host, const std::string& member) {
  const std::string text = "{" + member + "}";
  JsonParser* parser = json_parser_new();
  ASSERT_TRUE(json_parser_load_from_data(parser, text.c_str(), -1, nullptr)) << text;
  JsonObject* object = json_node_get_object(json_parser_get_root(parser));
  GList* members = json_object_get_members(object);
  ASSERT_EQ(g_list_length(members), 1U) << text;
  const auto* key = static_cast<const char*>(members->data);
  host.SetParamNode(key, json_node_copy(json_object_get_member(object, key)));
  g_list_free(members);
  g_object_unref(parser);
}

TEST(GuideSettingMistakes, StatusOfEachMistakeAgainstAHealthyDevice) {
  const std::vector<GuideRow> rows = ReadGuideTable(GuidePath(), "setting-mistakes");
  ASSERT_FALSE(rows.empty()) << "no table after <!-- setting-mistakes --> in " << GuidePath();
  for (const GuideRow& row : rows) {
    const std::vector<std::string> mistakes = Quoted(row.at("In `params`"));
    ASSERT_EQ(mistakes.size(), 1U) << row.at("In `params`");
    for (const std::string& entry : Quoted(row.at("Entry point"))) {
      for (const bool crc : {true, false}) {
        std::int32_t want = 0;
        ASSERT_TRUE(LeadingNumber(row.at(crc ? "CRC framing" : "Plain framing"), &want));
        DeviceScript script = ScriptFor(entry, crc);
        ASSERT_NE(script.command, nullptr) << entry;
        script.one_byte = false;  // a healthy device: the answer comes whole
        LogCapture log;
        FakeHost host;
        g_free(GetLibID());
        host.set_send_hook(&AnswerRequest, &script);
        host.SetParam("protocol", crc ? "1" : "5");
        SetMember(host, mistakes[0]);
        EXPECT_EQ(script.command->Run(host), want)
            << mistakes[0] << ", " << entry << (crc ? " CRC" : " plain");
      }
    }
  }
}

// What the guide says of transit settings given as JSON numbers: each counts
// as absent. One transit write per case, against a device that answers it.
struct TransitNumberCase {
  const char* name;
  const char* key;
  std::int64_t value;
  std::size_t frame_bytes;  // length of the first request sent (0: none)
  std::int32_t status;      // of the write
  int sends;
  bool port;         // port_settings, else protocol_settings
  bool busy_device;  // the device answers busy to every write
};

TEST(GuideTransitSettingTypes, ANumberCountsAsAbsent) {
  const TransitNumberCase cases[] = {
      // Refused like an absent "bandwidth", before anything is sent.
      {"bandwidth", "bandwidth", 9600, 0, DRAVIK_E_ARGS, 0, true, false},
      // "protocol" 5 as a number reads 0: the CRC framing with the device
      // address (15 bytes for two data bytes with the line set-up, not 12).
      {"protocol", "protocol", 5, 15, 0, 1, false, false},
      // "attempts" 3 as a number reads 0: a busy device is not tried again.
      {"attempts", "attempts", 3, 15, DRAVIK_E_EXCEPTION, 1, false, true},
      // "dataBits" 9 would be refused as a string; as a number it is the
      // default 8.
      {"dataBits", "dataBits", 9, 15, 0, 1, true, false},
  };
  for (const TransitNumberCase& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    FakeHost host;
    DeviceScript script = ScriptFor(kTransitSend, true);
    script.kind = c.busy_device ? AnswerKind::kException : AnswerKind::kNormal;
    script.exception_code = 0x06;
    host.set_send_hook(&AnswerRequest, &script);
    host.SetProtocolSetting("protocol", "1");
    host.SetProtocolSetting("attempts", "3");
    host.SetPortSetting("bandwidth", "9600");
    json_object_set_int_member(c.port ? host.port_settings() : host.protocol_settings(), c.key,
                               c.value);
    ASSERT_EQ(VRX5_TransitOpenSelf(host.ctx()), 0);
    ByteVector data = Bytes("01 02");
    Segment segment{data.data(), static_cast<std::uint32_t>(data.size()), 0};
    EXPECT_EQ(VRX5_TransitSend(host.ctx(), &segment, 1), c.status);
    EXPECT_EQ(VRX5_TransitCloseSelf(host.ctx()), 0);
    ASSERT_EQ(host.sends().size(), static_cast<std::size_t>(c.sends));
    if (c.sends > 0) {
      EXPECT_EQ(host.sends()[0].bytes.size(), c.frame_bytes);
    }
  }
}

// The reader itself, on a table it must read and a shape it must refuse.
TEST(GuideTableReader, ReadsTheMarkedTableOnly) {
  const std::string path = ::testing::TempDir() + "guide_table_fixture.md";
  {
    FILE* out = std::fopen(path.c_str(), "w");
    ASSERT_NE(out, nullptr);
    (void)std::fputs(
        "| A | B |\n|---|---|\n| wrong | table |\n\n<!-- here -->\nText.\n\n"
        "| Entry point | Size asked |\n|---|---|\n| `x03`, `x04` | E \u2212 received |\n"
        "| `x14` | 7 |\n\nafter\n| x | y |\n",
        out);
    (void)std::fclose(out);
  }
  const std::vector<GuideRow> rows = ReadGuideTable(path, "here");
  ASSERT_EQ(rows.size(), 2U);
  EXPECT_EQ(Quoted(rows[0].at("Entry point")), (std::vector<std::string>{"x03", "x04"}));
  std::int32_t size = 0;
  ASSERT_TRUE(EvaluateSize(rows[0].at("Size asked"), 15, 9, 4, &size));
  EXPECT_EQ(size, 11);
  ASSERT_TRUE(EvaluateSize("L + 6 \u2212 received", 0, 9, 7, &size));
  EXPECT_EQ(size, 8);
  EXPECT_FALSE(EvaluateSize("E \u2212", 15, 9, 4, &size));
  EXPECT_FALSE(EvaluateSize("whatever", 15, 9, 4, &size));
  EXPECT_TRUE(ReadGuideTable(path, "absent").empty());
  EXPECT_TRUE(MatchesFormat("L_Dravik:KernelRecv: vrx5_kernel_recv return error (104)",
                            "%s:%s: %s return error (%d)"));
  EXPECT_FALSE(MatchesFormat("L_Dravik: Incorrect CRC", "%s: Incorrect command"));
  (void)std::remove(path.c_str());
}

}  // namespace
}  // namespace dravik::testing
