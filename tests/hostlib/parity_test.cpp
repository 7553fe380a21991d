// One reading of parity for both serial lines, as a table.
#include "hostlib/parity.h"

#include <gtest/gtest.h>

#include <string>

namespace dravik::host {
namespace {

TEST(Parity, WordsLettersAndNumbersOnEachLine) {
  const struct {
    const char* text;
    int device;   // the letter -P takes, or 0 when the device line refuses it
    int transit;  // the module's number, or -1 when refused
  } cases[] = {
      {"none", 'N', 0}, {"NONE", 'N', 0}, {"n", 'N', 0},    {"N", 'N', 0},    {"odd", 'O', 1},
      {"O", 'O', 1},    {"even", 'E', 2}, {"Even", 'E', 2}, {"e", 'E', 2},    {"mark", 0, 3},
      {"M", 0, 3},      {"space", 0, 4},  {"s", 0, 4},      {"0", 0, 0},      {"1", 0, 1},
      {"2", 0, 2},      {"3", 0, 3},      {"4", 0, 4},      {"5", 0, -1},     {"", 0, -1},
      {"ev", 0, -1},    {"evens", 0, -1}, {"02", 0, -1},    {"nonE", 'N', 0}, {"x", 0, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("\"") + c.text + "\"");
    Parity parity = Parity::kSpace;
    std::string problem;
    const bool device = ParseParity(c.text, ParityLine::kDevice, &parity, &problem);
    EXPECT_EQ(device, c.device != 0) << problem;
    if (device) {
      EXPECT_EQ(ParityLetter(parity), c.device);
    } else {
      EXPECT_NE(problem.find("none, even or odd (N, E, O)"), std::string::npos) << problem;
    }
    problem.clear();
    const bool transit = ParseParity(c.text, ParityLine::kTransit, &parity, &problem);
    EXPECT_EQ(transit, c.transit >= 0) << problem;
    if (transit) {
      EXPECT_EQ(ParityNumber(parity), c.transit);
    } else {
      EXPECT_NE(problem.find("none, odd, even, mark or space"), std::string::npos) << problem;
    }
  }
  EXPECT_STREQ(ParityWord(Parity::kEven), "even");
}

}  // namespace
}  // namespace dravik::host
