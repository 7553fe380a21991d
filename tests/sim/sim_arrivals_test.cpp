// The arrival log's grouping of requests into polls and its line format.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "sim/arrivals.h"

namespace dravik::sim {
namespace {

TEST(Arrivals, QuietTimeSeparatesPolls) {
  const struct {
    double time;
    std::uint32_t registers;
  } requests[] = {
      // A poll of three one-register requests, back to back.
      {100.000, 1},
      {100.001, 1},
      {100.150, 1},  // still within 200 ms of the one before
      // The next poll, one request of ten registers; then one just past the gap.
      {101.000, 10},
      {101.2005, 0},
      // A chain of requests each within the gap stays one poll however long it grows.
      {102.0, 2},
      {102.19, 2},
      {102.38, 2},
  };
  ConnectionArrivals connection("127.0.0.1:1502", "127.0.0.1:40000", 0.2);
  for (const auto& request : requests) {
    connection.Note(request.time, request.registers);
  }
  const auto polls = connection.Polls();
  ASSERT_EQ(polls.size(), 4U);
  const struct {
    double time;
    std::uint32_t requests;
    std::uint32_t registers;
  } expected[] = {{100.0, 3, 3}, {101.0, 1, 10}, {101.2005, 1, 0}, {102.0, 3, 6}};
  for (std::size_t i = 0; i < polls.size(); ++i) {
    EXPECT_DOUBLE_EQ(polls[i].time, expected[i].time) << i;
    EXPECT_EQ(polls[i].requests, expected[i].requests) << i;
    EXPECT_EQ(polls[i].registers, expected[i].registers) << i;
  }
  EXPECT_EQ(connection.Line(),
            "127.0.0.1:1502 127.0.0.1:40000 100.000000 3 3 101.000000 1 10 "
            "101.200500 1 0 102.000000 3 6");
}

// A log file of one test's own, removed at its end.
class ArrivalFile {
 public:
  ArrivalFile()
      : path_((std::filesystem::temp_directory_path() / "dravik-arrivals-XXXXXX").string()) {
    const int fd = mkstemp(path_.data());
    if (fd >= 0) {
      close(fd);
    }
  }
  ~ArrivalFile() { (void)std::remove(path_.c_str()); }
  ArrivalFile(const ArrivalFile&) = delete;
  ArrivalFile& operator=(const ArrivalFile&) = delete;
  [[nodiscard]] const std::string& path() const { return path_; }
  // Its lines, at most 10.
  [[nodiscard]] std::vector<std::string> Lines() const {
    std::ifstream input(path_);
    std::vector<std::string> lines;
    for (std::string line; lines.size() < 10 && std::getline(input, line);) {
      lines.push_back(line);
    }
    return lines;
  }

 private:
  std::string path_;
};

TEST(Arrivals, LinesOfClosedAndStillOpenConnections) {
  const ArrivalFile file;
  {
    ArrivalLog log(file.path(), 50);
    std::string error;
    ASSERT_TRUE(log.Open(&error)) << error;
    const auto first = log.Begin("127.0.0.1:1", "127.0.0.1:2");
    const auto second = log.Begin("127.0.0.1:1", "127.0.0.1:3");
    const auto silent = log.Begin("127.0.0.1:4", "127.0.0.1:5");
    first->Note(10.0, 4);
    first->Note(10.06, 4);  // past 50 ms: a poll of its own
    second->Note(20.0, 0);
    log.End(second);
    log.WriteOpen();
    (void)silent;
  }
  const std::vector<std::string> expected = {"127.0.0.1:1 127.0.0.1:3 20.000000 1 0",
                                             "127.0.0.1:1 127.0.0.1:2 10.000000 1 4 10.060000 1 4",
                                             "127.0.0.1:4 127.0.0.1:5"};
  EXPECT_EQ(file.Lines(), expected);
}

// At exit the log writes the lines of the connections still open while
// their detached workers go on serving: a worker may note another request
// and end its connection after that. Its record must still be there (under
// AddressSanitizer a freed one fails here), and its line is not written twice.
TEST(Arrivals, AWorkerOutlastingTheLastLinesKeepsItsRecord) {
  const ArrivalFile file;
  {
    ArrivalLog log(file.path(), 50);
    std::string error;
    ASSERT_TRUE(log.Open(&error)) << error;
    const auto late = log.Begin("127.0.0.1:1", "127.0.0.1:2");
    late->Note(10.0, 4);
    log.WriteOpen();
    late->Note(11.0, 2);
    EXPECT_EQ(late->Polls().size(), 2U);
    log.End(late);
    // A connection that comes after the last lines still gets its own.
    const auto after = log.Begin("127.0.0.1:1", "127.0.0.1:3");
    after->Note(12.0, 1);
    log.End(after);
  }
  const std::vector<std::string> expected = {"127.0.0.1:1 127.0.0.1:2 10.000000 1 4",
                                             "127.0.0.1:1 127.0.0.1:3 12.000000 1 1"};
  EXPECT_EQ(file.Lines(), expected);
}

TEST(Arrivals, OpenFailsWithThePath) {
  ArrivalLog log("/nonexistent-folder/arrivals", 200);
  std::string error;
  EXPECT_FALSE(log.Open(&error));
  EXPECT_NE(error.find("/nonexistent-folder/arrivals"), std::string::npos) << error;
}

}  // namespace
}  // namespace dravik::sim
