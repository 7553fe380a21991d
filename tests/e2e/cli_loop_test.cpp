// The polling loop and the line as a long session sees them, against
// dravik-sim: no burst after an outage (and the skipped slots counted), the
// exchange deadline, a serial device that is not there, a failed transit
// receive, Ctrl-C, --csv and --changes. After every fault the next poll is
// judged on its own answer.
#include <arpa/inet.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "tests/e2e/e2e_support.h"
#include "tests/support/loopback_listener.h"

namespace dravik::testing {
namespace {

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The time_us of the first frame each poll sent.
std::vector<std::int64_t> FirstSends(const JsonLines& lines) {
  std::vector<std::int64_t> out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    JsonObject* poll = lines.at(i);
    if (!json_object_has_member(poll, "frames")) {
      continue;
    }
    JsonArray* frames = json_object_get_array_member(poll, "frames");
    for (guint f = 0; f < json_array_get_length(frames); ++f) {
      JsonObject* frame = json_array_get_object_element(frames, f);
      if (StringMember(frame, "direction") == "sent") {
        out.push_back(IntMember(frame, "time_us"));
        break;
      }
    }
  }
  return out;
}

TEST(CliLoop, AnOutageIsNotFollowedByABurst) {
  SimProcess sim({"--control"});
  ASSERT_TRUE(sim.started()) << sim.Log();
  ASSERT_EQ(sim.Command("fault silence,fn=3,count=3"), "ok");
  const CliRun run =
      RunDravik({"read-holding", "--tcp", "127.0.0.1:" + std::to_string(sim.port()), "--start",
                 "16", "-c", "1", "-l", "100", "-n", "6", "--timeout", "300", "--json", "--trace"},
                30000);
  EXPECT_EQ(run.exit_code, 4) << run.output;  // the last failed poll decides
  const JsonLines lines(run.output, kMixedOutput);
  ASSERT_EQ(lines.size(), 7U) << run.output;
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(IntMember(lines.at(i), "status"), i < 3 ? 104 : 0) << "poll " << i + 1;
  }
  // The polls after the outage bring the device's values again.
  EXPECT_EQ(Values(lines.at(5), "registers"), (std::vector<std::int64_t>{16}));
  const std::vector<std::int64_t> sends = FirstSends(lines);
  ASSERT_EQ(sends.size(), 6U) << run.output;
  for (std::size_t i = 1; i < sends.size(); ++i) {
    // Never closer than the interval: the room is for a reconnection that
    // delays one poll's send and not the next one's; a burst is ~0 ms apart.
    EXPECT_GE(sends[i] - sends[i - 1], 80000) << "polls " << i << " and " << i + 1;
  }
  JsonObject* summary = json_object_get_object_member(lines.at(6), "summary");
  ASSERT_NE(summary, nullptr);
  // Three polls of 300 ms or more, each past two slots at least.
  EXPECT_GE(IntMember(summary, "skipped"), 6) << run.output;
  EXPECT_EQ(IntMember(summary, "transmitted"), 6);
  EXPECT_EQ(IntMember(summary, "received"), 3);
}

TEST(CliLoop, TheDeadlineEndsADrippingAnswer) {
  // Every answer byte 200 ms after the one before: within the receive
  // timeout each time, so only the deadline ends the exchange.
  SimProcess sim({"--control"});
  ASSERT_TRUE(sim.started()) << sim.Log();
  ASSERT_EQ(sim.Command("fault split:200,fn=3,count=1"), "ok");
  const std::string tcp = "127.0.0.1:" + std::to_string(sim.port());
  const CliRun dripped = RunDravik({"read-holding", "--tcp", tcp, "-c", "4", "--timeout", "1000",
                                    "--deadline", "500", "-n", "2", "--json"},
                                   30000);
  const JsonLines lines(dripped.output, kMixedOutput);
  ASSERT_EQ(lines.size(), 3U) << dripped.output;
  EXPECT_EQ(IntMember(lines.at(0), "status"), 104) << dripped.output;
  EXPECT_TRUE(Has(StringMember(lines.at(0), "error"), "deadline")) << dripped.output;
  // 17 bytes at 200 ms each would take 3.2 s; the deadline ends it well before.
  EXPECT_LT(IntMember(lines.at(0), "elapsed_us"), 2500000) << dripped.output;
  // The next exchange on the same channel gets its own answer.
  EXPECT_EQ(IntMember(lines.at(1), "status"), 0) << dripped.output;
  EXPECT_EQ(Values(lines.at(1), "registers"), (std::vector<std::int64_t>{0, 1, 2, 3}));
}

TEST(CliLoop, ASerialDeviceThatCannotBeUsedIsASetupError) {
  for (const char* path : {"/nonexistent/ttyUSB9", "/dev/null"}) {
    const CliRun run = RunDravik({"read-holding", "--serial", path});
    EXPECT_EQ(run.exit_code, 3) << path << "\n" << run.output;
    EXPECT_TRUE(Has(run.output, "connect failed (101)")) << run.output;
  }
}

TEST(CliLoop, AFailedTransitReceivePrintsNoData) {
  SimProcess sim;
  ASSERT_TRUE(sim.started()) << sim.Log();
  const std::string tcp = "127.0.0.1:" + std::to_string(sim.port());
  // Nothing was written to the line: no answer comes.
  const CliRun text = RunDravik({"transit-receive", "--tcp", tcp, "-W", "8"});
  EXPECT_EQ(text.exit_code, 1) << text.output;
  EXPECT_TRUE(Has(text.output, "no answer in time (17)")) << text.output;
  EXPECT_FALSE(Has(text.output, "bytes:")) << text.output;
  const CliRun json = RunDravik({"transit-receive", "--tcp", tcp, "-W", "8", "--json"});
  const JsonLines lines(json.output, kMixedOutput);
  ASSERT_EQ(lines.size(), 1U) << json.output;
  EXPECT_FALSE(json_object_has_member(lines.at(0), "data")) << json.output;
  EXPECT_FALSE(json_object_has_member(lines.at(0), "length")) << json.output;
  // And one that works still shows its data.
  const CliRun ok =
      RunDravik({"transit-request", "--tcp", tcp, "--bandwidth", "9600", "--text", "ok"});
  EXPECT_EQ(ok.exit_code, 0) << ok.output;
  EXPECT_TRUE(Has(ok.output, "2 bytes: 6F 6B  |ok|")) << ok.output;
}

// Reads `fd` into `out` until `needle` shows up, EOF or `timeout_ms`.
bool ReadUntil(int fd, std::string* out, const std::string& needle, int timeout_ms) {
  const std::int64_t end = g_get_monotonic_time() + std::int64_t{timeout_ms} * 1000;
  while (needle.empty() || out->find(needle) == std::string::npos) {
    const auto left = static_cast<int>((end - g_get_monotonic_time()) / 1000);
    if (left <= 0) {
      return false;
    }
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, left) <= 0) {
      return false;
    }
    char buf[4096];
    const ssize_t n = read(fd, buf, sizeof(buf));
    if (n <= 0) {
      return needle.empty();
    }
    out->append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

// One poll as an output shows it: its number, status and values.
struct Shown {
  int poll;
  int status;
  std::vector<std::string> values;
  bool operator==(const Shown&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Shown& s) {
  out << "poll " << s.poll << " status " << s.status << " [";
  for (const std::string& v : s.values) {
    out << v << " ";
  }
  return out << "]";
}

// "receive timeout (104)" -> 104.
int StatusIn(const std::string& text) {
  const std::size_t open = text.rfind('(');
  return open == std::string::npos
             ? -1
             : static_cast<int>(std::strtol(text.c_str() + open + 1, nullptr, 10));
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

std::vector<std::string> Split(const std::string& line) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (true) {
    const std::size_t comma = line.find(',', at);
    out.push_back(line.substr(at, comma - at));
    if (comma == std::string::npos) {
      return out;
    }
    at = comma + 1;
  }
}

std::vector<Shown> FromCsv(const std::string& output) {
  std::vector<Shown> out;
  for (const std::string& line : Lines(output)) {
    const std::vector<std::string> f = Split(line);
    if (f.size() != 9 || f[0] == "time") {
      continue;
    }
    const int poll = static_cast<int>(std::strtol(f[1].c_str(), nullptr, 10));
    if (out.empty() || out.back().poll != poll) {
      out.push_back({poll, StatusIn(f[2]), {}});
    }
    if (!f[8].empty()) {
      out.back().values.push_back(f[8]);
    }
  }
  return out;
}

std::vector<Shown> FromJson(const std::string& output) {
  std::vector<Shown> out;
  const JsonLines lines(output, kMixedOutput);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!json_object_has_member(lines.at(i), "poll")) {
      continue;
    }
    Shown s{static_cast<int>(IntMember(lines.at(i), "poll")),
            static_cast<int>(IntMember(lines.at(i), "status")),
            {}};
    for (const std::int64_t v : Values(lines.at(i), "registers")) {
      s.values.push_back(std::to_string(v));
    }
    out.push_back(s);
  }
  return out;
}

// "poll 3  2027-01-02 23:59:59.120  receive timeout (104)  200.4 ms" and
// the "  [0] 1" lines under it.
std::vector<Shown> FromText(const std::string& output) {
  std::vector<Shown> out;
  const std::regex head(R"(^poll (\d+)  \d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}  [^(]*\((\d+)\))");
  const std::regex value(R"(^  \[\d+\] (\S+))");
  for (const std::string& line : Lines(output)) {
    std::smatch m;
    if (std::regex_search(line, m, head)) {
      out.push_back({std::stoi(m[1].str()), std::stoi(m[2].str()), {}});
    } else if (!out.empty() && std::regex_search(line, m, value)) {
      out.back().values.push_back(m[1].str());
    }
  }
  return out;
}

// --changes: a change of status is a change. The failure, the return to ok
// and every later change of status get their line, and the first good poll
// after a failure repeats every value, in each output alike.
TEST(CliLoop, ChangesRecordEveryChangeOfStatus) {
  const struct {
    const char* format;  // "" for text
    std::vector<Shown> (*read)(const std::string&);
  } outputs[] = {{"--csv", FromCsv}, {"--json", FromJson}, {"", FromText}};
  // Two answers, two requests without one, then answers again; register 1
  // changes before poll 6.
  const std::vector<Shown> wanted = {
      {1, 0, {"1", "2"}}, {3, 104, {}}, {5, 0, {"1", "2"}}, {6, 0, {"7"}}};
  for (const auto& output : outputs) {
    SCOPED_TRACE(*output.format != '\0' ? output.format : "text");
    SimProcess sim({"--control", "--holding=0=1,2,3"});
    ASSERT_TRUE(sim.started()) << sim.Log();
    ASSERT_EQ(sim.Command("fault silence,fn=3,after=2,count=2"), "ok");
    std::vector<std::string> args = {DRAVIK_CLI_PATH,
                                     "read-holding",
                                     "--tcp",
                                     "127.0.0.1:" + std::to_string(sim.port()),
                                     "-c",
                                     "2",
                                     "-n",
                                     "6",
                                     "-l",
                                     "400",
                                     "--timeout",
                                     "200",
                                     "--changes"};
    if (*output.format != '\0') {
      args.emplace_back(output.format);
    }
    // The change goes in after poll 5 has been answered, before poll 6.
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (std::string& a : args) {
      argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    GPid pid = 0;
    int out_fd = -1;
    GError* error = nullptr;
    ASSERT_TRUE(g_spawn_async_with_pipes(
        nullptr, argv.data(), nullptr,
        static_cast<GSpawnFlags>(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDERR_TO_DEV_NULL), nullptr,
        nullptr, &pid, nullptr, &out_fd, nullptr, &error))
        << error->message;
    std::string out;
    const char* fifth = *output.format == '\0'                  ? "poll 5 "
                        : std::string(output.format) == "--csv" ? ",5,ok (0)"
                                                                : "\"poll\":5,";
    const bool saw_fifth = ReadUntil(out_fd, &out, fifth, 15000);
    EXPECT_TRUE(saw_fifth) << out;
    EXPECT_EQ(sim.Command("holding 1=7"), "ok");
    ReadUntil(out_fd, &out, "", 15000);
    int status = 0;
    waitpid(pid, &status, 0);
    g_spawn_close_pid(pid);
    close(out_fd);
    // The last failed poll decides, as always.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 4) << status << "\n" << out;
    EXPECT_EQ(output.read(out), wanted) << out;
  }
}

// The CSV columns say what the JSON says: the PDU address always, the
// reference when the registers were given with -r, and a device's exception
// in a column of its own.
TEST(CliLoop, CsvColumnsAreTheJsonOnes) {
  SimProcess sim({"--control"});
  ASSERT_TRUE(sim.started()) << sim.Log();
  const std::string tcp = "127.0.0.1:" + std::to_string(sim.port());
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> rows;  // status onwards
  } cases[] = {
      {{"-r", "1", "-c", "3"}, {"ok (0),,,0,1,u16,0", "ok (0),,,1,2,u16,1", "ok (0),,,2,3,u16,2"}},
      {{"-r", "17", "-c", "1", "-t", "s32"}, {"ok (0),,,16,17,s32,1048593"}},
      {{"-0", "-r", "1", "-c", "2"}, {"ok (0),,,1,,u16,1", "ok (0),,,2,,u16,2"}},
      {{"--start", "16", "-c", "2"}, {"ok (0),,,16,,u16,16", "ok (0),,,17,,u16,17"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"read-holding", "--tcp", tcp, "--csv"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(args[4] + " " + args[5]);
    const CliRun csv = RunDravik(args);
    EXPECT_EQ(csv.exit_code, 0) << csv.output;
    std::vector<std::string> rows;
    for (const std::string& line : Lines(csv.output)) {
      if (Split(line).size() == 9 && line.rfind("time,", 0) != 0) {
        rows.push_back(line.substr(line.find(",ok (0),") + 1));
      }
    }
    EXPECT_EQ(rows, c.rows) << csv.output;
    // The same addresses and references as the JSON output.
    args[3] = "--json";
    const JsonLines lines(RunDravik(args).output, kMixedOutput);
    ASSERT_GE(lines.size(), 1U);
    JsonArray* registers = json_object_get_array_member(lines.at(0), "registers");
    ASSERT_EQ(json_array_get_length(registers), c.rows.size());
    for (guint i = 0; i < json_array_get_length(registers); ++i) {
      JsonObject* r = json_array_get_object_element(registers, i);
      const std::vector<std::string> f = Split(c.rows[i]);
      EXPECT_EQ(std::to_string(IntMember(r, "address")), f[3]);
      EXPECT_EQ(
          json_object_has_member(r, "reference") ? std::to_string(IntMember(r, "reference")) : "",
          f[4]);
    }
  }
  ASSERT_EQ(sim.Command("fault exception:2,fn=3,count=1"), "ok");
  const CliRun exception = RunDravik({"read-holding", "--tcp", tcp, "--csv", "-r", "1", "-n", "2"});
  const std::vector<std::string> lines = Lines(exception.output);
  ASSERT_GE(lines.size(), 3U) << exception.output;
  const std::vector<std::string> failed = Split(lines[1]);
  ASSERT_EQ(failed.size(), 9U) << lines[1];
  EXPECT_EQ(failed[2], "device exception (15)");
  EXPECT_EQ(failed[3], "2");
  // The next poll is judged on its own answer.
  EXPECT_EQ(lines[2].substr(lines[2].find(",2,") + 3), "ok (0),,,0,1,u16,0") << exception.output;
}

// A real number that JSON cannot carry is null, with its raw registers and
// text beside it; the text and CSV outputs show the same text.
TEST(CliLoop, NotANumberIsOneRuleInEveryOutput) {
  SimProcess sim({"--holding=0=0xFFC0,0x0000,0x7F80,0x0000,0xFF80,0x0000,0x3FC0,0x0000"});
  ASSERT_TRUE(sim.started()) << sim.Log();
  const std::string tcp = "127.0.0.1:" + std::to_string(sim.port());
  const std::vector<std::string> args = {"read-holding", "--tcp", tcp, "-c", "4", "-t", "f32"};
  std::vector<std::string> json_args = args;
  json_args.emplace_back("--json");
  const JsonLines lines(RunDravik(json_args).output, kMixedOutput);
  ASSERT_GE(lines.size(), 1U);
  JsonArray* registers = json_object_get_array_member(lines.at(0), "registers");
  ASSERT_EQ(json_array_get_length(registers), 4U);
  const struct {
    const char* raw;
    const char* text;
    bool null;
  } wanted[] = {{"FFC00000", "nan", true},
                {"7F800000", "inf", true},
                {"FF800000", "-inf", true},
                {"3FC00000", "1.5", false}};
  for (guint i = 0; i < 4; ++i) {
    JsonObject* r = json_array_get_object_element(registers, i);
    EXPECT_EQ(StringMember(r, "raw"), wanted[i].raw);
    EXPECT_EQ(StringMember(r, "text"), wanted[i].text);
    JsonNode* value = json_object_get_member(r, "value");
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(JSON_NODE_HOLDS_NULL(value), wanted[i].null) << wanted[i].text;
  }
  const CliRun text = RunDravik(args);
  EXPECT_TRUE(Has(text.output, "  [0-1] nan\n  [2-3] inf\n  [4-5] -inf\n  [6-7] 1.5\n"))
      << text.output;
  std::vector<std::string> csv_args = args;
  csv_args.emplace_back("--csv");
  const CliRun csv = RunDravik(csv_args);
  for (const char* value : {",f32,nan\n", ",f32,inf\n", ",f32,-inf\n", ",f32,1.5\n"}) {
    EXPECT_TRUE(Has(csv.output, value)) << csv.output;
  }
}

// mbpoll's signed view beside a 16-bit value, asked for by mbpoll's -t 4 or
// by u16s; the plain u16 shows the value alone.
TEST(CliLoop, TheSignedViewIsShownWhenAskedFor) {
  SimProcess sim({"--holding=0=59769,5"});
  ASSERT_TRUE(sim.started()) << sim.Log();
  const std::string tcp = "127.0.0.1:" + std::to_string(sim.port());
  const struct {
    const char* type;
    const char* shown;
  } rows[] = {{"4", "  [1] 59769 (-5767)\n  [2] 5\n"},
              {"u16s", "  [0] 59769 (-5767)\n  [1] 5\n"},
              {"u16", "  [0] 59769\n  [1] 5\n"}};
  for (const auto& row : rows) {
    const bool mbpoll = std::string(row.type) == "4";
    const CliRun run = RunDravik({"read-holding", "--tcp", tcp, mbpoll ? "-r" : "--start",
                                  mbpoll ? "1" : "0", "-c", "2", "-t", row.type});
    EXPECT_TRUE(Has(run.output, row.shown)) << row.type << "\n" << run.output;
  }
}

TEST(CliLoop, CtrlCSaysItStopsAtOnceAndEndsWithTheSummary) {
  SimProcess sim;
  ASSERT_TRUE(sim.started()) << sim.Log();
  const std::string tcp = "127.0.0.1:" + std::to_string(sim.port());
  std::vector<std::string> args = {DRAVIK_CLI_PATH, "read-holding", "--tcp", tcp, "-l", "50"};
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (std::string& a : args) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);
  GPid pid = 0;
  int out_fd = -1;
  int err_fd = -1;
  GError* error = nullptr;
  ASSERT_TRUE(g_spawn_async_with_pipes(nullptr, argv.data(), nullptr, G_SPAWN_DO_NOT_REAP_CHILD,
                                       nullptr, nullptr, &pid, nullptr, &out_fd, &err_fd, &error))
      << error->message;
  std::string out;
  std::string err;
  EXPECT_TRUE(ReadUntil(out_fd, &out, "poll 2 ", 10000)) << out;
  kill(pid, SIGINT);
  EXPECT_TRUE(ReadUntil(err_fd, &err, "stopping: the exchange in progress ends now...\n", 10000))
      << err;
  ReadUntil(out_fd, &out, "", 10000);
  int status = 0;
  waitpid(pid, &status, 0);
  g_spawn_close_pid(pid);
  close(out_fd);
  close(err_fd);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(Has(out, "--- tcp " + tcp + " ---\n")) << out;
  EXPECT_TRUE(Has(out, " 0 errors, 0.0% frame loss")) << out;
}

// Ctrl-C during an exchange with a device that never answers: the exchange
// ends at once (not at its 5 s timeout), counts as sent and not answered,
// and the summary follows; a second Ctrl-C changes nothing of that. The
// bound is far below the timeout, with room for a loaded machine.
TEST(CliLoop, CtrlCEndsTheExchangeInProgress) {
  for (const int signals : {1, 2}) {
    SCOPED_TRACE(std::to_string(signals) + " Ctrl-C");
    // A listener that accepts connections (the kernel does) and never reads.
    LoopbackListener listener;
    ASSERT_TRUE(listener.ok());
    const std::string tcp = listener.endpoint();
    std::vector<std::string> args = {DRAVIK_CLI_PATH, "read-holding", "--tcp", tcp,      "-l",
                                     "500",           "-o",           "5",     "--json", "--trace"};
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (std::string& a : args) {
      argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    GPid pid = 0;
    int out_fd = -1;
    int err_fd = -1;
    GError* error = nullptr;
    ASSERT_TRUE(g_spawn_async_with_pipes(nullptr, argv.data(), nullptr, G_SPAWN_DO_NOT_REAP_CHILD,
                                         nullptr, nullptr, &pid, nullptr, &out_fd, &err_fd, &error))
        << error->message;
    // The exchange is under way once the request has reached the listener
    // (JSON gives a poll's frames only with the poll's line).
    std::string out;
    std::string err;
    int connection = -1;
    const std::int64_t until = g_get_monotonic_time() + std::int64_t{10} * G_USEC_PER_SEC;
    while (connection < 0 && g_get_monotonic_time() < until) {
      pollfd p{listener.fd(), POLLIN, 0};
      if (poll(&p, 1, 100) > 0) {
        connection = accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
      }
    }
    ASSERT_GE(connection, 0) << "no connection";
    pollfd request{connection, POLLIN, 0};
    ASSERT_EQ(poll(&request, 1, 10000), 1) << "no request";
    const std::int64_t sent = g_get_monotonic_time();
    for (int i = 0; i < signals; ++i) {
      kill(pid, SIGINT);
    }
    const bool ended = ReadUntil(out_fd, &out, "\"summary\"", 2500);
    const std::int64_t summary_us = g_get_monotonic_time() - sent;
    ReadUntil(out_fd, &out, "", 10000);
    ReadUntil(err_fd, &err, "", 10000);
    int status = 0;
    waitpid(pid, &status, 0);
    g_spawn_close_pid(pid);
    close(out_fd);
    close(err_fd);
    close(connection);
    listener.Close();
    EXPECT_TRUE(ended) << "no summary within 2.5 s of Ctrl-C (the timeout is 5 s)\n" << out;
    EXPECT_LT(summary_us, 2500000);
    // Not killed by the signal: the program ended by itself, and the poll
    // cut short does not decide the exit status.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << out << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_TRUE(Has(err, "stopping: the exchange in progress ends now...")) << err;
    const JsonLines lines(out, kMixedOutput);
    ASSERT_EQ(lines.size(), 2U) << out;
    EXPECT_EQ(IntMember(lines.at(0), "poll"), 1);
    EXPECT_NE(IntMember(lines.at(0), "status"), 0) << out;
    EXPECT_TRUE(json_object_get_boolean_member_with_default(lines.at(0), "interrupted", FALSE))
        << out;
    EXPECT_LT(IntMember(lines.at(0), "elapsed_us"), 2500000) << out;
    JsonObject* summary = json_object_get_object_member(lines.at(1), "summary");
    ASSERT_NE(summary, nullptr) << out;
    EXPECT_EQ(IntMember(summary, "transmitted"), 1);
    EXPECT_EQ(IntMember(summary, "received"), 0);
    EXPECT_EQ(IntMember(summary, "errors"), 1);
  }
}

TEST(CliLoop, CsvRowsAndOnlyTheChanges) {
  SimProcess sim({"--control"});
  ASSERT_TRUE(sim.started()) << sim.Log();
  const std::string tcp = "127.0.0.1:" + std::to_string(sim.port());
  const CliRun csv =
      RunDravik({"read-holding", "--tcp", tcp, "--start", "16", "-c", "2", "-n", "2", "--csv"});
  EXPECT_EQ(csv.exit_code, 0) << csv.output;
  gchar** rows = g_strsplit(csv.output.c_str(), "\n", -1);
  ASSERT_GE(g_strv_length(rows), 5U) << csv.output;
  EXPECT_STREQ(rows[0], "time,poll,status,exception,record,address,reference,type,value");
  const struct {
    const char* poll;
    const char* rest;
  } wanted[] = {{"1", "ok (0),,,16,,u16,16"},
                {"1", "ok (0),,,17,,u16,17"},
                {"2", "ok (0),,,16,,u16,16"},
                {"2", "ok (0),,,17,,u16,17"}};
  for (int i = 0; i < 4; ++i) {
    gchar** fields = g_strsplit(rows[i + 1], ",", 3);
    ASSERT_EQ(g_strv_length(fields), 3U) << rows[i + 1];
    // An ISO 8601 time with its offset, then the poll and the rest.
    GDateTime* when = g_date_time_new_from_iso8601(fields[0], nullptr);
    EXPECT_NE(when, nullptr) << fields[0];
    if (when != nullptr) {
      g_date_time_unref(when);
    }
    EXPECT_STREQ(fields[1], wanted[i].poll);
    EXPECT_STREQ(fields[2], wanted[i].rest);
    g_strfreev(fields);
  }
  g_strfreev(rows);

  // --changes: the first poll shows both values; a poll where nothing
  // changed shows nothing; a change shows that value alone.
  SimProcess changing({"--control"});
  ASSERT_TRUE(changing.started());
  const std::string tcp2 = "127.0.0.1:" + std::to_string(changing.port());
  const CliRun first = RunDravik(
      {"read-holding", "--tcp", tcp2, "--start", "16", "-c", "2", "-n", "3", "--changes"});
  EXPECT_EQ(first.exit_code, 0) << first.output;
  EXPECT_TRUE(Has(first.output, "poll 1 ")) << first.output;
  EXPECT_FALSE(Has(first.output, "poll 2 ")) << first.output;
  EXPECT_FALSE(Has(first.output, "poll 3 ")) << first.output;
  EXPECT_TRUE(Has(first.output, "3 frames transmitted, 3 received")) << first.output;
}

}  // namespace
}  // namespace dravik::testing
