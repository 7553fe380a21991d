// Bad input files for every program that reads one (dravik's channel files,
// dravik-sim's configuration and line script, dravikd's fleet file): a JSON text nested to
// crash a recursive parser, a huge file, /dev/zero, a directory, a FIFO, a
// NUL byte with text after it, a duplicate member. Each program must end
// at once with exit status 3 and one error that names the file; a sound
// file of the same kind is used as it should be, so that the table can
// fail for a real fault.
#include <glib.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "tests/e2e/e2e_support.h"
#include "tests/sim/sim_harness.h"

namespace dravik::testing {
namespace {

// Outside the sanitizers (which reserve far more address space), the
// programs run with 2 GiB of it: a program that reads /dev/zero without a
// cap fails the test instead of taking the machine's memory.
std::vector<std::string> Bounded(std::vector<std::string> argv) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return argv;
#else
  std::vector<std::string> out = {"/bin/sh", "-c", R"(ulimit -v 2097152 && exec "$0" "$@")"};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
#endif
}

class InputFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    gchar* made = g_dir_make_tmp("bad-input-XXXXXX", nullptr);
    ASSERT_NE(made, nullptr);
    dir_ = made;
    g_free(made);
    ASSERT_EQ(mkfifo(Path("fifo.json").c_str(), 0600), 0);
    ASSERT_EQ(g_mkdir(Path("dir.json").c_str(), 0700), 0);
  }
  void TearDown() override {
    for (const std::string& path : made_) {
      g_remove(path.c_str());  // files and the one directory alike
    }
    g_rmdir(dir_.c_str());
  }
  std::string Path(const std::string& name) {
    made_.push_back(dir_ + "/" + name);
    return made_.back();
  }
  std::string Write(const std::string& name, const std::string& text) {
    std::string path = Path(name);
    EXPECT_TRUE(
        g_file_set_contents(path.c_str(), text.data(), static_cast<gssize>(text.size()), nullptr));
    return path;
  }

  struct BadFile {
    const char* name;
    std::string path;
    const char* message;
  };
  // The table, for a program whose sound file is `sound` (a JSON object).
  std::vector<BadFile> BadFiles(const std::string& sound) {
    const std::string body = sound.substr(1);  // after the opening brace
    const std::string nested =
        "{\"transport\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
    return {
        {"nested", Write("nested.json", nested), "nested deeper than 64 levels"},
        {"huge", Write("huge.json", "{" + std::string(2 << 20, ' ') + body), "larger than 1 MiB"},
        {"/dev/zero", "/dev/zero", "not a regular file"},
        {"a directory", dir_ + "/dir.json", "not a regular file"},
        {"a FIFO", dir_ + "/fifo.json", "not a regular file"},
        {"NUL bytes", Write("nul.json", sound + std::string(1, '\0') + "{\"x\": 1}"),
         "holds a NUL byte"},
        {"a duplicate member",
         Write("duplicate.json", sound.substr(0, sound.size() - 1) + ", " + body),
         "duplicate member"},
    };
  }

  std::string dir_;
  std::vector<std::string> made_;
};

TEST_F(InputFiles, TheCommandLineRefusesEachBadChannelFileWithStatus3) {
  SimProcess sim;
  ASSERT_TRUE(sim.started());
  const std::string sound = R"({"transport": {"type": "tcp", "host": "127.0.0.1", "port": ")" +
                            std::to_string(sim.port()) + R"("}, "params": {"protocol": "5"}})";
  const CliRun good =
      RunDravik({"read-holding", "--channel", Write("good.json", sound), "--quantity", "1"});
  EXPECT_EQ(good.exit_code, 0) << good.output;
  for (const BadFile& bad : BadFiles(sound)) {
    std::string output;
    const int code = RunProgram(
        Bounded({DRAVIK_CLI_PATH, "read-holding", "--channel", bad.path, "--quantity", "1"}), 10000,
        &output);
    EXPECT_EQ(code, 3) << bad.name << ": " << output;
    EXPECT_NE(output.find("channel file " + bad.path + ": "), std::string::npos)
        << bad.name << ": " << output;
    EXPECT_NE(output.find(bad.message), std::string::npos) << bad.name << ": " << output;
  }
}

TEST_F(InputFiles, TheSimulatorRefusesEachBadConfigurationWithStatus3) {
  const std::string sound = R"({"units": [247], "holding": {"count": 16, "fill": "index"}})";
  {
    SimProcess good({"-c", Write("good.json", sound)});
    EXPECT_TRUE(good.started()) << good.Log();
  }
  for (const BadFile& bad : BadFiles(sound)) {
    std::string output;
    const int code = RunProgram(
        Bounded({DRAVIK_SIM_PATH, "-c", bad.path, "--listen", "127.0.0.1:0"}), 10000, &output);
    EXPECT_EQ(code, 3) << bad.name << ": " << output;
    EXPECT_NE(output.find(bad.path + ": "), std::string::npos) << bad.name << ": " << output;
    EXPECT_NE(output.find(bad.message), std::string::npos) << bad.name << ": " << output;
  }
}

TEST_F(InputFiles, TheDaemonRefusesEachBadFleetFileWithStatus3) {
#ifndef DRAVIKD_PATH
  GTEST_SKIP() << "dravikd is not built here";
#else
  const std::string sound =
      R"({"devices": [{"name": "a", "tcp": "127.0.0.1:1", "points": [{"name": "p", "address": 0}]}]})";
  std::string output;
  EXPECT_EQ(RunProgram({DRAVIKD_PATH, "--check", Write("good.json", sound)}, 10000, &output), 0)
      << output;
  for (const BadFile& bad : BadFiles(sound)) {
    output.clear();
    const int code = RunProgram(Bounded({DRAVIKD_PATH, "--check", bad.path}), 10000, &output);
    EXPECT_EQ(code, 3) << bad.name << ": " << output;
    EXPECT_NE(output.find(bad.path + ": "), std::string::npos) << bad.name << ": " << output;
    EXPECT_NE(output.find(bad.message), std::string::npos) << bad.name << ": " << output;
  }
#endif
}

// The line script is text, not JSON, but it is an input file like the
// others: a regular file of at most 1 MiB, without NUL bytes.
TEST_F(InputFiles, TheSimulatorRefusesABadLineScriptWithStatus3) {
  const struct {
    const char* name;
    std::string path;
    const char* message;
  } cases[] = {
      {"huge", Write("huge.txt", std::string(2 << 20, '\n')), "larger than 1 MiB"},
      {"/dev/zero", "/dev/zero", "not a regular file"},
      {"a FIFO", dir_ + "/fifo.json", "not a regular file"},
      {"NUL bytes", Write("nul.txt", std::string("\0x", 2)), "holds a NUL byte"},
  };
  for (const auto& c : cases) {
    std::string output;
    const int code =
        RunProgram(Bounded({DRAVIK_SIM_PATH, "--line-script", c.path, "--listen", "127.0.0.1:0"}),
                   10000, &output);
    EXPECT_EQ(code, 3) << c.name << ": " << output;
    EXPECT_NE(output.find(c.path + ": "), std::string::npos) << c.name << ": " << output;
    EXPECT_NE(output.find(c.message), std::string::npos) << c.name << ": " << output;
  }
}

}  // namespace
}  // namespace dravik::testing
