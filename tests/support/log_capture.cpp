#include "tests/support/log_capture.h"

#include <algorithm>

namespace dravik::testing {

LogCapture::LogCapture() { previous_ = g_log_set_default_handler(&LogCapture::Handler, this); }

LogCapture::~LogCapture() { g_log_set_default_handler(previous_, previous_data_); }

void LogCapture::Handler(const gchar* /*domain*/, GLogLevelFlags level, const gchar* message,
                         gpointer self) {
  auto* capture = static_cast<LogCapture*>(self);
  const std::lock_guard<std::mutex> lock(capture->mutex_);
  capture->lines_.push_back(
      LogLine{static_cast<GLogLevelFlags>(level & G_LOG_LEVEL_MASK), message ? message : ""});
}

std::vector<LogLine> LogCapture::lines() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

std::vector<LogLine> LogCapture::problems() const {
  std::vector<LogLine> out;
  for (const LogLine& line : lines()) {
    if (line.level != G_LOG_LEVEL_DEBUG) {
      out.push_back(line);
    }
  }
  return out;
}

int LogCapture::Count(const std::string& message) const {
  const auto all = lines();
  return static_cast<int>(std::count_if(all.begin(), all.end(),
                                        [&](const LogLine& l) { return l.message == message; }));
}

int LogCapture::Count(GLogLevelFlags level, const std::string& message) const {
  const auto all = lines();
  return static_cast<int>(std::count_if(all.begin(), all.end(), [&](const LogLine& l) {
    return l.level == level && l.message == message;
  }));
}

void LogCapture::Clear() {
  const std::lock_guard<std::mutex> lock(mutex_);
  lines_.clear();
}

void PrintTo(const LogLine& line, std::ostream* out) { *out << Describe({line}); }

std::string Describe(const std::vector<LogLine>& lines) {
  std::string out;
  for (const LogLine& line : lines) {
    const char* name = "OTHER";
    switch (line.level) {
      case G_LOG_LEVEL_CRITICAL:
        name = "CRITICAL";
        break;
      case G_LOG_LEVEL_WARNING:
        name = "WARNING";
        break;
      case G_LOG_LEVEL_DEBUG:
        name = "DEBUG";
        break;
      default:
        break;
    }
    out += std::string(name) + " " + line.message + "\n";
  }
  return out;
}

}  // namespace dravik::testing
