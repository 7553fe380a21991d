// Writes the Prometheus text exposition format (version 0.0.4): one HELP and
// one TYPE line per family, then its samples, with label values and help texts
// escaped as the format requires. Names are the caller's constants; values
// are written so that Prometheus reads back the same double.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dravik::daemon::http {

using Label = std::pair<std::string_view, std::string_view>;

// The content type that announces this format.
inline constexpr const char* kExpositionContentType = "text/plain; version=0.0.4; charset=utf-8";

// `\` -> `\\`, `"` -> `\"`, newline -> `\n`.
std::string EscapeLabelValue(std::string_view value);
// `\` -> `\\`, newline -> `\n`.
std::string EscapeHelp(std::string_view text);
// Shortest text that reads back as the same double; NaN, +Inf and -Inf as
// Prometheus spells them.
std::string FormatSampleValue(double value);

class ExpositionWriter {
 public:
  // Starts a family: type is "counter", "gauge" or "histogram".
  void Family(std::string_view name, std::string_view type, std::string_view help);
  void Sample(std::string_view name, std::initializer_list<Label> labels, double value);
  void Sample(std::string_view name, const std::vector<Label>& labels, double value);
  void Sample(std::string_view name, const std::vector<Label>& labels, std::uint64_t value);
  // A whole histogram's samples (_bucket with cumulative counts and le, _sum,
  // _count) for the family `name` started before.
  void Histogram(std::string_view name, const std::vector<Label>& labels,
                 const std::vector<double>& upper_bounds,
                 const std::vector<std::uint64_t>& bucket_counts, double sum, std::uint64_t count);

  [[nodiscard]] const std::string& text() const { return text_; }
  std::string Take() { return std::move(text_); }

 private:
  void Labels(const std::vector<Label>& labels, std::string_view extra_name = {},
              std::string_view extra_value = {});
  std::string text_;
};

}  // namespace dravik::daemon::http
