// The checks every JSON input passes before json-glib parses it: texts that
// would crash the parser, exhaust memory or be read silently wrong are
// refused with one error naming the input; every sound text still parses.
#include "common/json_input.h"

#include <fcntl.h>
#include <glib.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace dravik::common {
namespace {

std::string Nested(std::size_t levels, char open = '[', char close = ']') {
  return std::string(levels, open) + std::string(levels, close);
}

TEST(JsonInput, TextsThatWouldHarmTheParserAreRefusedBeforeParsing) {
  const std::string nul_text = std::string(R"({"a": 1,)") + '\0' + R"( "a": 2})";
  const std::string nul_in_string = std::string(R"({"a": "x)") + '\0' + R"(y"})";
  const std::string objects = [] {
    std::string text;
    for (int i = 0; i < 65; ++i) {
      text += R"({"m":)";
    }
    return text + "1" + std::string(65, '}');
  }();
  const struct {
    std::string text;
    const char* message;  // nullptr: accepted
  } cases[] = {
      {R"({"transport": {"type": "tcp"}, "params": {}})", nullptr},
      {Nested(kJsonMaxDepth), nullptr},
      {Nested(kJsonMaxDepth + 1), "origin: nested deeper than 64 levels (line 1)"},
      {"{\"transport\":" + Nested(100000) + "}", "nested deeper than 64 levels"},
      {objects, "nested deeper than 64 levels"},
      // Brackets inside strings are text, not nesting.
      {"[\"" + std::string(1000, '[') + "\"]", nullptr},
      {R"({"a": "\"[[[[", "b": "\\"})", nullptr},
      {nul_text, "origin: holds a NUL byte (line 1)"},
      {nul_in_string, "holds a NUL byte"},
      {R"({"a": "x\u0000y"})", "holds an escaped NUL character"},
      {R"({"a": 1, "b": 2, "a": 3})", R"(origin: duplicate member "a" (line 1))"},
      {"{\n\"a\": {\"x\": 1},\n\"b\": {\"x\": 2, \n\"x\": 3}}", R"(duplicate member "x" (line 4))"},
      // The same name however it is written.
      {R"({"ab": 1, "\u0061b": 2})", R"(duplicate member "ab")"},
      {R"({"\ud83d\ude00": 1, "😀": 2})", "duplicate member"},
      // The same name in different objects, or as a value, is no duplicate.
      {R"({"a": {"a": "a"}, "b": [{"a": 1}, {"a": 2}]})", nullptr},
      {R"({"a": "b", "b": "a"})", nullptr},
      {std::string(kJsonMaxBytes + 1, ' '), "origin: larger than 1 MiB"},
      {"", "origin: not valid JSON"},
      {"{", "origin: not valid JSON"},
      {"]]]]", "origin: not valid JSON"},
      {"\"unterminated [[[", "origin: not valid JSON"},
      // Whole numbers beyond 64 bits would be wrapped by the parser: refused
      // as written; the largest that fit, numbers with a fraction or an
      // exponent, and digits in strings pass.
      {R"({"interval_ms": 9223372036854775807, "b": -9223372036854775808})", nullptr},
      {"{\n\"interval_ms\": 9223372036854775808}",
       "origin: 9223372036854775808 is beyond a 64-bit whole number (line 2)"},
      {R"({"a": -9223372036854775809})", "-9223372036854775809 is beyond"},
      {R"({"a": [1, 18446744073709551616]})", "18446744073709551616 is beyond"},
      {R"({"a": 00000000000000000000001})", nullptr},  // json-glib takes leading zeros
      {R"({"a": 1e30, "b": 99999999999999999999.5, "c": "99999999999999999999"})", nullptr},
  };
  for (const auto& c : cases) {
    std::string error;
    const JsonNodePtr root = ParseJsonText(c.text, "origin", &error);
    const std::string shown = c.text.substr(0, 60);
    if (c.message == nullptr) {
      EXPECT_NE(root, nullptr) << shown << "\n  got: " << error;
    } else {
      EXPECT_EQ(root, nullptr) << shown;
      EXPECT_NE(error.find(c.message), std::string::npos) << shown << "\n  got: " << error;
    }
  }
}

TEST(JsonInput, AnUnnamedTextHasNoPrefix) {
  std::string error;
  EXPECT_FALSE(CheckJsonText(R"({"a": 1, "a": 1})", "", &error));
  EXPECT_EQ(error, R"(duplicate member "a" (line 1))");
}

class JsonFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    gchar* made = g_dir_make_tmp("json-input-XXXXXX", nullptr);
    ASSERT_NE(made, nullptr);
    dir_ = made;
    g_free(made);
  }
  void TearDown() override {
    for (const std::string& path : made_) {
      g_remove(path.c_str());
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

  std::string dir_;
  std::vector<std::string> made_;
};

TEST_F(JsonFiles, OnlyARegularFileOfAtMostTheLimitIsRead) {
  const std::string fifo = Path("fifo.json");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string subdir = Path("dir.json");
  ASSERT_EQ(g_mkdir(subdir.c_str(), 0700), 0);
  const struct {
    std::string path;
    const char* message;  // nullptr: read
  } cases[] = {
      {Write("ok.json", R"({"a": [1, 2]})"), nullptr},
      {Write("limit.json", "[" + std::string(kJsonMaxBytes - 2, ' ') + "]"), nullptr},
      {Write("huge.json", "[" + std::string(kJsonMaxBytes - 1, ' ') + "]"),
       "larger than 1 MiB (1048577 bytes)"},
      {"/dev/zero", "f: not a regular file"},
      {fifo, "f: not a regular file"},  // refused at once, not waited on
      {subdir, "f: not a regular file"},
      {dir_ + "/missing.json", "cannot read f: No such file or directory"},
  };
  for (const auto& c : cases) {
    std::string error;
    const JsonNodePtr root = LoadJsonFile(c.path, "f", &error);
    if (c.message == nullptr) {
      EXPECT_NE(root, nullptr) << c.path << ": " << error;
    } else {
      EXPECT_EQ(root, nullptr) << c.path;
      EXPECT_NE(error.find(c.message), std::string::npos) << c.path << "\n  got: " << error;
    }
  }
  // An input with a limit of its own.
  const std::string fleet = Write("fleet.json", "[" + std::string(2 << 20, ' ') + "]");
  std::string why;
  EXPECT_NE(LoadJsonFile(fleet, "f", &why, std::size_t{4} << 20), nullptr) << why;
  EXPECT_EQ(LoadJsonFile(fleet, "f", &why, 1000), nullptr);
  EXPECT_NE(why.find("f: larger than 1000 bytes"), std::string::npos) << why;
  // A file that cannot be opened for reading.
  const std::string locked = Write("locked.json", "{}");
  ASSERT_EQ(chmod(locked.c_str(), 0), 0);
  std::string error;
  if (geteuid() != 0) {
    EXPECT_EQ(LoadJsonFile(locked, "f", &error), nullptr);
    EXPECT_NE(error.find("cannot read f: Permission denied"), std::string::npos) << error;
  }
}

}  // namespace
}  // namespace dravik::common
