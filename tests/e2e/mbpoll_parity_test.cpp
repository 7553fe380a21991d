// The letters mean what mbpoll's mean: the same options given to mbpoll and
// to dravik, against dravik-sim and against libmodbus's server, read the
// same registers and show the same values under the same labels. Each row
// is one habit: references from 1, -0, -c counting values, mbpoll's -t
// forms with their low-word-first default, -B.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "tests/e2e/e2e_support.h"

namespace dravik::testing {
namespace {

struct Shown {
  std::int64_t label;
  std::string text;
};

// mbpoll's "[17]: \t65535 (-1)" lines.
std::vector<Shown> MbpollValues(const std::string& output) {
  std::vector<Shown> out;
  const std::regex line(R"(^\[(\d+)\]:\s+(\S+))");
  std::size_t at = 0;
  while (at < output.size()) {
    const std::size_t end = std::min(output.find('\n', at), output.size());
    const std::string text = output.substr(at, end - at);
    std::smatch m;
    if (std::regex_search(text, m, line)) {
      out.push_back({std::stoll(m[1].str()), m[2].str()});
    }
    at = end + 1;
  }
  return out;
}

std::vector<Shown> DravikValues(const std::string& output, bool zero_based) {
  std::vector<Shown> out;
  const JsonLines lines(output, kMixedOutput);
  if (lines.size() == 0 || !json_object_has_member(lines.at(0), "registers")) {
    return out;
  }
  JsonArray* registers = json_object_get_array_member(lines.at(0), "registers");
  for (guint i = 0; i < json_array_get_length(registers); ++i) {
    JsonObject* r = json_array_get_object_element(registers, i);
    out.push_back({IntMember(r, zero_based ? "address" : "reference"), StringMember(r, "text")});
  }
  return out;
}

// The same number, whether written "0x0011" or "0x11", "3.14159" or
// "3.1415927".
bool SameValue(const std::string& a, const std::string& b) {
  const bool hex = a.rfind("0x", 0) == 0 || b.rfind("0x", 0) == 0;
  if (hex) {
    return std::strtoll(a.c_str(), nullptr, 16) == std::strtoll(b.c_str(), nullptr, 16);
  }
  const double x = std::strtod(a.c_str(), nullptr);
  const double y = std::strtod(b.c_str(), nullptr);
  return x == y || std::fabs(x - y) <= 1e-5 * std::max(std::fabs(x), std::fabs(y));
}

struct Server {
  const char* name;
  PeerProgram program;  // empty path: dravik-sim
};

class MbpollParity : public ::testing::TestWithParam<int> {};

TEST_P(MbpollParity, TheSameOptionsShowTheSameValues) {
  const std::string mbpoll = DRAVIK_MBPOLL_PATH;
  if (mbpoll.empty()) {
    GTEST_SKIP() << "mbpoll not installed";
  }
  const bool libmodbus = GetParam() == 1;
  std::unique_ptr<SimProcess> server =
      libmodbus ? std::make_unique<SimProcess>(PeerProgram{DRAVIK_LIBMODBUS_SERVER_PATH},
                                               std::vector<std::string>{})
                : std::make_unique<SimProcess>(
                      std::vector<std::string>{"--holding", "100=0x4049,0x0FDB,0x1234,0x5678"});
  ASSERT_TRUE(server->started()) << server->Log();
  const std::string port = std::to_string(server->port());
  const std::vector<std::vector<std::string>> rows = {
      {"-t", "4", "-r", "17", "-c", "3"},        {"-t", "3", "-r", "1", "-c", "2"},
      {"-t", "4:hex", "-r", "17", "-c", "2"},    {"-0", "-t", "4", "-r", "16", "-c", "2"},
      {"-t", "4:int", "-r", "101", "-c", "2"},   {"-t", "4:int", "-B", "-r", "101", "-c", "2"},
      {"-t", "4:float", "-r", "101", "-c", "1"}, {"-t", "4:float", "-B", "-r", "101", "-c", "1"},
      {"-t", "3:int", "-r", "5", "-c", "2"},     {"-t", "3:hex", "-0", "-r", "9", "-c", "1"},
  };
  for (const auto& row : rows) {
    std::string joined;
    for (const std::string& a : row) {
      joined += a + " ";
    }
    SCOPED_TRACE(joined);
    std::vector<std::string> theirs = {mbpoll, "-m", "tcp", "-a", "247", "-p", port, "-1"};
    theirs.insert(theirs.end(), row.begin(), row.end());
    theirs.emplace_back("127.0.0.1");
    std::string their_output;
    ASSERT_EQ(RunProgram(theirs, 10000, &their_output), 0) << their_output;
    // The same letters, the command named by the table of -t.
    const bool input = row[row[0] == "-0" ? 2 : 1][0] == '3';
    std::vector<std::string> ours = {input ? "read-input" : "read-holding",
                                     "--tcp",
                                     "127.0.0.1",
                                     "-m",
                                     "tcp",
                                     "-a",
                                     "247",
                                     "-p",
                                     port,
                                     "-1",
                                     "--json"};
    ours.insert(ours.end(), row.begin(), row.end());
    const CliRun run = RunDravik(ours);
    ASSERT_EQ(run.exit_code, 0) << run.output;
    const bool zero_based = row[0] == "-0" || std::find(row.begin(), row.end(), "-0") != row.end();
    const std::vector<Shown> want = MbpollValues(their_output);
    const std::vector<Shown> got = DravikValues(run.output, zero_based);
    ASSERT_FALSE(want.empty()) << their_output;
    ASSERT_EQ(got.size(), want.size()) << their_output << "\n" << run.output;
    for (std::size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(got[i].label, want[i].label) << their_output << "\n" << run.output;
      EXPECT_TRUE(SameValue(got[i].text, want[i].text))
          << want[i].text << " vs " << got[i].text << "\n"
          << their_output << "\n"
          << run.output;
    }
  }
}

// mbpoll's -t 4 shows a 16-bit value of 32768 or more with its signed view,
// "59769 (-5767)": dravik's text output shows the same words for -t 4, on
// both sides of the boundary.
TEST(MbpollParityText, TheSignedViewReadsAsMbpollShowsIt) {
  const std::string mbpoll = DRAVIK_MBPOLL_PATH;
  if (mbpoll.empty()) {
    GTEST_SKIP() << "mbpoll not installed";
  }
  SimProcess sim({"--holding", "0=59769,5,32768,32767,65535"});
  ASSERT_TRUE(sim.started()) << sim.Log();
  const std::string port = std::to_string(sim.port());
  std::string theirs;
  ASSERT_EQ(RunProgram({mbpoll, "-q", "-a", "247", "-p", port, "-1", "-t", "4", "-r", "1", "-c",
                        "5", "127.0.0.1"},
                       10000, &theirs),
            0)
      << theirs;
  const CliRun ours = RunDravik(
      {"read-holding", "--tcp", "127.0.0.1", "-p", port, "-t", "4", "-r", "1", "-c", "5"});
  ASSERT_EQ(ours.exit_code, 0) << ours.output;
  // "[1]: \t59769 (-5767)" and "  [1] 59769 (-5767)": the label and the rest.
  const auto shown = [](const std::string& output, const std::regex& line) {
    std::vector<std::pair<std::string, std::string>> out;
    for (auto it = std::sregex_iterator(output.begin(), output.end(), line);
         it != std::sregex_iterator(); ++it) {
      out.emplace_back((*it)[1].str(), (*it)[2].str());
    }
    return out;
  };
  const auto want = shown(theirs, std::regex(R"(\[(\d+)\]:\s+([^\n]+))"));
  const auto got = shown(ours.output, std::regex(R"(\n  \[(\d+)\] ([^\n]+))"));
  ASSERT_EQ(want.size(), 5U) << theirs;
  EXPECT_EQ(got, want) << theirs << "\n" << ours.output;
}

INSTANTIATE_TEST_SUITE_P(Servers, MbpollParity, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int>& param) {
                           return std::string(param.param == 0 ? "dravik_sim" : "libmodbus");
                         });

}  // namespace
}  // namespace dravik::testing
