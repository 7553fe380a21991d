// docs/cli.md's table of letters, read from the document itself and checked
// row by row against the installed mbpoll and against dravik, so that the
// document cannot drift from either:
//   - the mbpoll column quotes `mbpoll -h` word for word, every letter that
//     `mbpoll -h` lists has a row, and a letter marked "—" is one mbpoll
//     refuses as an invalid option; -q and -w, which `mbpoll -h` leaves out,
//     do what the row says;
//   - "same" holds: dravik accepts the ends of the range mbpoll states and
//     refuses just past them, and its default (in its --help) is mbpoll's;
//     "differs" rows differ in one of these at least; "refused" letters are
//     refused with a line that names them; "own" letters are dravik's.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/e2e_support.h"

namespace dravik::testing {
namespace {

struct DocRow {
  char letter = 0;
  std::string mbpoll;  // the quoted `mbpoll -h` text, "—", or a description
  std::string dravik;  // "same: ...", "refused", ...
  [[nodiscard]] bool Quoted() const {
    return mbpoll.size() > 2 && mbpoll.front() == '`' && mbpoll.back() == '`';
  }
  [[nodiscard]] std::string Quote() const { return mbpoll.substr(1, mbpoll.size() - 2); }
  [[nodiscard]] std::string Kind() const { return dravik.substr(0, dravik.find_first_of(": (,")); }
};

std::string Trim(const std::string& text) {
  const std::size_t first = text.find_first_not_of(' ');
  const std::size_t last = text.find_last_not_of(' ');
  return first == std::string::npos ? "" : text.substr(first, last - first + 1);
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    out.push_back(line);
  }
  return out;
}

// The rows of the table headed "| Letter | mbpoll | dravik | Why |".
std::vector<DocRow> ReadTable(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  std::vector<DocRow> rows;
  bool inside = false;
  for (const std::string& line : Lines(text.str())) {
    if (line.rfind("| Letter | mbpoll | dravik |", 0) == 0) {
      inside = true;
      continue;
    }
    if (!inside || line.rfind("|---", 0) == 0) {
      continue;
    }
    if (line.empty() || line[0] != '|') {
      break;
    }
    std::vector<std::string> cells;
    std::size_t at = 1;
    for (std::size_t bar; (bar = line.find(" |", at)) != std::string::npos; at = bar + 2) {
      cells.push_back(Trim(line.substr(at, bar - at)));
    }
    if (cells.size() < 3 || cells[0].size() != 4 || cells[0][1] != '-') {
      ADD_FAILURE() << "not a row of one letter: " << line;
      continue;
    }
    rows.push_back({cells[0][2], cells[1], cells[2]});
  }
  return rows;
}

struct MbpollHelp {
  std::map<char, std::vector<std::string>> descriptions;  // letter -> its lines' texts
  std::set<char> serial;  // the letters under "Options for ModBus RTU"
};

MbpollHelp ReadMbpollHelp(const std::string& text) {
  MbpollHelp help;
  const std::regex option(R"(^  -(\S)(?: \S+)?\s{2,}(.*)$)");
  bool serial = false;
  for (const std::string& line : Lines(text)) {
    if (line.rfind("Options for ", 0) == 0) {
      serial = line.find("RTU") != std::string::npos;
    }
    std::smatch m;
    if (std::regex_match(line, m, option)) {
      const char letter = m[1].str()[0];
      help.descriptions[letter].push_back(Trim(m[2].str()));
      if (serial) {
        help.serial.insert(letter);
      }
    }
  }
  return help;
}

// "(1200-921600, ...", "(7 or 8, ...", "(0.01 - 10.00, ...": the two ends.
bool RangeIn(const std::string& quote, std::string* low, std::string* high) {
  std::smatch m;
  if (std::regex_search(quote, m, std::regex(R"(\((\d+(?:\.\d+)?) ?(?:-|or) ?(\d+(?:\.\d+)?),)"))) {
    *low = m[1].str();
    *high = m[2].str();
    return true;
  }
  return false;
}

// "19200 is default", "1.00 s is default", "even is default".
std::string MbpollDefault(const std::string& quote) {
  std::smatch m;
  return std::regex_search(quote, m, std::regex(R"(([\w.]+)(?: s)? is default)")) ? m[1].str() : "";
}

// The default a dravik help line states: "(default 9600; ...)".
std::string DravikDefault(const std::string& help_line) {
  std::smatch m;
  return std::regex_search(help_line, m, std::regex(R"(default ([\w.]+))")) ? m[1].str() : "";
}

bool SameValue(const std::string& a, const std::string& b) {
  char* end_a = nullptr;
  char* end_b = nullptr;
  const double x = std::strtod(a.c_str(), &end_a);
  const double y = std::strtod(b.c_str(), &end_b);
  if (!a.empty() && !b.empty() && *end_a == '\0' && *end_b == '\0') {
    return x == y;
  }
  return !a.empty() && a == b;
}

// Just past an end of a range: one whole step for integers, a fraction for
// decimals.
std::string Past(const std::string& end, bool below) {
  if (end.find('.') == std::string::npos) {
    return std::to_string(std::strtoll(end.c_str(), nullptr, 10) + (below ? -1 : 1));
  }
  const double value = std::strtod(end.c_str(), nullptr);
  std::ostringstream out;
  out << (below ? value / 2 : value * 1.05);
  return out.str();
}

const char* const kCommands[] = {"read-holding",    "read-file",      "write-file",
                                 "fn100",           "transit-write",  "transit-receive",
                                 "transit-request", "transit-modbus", "identity"};

// The line of `dravik COMMAND --help` for -X, from any command's screen.
std::string DravikHelpLine(char letter) {
  const std::string prefix = std::string("  -") + letter + ", --";
  for (const char* command : kCommands) {
    for (const std::string& line : Lines(RunDravik({command, "--help"}).output)) {
      if (line.rfind(prefix, 0) == 0) {
        return line;
      }
    }
  }
  return "";
}

TEST(CliDocument, EveryLetterIsTrueAgainstMbpollAndDravik) {
  const std::string mbpoll = DRAVIK_MBPOLL_PATH;
  if (mbpoll.empty()) {
    GTEST_SKIP() << "mbpoll not installed";
  }
  const std::vector<DocRow> rows = ReadTable(DRAVIK_CLI_DOC);
  ASSERT_GE(rows.size(), 20U) << "the table of letters was not found in " << DRAVIK_CLI_DOC;
  std::string help_text;
  RunProgram({mbpoll, "-h"}, 10000, &help_text);
  const MbpollHelp help = ReadMbpollHelp(help_text);
  ASSERT_GE(help.descriptions.size(), 15U) << help_text;
  SimProcess sim;
  ASSERT_TRUE(sim.started()) << sim.Log();
  const std::string tcp = "127.0.0.1:" + std::to_string(sim.port());

  std::set<char> documented;
  for (const DocRow& row : rows) {
    SCOPED_TRACE(std::string("-") + row.letter + " | " + row.mbpoll + " | " + row.dravik);
    EXPECT_TRUE(documented.insert(row.letter).second) << "two rows for one letter";
    const auto listed = help.descriptions.find(row.letter);
    // The mbpoll column.
    if (row.Quoted()) {
      ASSERT_NE(listed, help.descriptions.end()) << "mbpoll -h has no -" << row.letter;
      EXPECT_NE(std::find(listed->second.begin(), listed->second.end(), row.Quote()),
                listed->second.end())
          << "not mbpoll -h's words:\n"
          << help_text;
    } else if (row.mbpoll == "—") {
      EXPECT_EQ(listed, help.descriptions.end()) << "mbpoll -h lists it";
      std::string output;
      RunProgram({mbpoll, std::string("-") + row.letter, "1", "127.0.0.1"}, 10000, &output);
      EXPECT_NE(output.find(std::string("invalid option -- '") + row.letter + "'"),
                std::string::npos)
          << output;
    } else if (row.letter == 'w') {
      std::string output;
      EXPECT_EQ(RunProgram({mbpoll, "-w"}, 10000, &output), 0) << output;
      EXPECT_NE(output.find("GNU General Public License"), std::string::npos) << output;
    } else if (row.letter == 'q') {
      // Quiet: the values without the banner and the settings block.
      std::string quiet;
      std::string plain;
      const std::vector<std::string> poll = {"-a", "247",      "-p", std::to_string(sim.port()),
                                             "-1", "127.0.0.1"};
      std::vector<std::string> args = {mbpoll, "-q"};
      args.insert(args.end(), poll.begin(), poll.end());
      EXPECT_EQ(RunProgram(args, 10000, &quiet), 0) << quiet;
      args.erase(args.begin() + 1);
      EXPECT_EQ(RunProgram(args, 10000, &plain), 0) << plain;
      EXPECT_NE(plain.find("Protocol configuration"), std::string::npos) << plain;
      EXPECT_EQ(quiet.find("Protocol configuration"), std::string::npos) << quiet;
      EXPECT_NE(quiet.find("[1]:"), std::string::npos) << quiet;
    } else {
      ADD_FAILURE() << "an mbpoll column this test cannot check";
    }

    // The dravik column.
    const std::string kind = row.Kind();
    const std::string letter = std::string("-") + row.letter;
    const bool serial = help.serial.count(row.letter) > 0;
    const auto accepted = [&](const std::string& value) {
      std::vector<std::string> args =
          serial ? std::vector<std::string>{"read-holding", "--serial", "/nonexistent/ttyUSB9"}
                 : std::vector<std::string>{"read-holding", "--tcp", tcp};
      args.push_back(letter);
      if (!value.empty()) {
        args.push_back(value);
      }
      return RunDravik(args).exit_code != 2;
    };
    if (kind == "refused") {
      const CliRun run = RunDravik({"read-holding", "--tcp", tcp, letter, "1"});
      EXPECT_EQ(run.exit_code, 2) << run.output;
      EXPECT_NE(run.output.find("dravik read-holding: " + letter), std::string::npos) << run.output;
    } else if (kind == "own") {
      EXPECT_FALSE(DravikHelpLine(row.letter).empty()) << "no dravik screen lists " << letter;
    } else if (kind == "same" || kind == "differs") {
      const std::string line = DravikHelpLine(row.letter);
      ASSERT_FALSE(line.empty()) << "no dravik screen lists " << letter;
      std::vector<std::string> differences;
      const std::string quote = row.Quoted() ? row.Quote() : "";
      std::string low;
      std::string high;
      if (RangeIn(quote, &low, &high)) {
        for (const std::string& inside : {low, high}) {
          if (!accepted(inside)) {
            differences.push_back("refuses " + inside);
          }
        }
        for (const std::string& outside : {Past(low, true), Past(high, false)}) {
          if (accepted(outside)) {
            differences.push_back("accepts " + outside);
          }
        }
      }
      if (const std::string theirs = MbpollDefault(quote); !theirs.empty()) {
        const std::string ours = DravikDefault(line);
        if (!SameValue(theirs, ours)) {
          differences.push_back("default " + (ours.empty() ? "none stated" : ours) + ", mbpoll's " +
                                theirs);
        }
      }
      std::string found;
      for (const std::string& d : differences) {
        found += d + "; ";
      }
      if (kind == "same") {
        EXPECT_TRUE(differences.empty()) << "marked same, but dravik " << found << "\n" << line;
      } else {
        EXPECT_FALSE(differences.empty()) << "marked differs, but nothing differs\n" << line;
      }
    } else {
      EXPECT_TRUE(kind == "check" || kind == "partly") << "unknown kind \"" << kind << "\"";
    }
  }
  // Every letter mbpoll lists has its row, and so have -q and -w.
  for (const auto& [letter, lines] : help.descriptions) {
    EXPECT_EQ(documented.count(letter), 1U) << "no row for mbpoll's -" << letter;
  }
  EXPECT_EQ(documented.count('q'), 1U);
  EXPECT_EQ(documented.count('w'), 1U);
}

}  // namespace
}  // namespace dravik::testing
