// Captures every GLib log line with its level while in scope.
#pragma once

#include <glib.h>

#include <mutex>
#include <ostream>
#include <string>
#include <vector>

namespace dravik::testing {

struct LogLine {
  GLogLevelFlags level;
  std::string message;
  bool operator==(const LogLine& other) const = default;
};

// For GoogleTest's failure output.
void PrintTo(const LogLine& line, std::ostream* out);

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogLine> lines() const;
  // Lines at levels other than DEBUG.
  std::vector<LogLine> problems() const;
  int Count(const std::string& message) const;
  int Count(GLogLevelFlags level, const std::string& message) const;
  bool Has(GLogLevelFlags level, const std::string& message) const {
    return Count(level, message) > 0;
  }
  void Clear();

 private:
  static void Handler(const gchar* domain, GLogLevelFlags level, const gchar* message,
                      gpointer self);
  mutable std::mutex mutex_;
  std::vector<LogLine> lines_;
  GLogFunc previous_ = nullptr;
  gpointer previous_data_ = nullptr;
};

// For failure output: "CRITICAL L_Dravik: Incorrect CRC".
std::string Describe(const std::vector<LogLine>& lines);

}  // namespace dravik::testing
