// The credential file: what is refused (and why), what is read, and the
// comparison.
#include "dravikd/http/credential.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace dravik::dravikd::http {
namespace {

class CredentialFile : public ::testing::Test {
 protected:
  void SetUp() override {
    gchar* dir = g_dir_make_tmp("dravikd-credential-XXXXXX", nullptr);
    ASSERT_NE(dir, nullptr);
    dir_ = dir;
    g_free(dir);
  }
  void TearDown() override {
    for (const auto& path : made_) {
      unlink(path.c_str());
    }
    rmdir(dir_.c_str());
  }
  std::string Write(const std::string& name, const std::string& contents, mode_t mode) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << contents;
    chmod(path.c_str(), mode);
    made_.push_back(path);
    return path;
  }
  std::string dir_;
  std::vector<std::string> made_;
};

TEST_F(CredentialFile, RefusesWhatOthersCouldReadOrChange) {
  struct Case {
    mode_t mode;
    bool accepted;
  };
  const Case cases[] = {{0600, true},  {0400, true},  {0640, true},  {0440, true},  {0644, false},
                        {0604, false}, {0660, false}, {0606, false}, {0666, false}, {0620, false}};
  int n = 0;
  for (const auto& c : cases) {
    const std::string path = Write("token" + std::to_string(n++), "s3cret\n", c.mode);
    std::string error;
    const auto credential = Credential::Load(path, false, &error);
    EXPECT_EQ(credential.has_value(), c.accepted) << std::oct << c.mode << ": " << error;
    if (!c.accepted) {
      EXPECT_NE(error.find(path), std::string::npos) << error;
      EXPECT_NE(error.find("mode"), std::string::npos) << error;
      EXPECT_EQ(error.find("s3cret"), std::string::npos) << "the error shows the secret";
    }
  }
}

TEST_F(CredentialFile, RefusesBadContentsWithoutShowingThem) {
  struct Case {
    const char* contents;
    bool basic;
    const char* reason;
  };
  const Case cases[] = {
      {"", false, "empty"},
      {"\n", false, "empty"},
      {"one\ntwo\n", false, "more than one line"},
      {"tokenwithoutcolon\n", true, "user:password"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string path = Write("bad" + std::to_string(n++), c.contents, 0600);
    std::string error;
    EXPECT_FALSE(Credential::Load(path, c.basic, &error).has_value()) << c.contents;
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    if (std::string(c.contents).size() > 2) {
      EXPECT_EQ(error.find(c.contents), std::string::npos) << error;
    }
  }
  std::string error;
  EXPECT_FALSE(Credential::Load(Write("long", std::string(5000, 'x'), 0600), false, &error));
  EXPECT_NE(error.find("longer than"), std::string::npos) << error;
  EXPECT_FALSE(Credential::Load(dir_, false, &error));
  EXPECT_NE(error.find("not a regular file"), std::string::npos) << error;
  EXPECT_FALSE(Credential::Load(dir_ + "/missing", false, &error));
  EXPECT_NE(error.find("No such file"), std::string::npos) << error;
}

TEST_F(CredentialFile, MatchesExactlyTheFilesLine) {
  struct Case {
    const char* contents;
    const char* presented;
    bool match;
  };
  const Case cases[] = {
      {"s3cret\n", "s3cret", true},    {"s3cret", "s3cret", true},   {"s3cret\r\n", "s3cret", true},
      {"s3cret\n", "s3cret\n", false}, {"s3cret\n", "s3cre", false}, {"s3cret\n", "s3cret!", false},
      {"s3cret\n", "S3cret", false},   {"s3cret\n", "", false},      {"a b:c\n", "a b:c", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string error;
    const auto credential = Credential::Load(
        Write(std::to_string(n++).insert(0, 1, 'm'), c.contents, 0600), false, &error);
    ASSERT_TRUE(credential.has_value()) << error;
    EXPECT_EQ(credential->Matches(c.presented), c.match) << c.contents << " vs " << c.presented;
  }
}

}  // namespace
}  // namespace dravik::dravikd::http
