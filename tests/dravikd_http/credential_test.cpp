// The credential file: what is refused (and why), what is read, and the
// comparison.
#include "dravikd/http/credential.h"

#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <future>
#include <string>
#include <utility>

namespace dravik::daemon::http {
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

// A FIFO is refused at once, not waited on: dravikd loads the credential
// with its stop signals blocked, so a wait there could only be ended by
// SIGKILL. Should the open wait, the test opens the other end to end it.
TEST_F(CredentialFile, AFifoIsRefusedWithoutWaitingForAWriter) {
  const std::string path = dir_ + "/fifo";
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  made_.push_back(path);
  auto loading = std::async(std::launch::async, [&path] {
    std::string error;
    const bool loaded = Credential::Load(path, false, &error).has_value();
    return std::make_pair(loaded, error);
  });
  if (loading.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    const int writer = open(path.c_str(), O_WRONLY | O_NONBLOCK);
    ADD_FAILURE() << "loading a FIFO waited for a writer";
    loading.wait();
    close(writer);
    return;
  }
  const auto [loaded, error] = loading.get();
  EXPECT_FALSE(loaded);
  EXPECT_NE(error.find("not a regular file"), std::string::npos) << error;
}

std::array<std::uint8_t, 32> Sha256(const std::string& text) {
  std::array<std::uint8_t, 32> digest{};
  GChecksum* checksum = g_checksum_new(G_CHECKSUM_SHA256);
  g_checksum_update(checksum, reinterpret_cast<const guchar*>(text.data()),
                    static_cast<gssize>(text.size()));
  gsize length = digest.size();
  g_checksum_get_digest(checksum, digest.data(), &length);
  g_checksum_free(checksum);
  return digest;
}

// The comparison takes every byte of the digest: for each position, a wrong
// secret whose digest has the right byte there is refused. (Were only one
// byte compared, one guess in 256 would get in.) And a secret that differs
// from the right one in any single byte is refused.
TEST(CredentialCompare, EveryByteCounts) {
  const std::string secret = "correct horse battery staple";
  const Credential credential = Credential::FromSecret(secret);
  ASSERT_TRUE(credential.Matches(secret));
  const auto right = Sha256(secret);
  for (std::size_t position = 0; position < right.size(); ++position) {
    std::string wrong;
    for (int n = 0; n < 100000 && wrong.empty(); ++n) {
      const std::string candidate = "guess-" + std::to_string(position) + "-" + std::to_string(n);
      if (Sha256(candidate)[position] == right[position]) {
        wrong = candidate;
      }
    }
    ASSERT_FALSE(wrong.empty()) << position;
    EXPECT_FALSE(credential.Matches(wrong)) << "digest byte " << position << " alone decided";
  }
  for (std::size_t i = 0; i < secret.size(); ++i) {
    for (const int flip : {0x01, 0x80, 0x20}) {
      std::string wrong = secret;
      wrong[i] = static_cast<char>(wrong[i] ^ flip);
      EXPECT_FALSE(credential.Matches(wrong)) << "secret byte " << i << " ^ " << flip;
    }
  }
}

}  // namespace
}  // namespace dravik::daemon::http
