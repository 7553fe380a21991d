#include "common/json_input.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <set>
#include <vector>

#include <glib.h>

namespace dravik::common {
namespace {

// "ORIGIN: ", or nothing for an unnamed text.
std::string Prefix(const std::string& origin) { return origin.empty() ? "" : origin + ": "; }

std::string Limit(std::size_t max_bytes) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  return max_bytes % kMiB == 0 ? std::to_string(max_bytes / kMiB) + " MiB"
                               : std::to_string(max_bytes) + " bytes";
}

// The code unit of a \uXXXX escape whose digits start at `at`, or -1.
std::int32_t CodeUnit(std::string_view text, std::size_t at) {
  if (at + 4 > text.size()) {
    return -1;
  }
  std::int32_t unit = 0;
  for (std::size_t i = at; i < at + 4; ++i) {
    const int digit = g_ascii_xdigit_value(text[i]);
    if (digit < 0) {
      return -1;
    }
    unit = unit * 16 + digit;
  }
  return unit;
}

void AppendUtf8(std::uint32_t code, std::string* out) {
  gchar bytes[8];
  const gint n = g_unichar_to_utf8(code, bytes);
  out->append(bytes, static_cast<std::size_t>(n));
}

// One JSON string from the quote at `start`: its text with the escapes
// decoded into *decoded when that is not null. Returns the index of the
// closing quote, text.size() when the string does not end (the parser then
// reports it), or std::string::npos for an escaped NUL character, which the
// parser would cut the string at.
std::size_t ScanString(std::string_view text, std::size_t start, std::string* decoded) {
  std::size_t i = start + 1;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"') {
      return i;
    }
    if (c != '\\') {
      if (decoded != nullptr) {
        decoded->push_back(c);
      }
      ++i;
      continue;
    }
    if (i + 1 >= text.size()) {
      return text.size();
    }
    const char e = text[i + 1];
    if (e != 'u') {
      if (decoded != nullptr) {
        static constexpr std::string_view kFrom = "bfnrt";
        static constexpr std::string_view kTo = "\b\f\n\r\t";
        const std::size_t k = kFrom.find(e);
        decoded->push_back(k == std::string_view::npos ? e : kTo[k]);
      }
      i += 2;
      continue;
    }
    std::int32_t unit = CodeUnit(text, i + 2);
    if (unit == 0) {
      return std::string::npos;
    }
    i += unit < 0 ? 2 : 6;
    if (unit < 0 || decoded == nullptr) {
      continue;
    }
    // A surrogate pair is one character.
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size() && text[i] == '\\' &&
        text[i + 1] == 'u') {
      const std::int32_t low = CodeUnit(text, i + 2);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
        i += 6;
      }
    }
    AppendUtf8(static_cast<std::uint32_t>(unit), decoded);
  }
  return text.size();
}

// Whether the integer literal `digits` (an optional '-', then digits) lies
// beyond a 64-bit signed integer: json-glib would wrap it without a word
// (9223372036854775808 reads as -9223372036854775808, larger ones as -1).
bool BeyondInt64(std::string_view literal) {
  const bool negative = !literal.empty() && literal.front() == '-';
  std::string_view digits = literal.substr(negative ? 1 : 0);
  while (digits.size() > 1 && digits.front() == '0') {
    digits.remove_prefix(1);
  }
  const std::string_view most = negative ? "9223372036854775808" : "9223372036854775807";
  return digits.size() > most.size() || (digits.size() == most.size() && digits > most);
}

struct Level {
  bool object = false;
  bool expect_name = false;  // the next string is a member name
  std::set<std::string> names;
};

}  // namespace

bool CheckJsonText(std::string_view text, const std::string& origin, std::string* error,
                   std::size_t max_bytes) {
  auto fail = [&](const std::string& what, std::size_t line) {
    *error = Prefix(origin) + what + " (line " + std::to_string(line) + ")";
    return false;
  };
  if (text.size() > max_bytes) {
    *error = Prefix(origin) + "larger than " + Limit(max_bytes);
    return false;
  }
  // The nesting is followed with a stack of its own, never by recursion, so
  // that no input can exhaust this check's stack either.
  std::vector<Level> levels;
  std::size_t line = 1;
  for (std::size_t i = 0; i < text.size(); ++i) {
    switch (text[i]) {
      case '\0':
        return fail("holds a NUL byte", line);
      case '\n':
        ++line;
        break;
      case '{':
      case '[':
        if (levels.size() >= static_cast<std::size_t>(kJsonMaxDepth)) {
          return fail("nested deeper than " + std::to_string(kJsonMaxDepth) + " levels", line);
        }
        levels.push_back(Level{text[i] == '{', text[i] == '{', {}});
        break;
      case '}':
      case ']':
        if (!levels.empty()) {
          levels.pop_back();
        }
        break;
      case ',':
        if (!levels.empty() && levels.back().object) {
          levels.back().expect_name = true;
        }
        break;
      case '"': {
        const bool name = !levels.empty() && levels.back().object && levels.back().expect_name;
        std::string decoded;
        const std::size_t end = ScanString(text, i, name ? &decoded : nullptr);
        if (end == std::string::npos) {
          return fail("holds an escaped NUL character (\\u0000)", line);
        }
        for (std::size_t k = i; k < end && k < text.size(); ++k) {
          if (text[k] == '\0') {
            return fail("holds a NUL byte", line);
          }
          line += text[k] == '\n' ? 1 : 0;
        }
        if (name) {
          levels.back().expect_name = false;
          if (!levels.back().names.insert(decoded).second) {
            return fail("duplicate member \"" + decoded + "\"", line);
          }
        }
        i = end;
        break;
      }
      default:
        if (text[i] == '-' || g_ascii_isdigit(text[i])) {
          std::size_t end = i + 1;
          bool integer = true;
          while (end < text.size() &&
                 (g_ascii_isdigit(text[end]) || text[end] == '.' || text[end] == 'e' ||
                  text[end] == 'E' || text[end] == '+' || text[end] == '-')) {
            integer = integer && g_ascii_isdigit(text[end]);
            ++end;
          }
          const std::string_view literal = text.substr(i, end - i);
          if (integer && BeyondInt64(literal)) {
            return fail(std::string(literal) + " is beyond a 64-bit whole number", line);
          }
          i = end - 1;
        }
        break;
    }
  }
  return true;
}

bool ReadInputFile(const std::string& path, const std::string& origin, std::string* text,
                   std::string* error, std::size_t max_bytes) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer.
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    *error = "cannot read " + origin + ": " + g_strerror(errno);
    return false;
  }
  struct stat info {};
  if (fstat(fd, &info) != 0) {
    *error = "cannot read " + origin + ": " + g_strerror(errno);
    close(fd);
    return false;
  }
  if (!S_ISREG(info.st_mode)) {
    *error = Prefix(origin) + "not a regular file";
    close(fd);
    return false;
  }
  if (static_cast<std::uint64_t>(info.st_size) > max_bytes) {
    *error = Prefix(origin) + "larger than " + Limit(max_bytes) + " (" +
             std::to_string(info.st_size) + " bytes)";
    close(fd);
    return false;
  }
  // The file may grow while it is read: never more than the limit and one.
  std::string contents(static_cast<std::size_t>(info.st_size) + 1, '\0');
  std::size_t have = 0;
  for (;;) {
    if (have == contents.size()) {
      if (have > max_bytes) {
        break;
      }
      contents.resize(std::min(max_bytes + 1, have * 2 + 4096));
    }
    const ssize_t n = read(fd, contents.data() + have, contents.size() - have);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      *error = "cannot read " + origin + ": " + g_strerror(errno);
      close(fd);
      return false;
    }
    if (n == 0) {
      break;
    }
    have += static_cast<std::size_t>(n);
  }
  close(fd);
  if (have > max_bytes) {
    *error = Prefix(origin) + "larger than " + Limit(max_bytes);
    return false;
  }
  contents.resize(have);
  *text = std::move(contents);
  return true;
}

JsonNodePtr ParseJsonText(std::string_view text, const std::string& origin, std::string* error,
                          std::size_t max_bytes) {
  if (!CheckJsonText(text, origin, error, max_bytes)) {
    return nullptr;
  }
  JsonParser* parser = json_parser_new();
  GError* failure = nullptr;
  JsonNodePtr root;
  if (!json_parser_load_from_data(parser, text.data(), static_cast<gssize>(text.size()),
                                  &failure)) {
    *error = Prefix(origin) + "not valid JSON: " + failure->message;
    g_error_free(failure);
  } else if (json_parser_get_root(parser) == nullptr) {
    *error = Prefix(origin) + "not valid JSON: no value";
  } else {
    root.reset(json_parser_steal_root(parser));
  }
  g_object_unref(parser);
  return root;
}

bool ReadJsonFile(const std::string& path, const std::string& origin, std::string* text,
                  std::string* error, std::size_t max_bytes) {
  return ReadInputFile(path, origin, text, error, max_bytes);
}

JsonNodePtr LoadJsonFile(const std::string& path, const std::string& origin, std::string* error,
                         std::size_t max_bytes) {
  std::string text;
  if (!ReadJsonFile(path, origin, &text, error, max_bytes)) {
    return nullptr;
  }
  return ParseJsonText(text, origin, error, max_bytes);
}

}  // namespace dravik::common
