#include "dravikd/http/credential.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace dravik::daemon::http {
namespace {

constexpr std::size_t kMaxSecret = 4096;

// Closes a descriptor when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) {
      close(fd_);
    }
  }
  [[nodiscard]] int get() const { return fd_; }

 private:
  int fd_;
};

std::string ModeText(mode_t mode) {
  char text[8];
  g_snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

}  // namespace

Credential::Digest Credential::Sha256(std::string_view text) {
  Digest digest{};
  GChecksum* checksum = g_checksum_new(G_CHECKSUM_SHA256);
  g_checksum_update(checksum, reinterpret_cast<const guchar*>(text.data()),
                    static_cast<gssize>(text.size()));
  gsize length = digest.size();
  g_checksum_get_digest(checksum, digest.data(), &length);
  g_checksum_free(checksum);
  return digest;
}

Credential Credential::FromSecret(std::string_view secret) { return Credential(Sha256(secret)); }

bool Credential::Matches(std::string_view presented) const {
  // Both sides are hashed first, so the comparison always runs over 32 bytes
  // whatever the lengths, and without an early exit.
  const Digest other = Sha256(presented);
  std::uint8_t difference = 0;
  for (std::size_t i = 0; i < digest_.size(); ++i) {
    difference |= static_cast<std::uint8_t>(digest_[i] ^ other[i]);
  }
  return difference == 0;
}

std::optional<Credential> Credential::Load(const std::string& path, bool basic,
                                           std::string* error) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer (dravikd reads
  // this at start with its stop signals blocked; nothing could end the wait).
  // A regular file reads the same either way.
  const Fd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) {
    *error = "credential file " + path + ": " + std::strerror(errno);
    return std::nullopt;
  }
  struct stat info {};
  if (fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    *error = "credential file " + path + ": not a regular file";
    return std::nullopt;
  }
  if ((info.st_mode & (S_IROTH | S_IWOTH | S_IWGRP)) != 0) {
    *error = "credential file " + path + ": mode " + ModeText(info.st_mode) +
             " lets others read or change it; allow at most 0640 (chmod 600 it)";
    return std::nullopt;
  }
  if (info.st_size > static_cast<off_t>(kMaxSecret)) {
    *error = "credential file " + path + ": longer than 4096 bytes";
    return std::nullopt;
  }
  std::vector<char> buffer(kMaxSecret + 1);
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    const ssize_t got = read(fd.get(), buffer.data() + filled, buffer.size() - filled);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      *error = "credential file " + path + ": " + std::strerror(errno);
      return std::nullopt;
    }
    if (got == 0) {
      break;
    }
    filled += static_cast<std::size_t>(got);
  }
  std::string_view secret(buffer.data(), filled);
  if (!secret.empty() && secret.back() == '\n') {
    secret.remove_suffix(1);
  }
  if (!secret.empty() && secret.back() == '\r') {
    secret.remove_suffix(1);
  }
  std::optional<Credential> result;
  if (filled > kMaxSecret) {
    *error = "credential file " + path + ": longer than 4096 bytes";
  } else if (secret.empty()) {
    *error = "credential file " + path + ": empty";
  } else if (secret.find_first_of("\r\n") != std::string_view::npos) {
    *error = "credential file " + path + ": more than one line";
  } else if (basic && secret.find(':') == std::string_view::npos) {
    *error = "credential file " + path + ": basic authentication wants user:password";
  } else {
    result = Credential(Sha256(secret));
  }
  explicit_bzero(buffer.data(), buffer.size());
  return result;
}

}  // namespace dravik::daemon::http
