// The secret that guards the HTTP side: read once from a file that only its
// owner (and perhaps its group) may read, kept only as a digest, compared in
// constant time, and never logged.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace dravik::daemon::http {

class Credential {
 public:
  // The file's contents without one trailing newline. Refused: a file that
  // is not a regular file, that others may read or anyone but its owner may
  // write, that is empty, longer than 4 KiB or holds more than one line.
  // `basic` also wants "user:password". The error names the file, never
  // its contents.
  static std::optional<Credential> Load(const std::string& path, bool basic, std::string* error);
  // From a value in memory (for callers that hold it already).
  static Credential FromSecret(std::string_view secret);

  // Whether `presented` is the secret; its time does not depend on where the
  // two first differ, nor on the secret's length.
  [[nodiscard]] bool Matches(std::string_view presented) const;

 private:
  using Digest = std::array<std::uint8_t, 32>;
  explicit Credential(const Digest& digest) : digest_(digest) {}
  static Digest Sha256(std::string_view text);
  Digest digest_;
};

}  // namespace dravik::daemon::http
