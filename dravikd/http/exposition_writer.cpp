#include "dravikd/http/exposition_writer.h"

#include <cmath>

#include "common/number_text.h"

namespace dravik::daemon::http {

std::string EscapeLabelValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (const char c : value) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string EscapeHelp(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string FormatSampleValue(double value) {
  if (std::isnan(value)) {
    return "NaN";
  }
  if (std::isinf(value)) {
    return value > 0 ? "+Inf" : "-Inf";
  }
  return common::ShortestText(value);
}

void ExpositionWriter::Family(std::string_view name, std::string_view type, std::string_view help) {
  text_ += "# HELP ";
  text_ += name;
  text_ += ' ';
  text_ += EscapeHelp(help);
  text_ += "\n# TYPE ";
  text_ += name;
  text_ += ' ';
  text_ += type;
  text_ += '\n';
}

void ExpositionWriter::Labels(const std::vector<Label>& labels, std::string_view extra_name,
                              std::string_view extra_value) {
  if (labels.empty() && extra_name.empty()) {
    return;
  }
  text_ += '{';
  bool first = true;
  const auto add = [&](std::string_view name, std::string_view value) {
    if (!first) {
      text_ += ',';
    }
    first = false;
    text_ += name;
    text_ += "=\"";
    text_ += EscapeLabelValue(value);
    text_ += '"';
  };
  for (const auto& [name, value] : labels) {
    add(name, value);
  }
  if (!extra_name.empty()) {
    add(extra_name, extra_value);
  }
  text_ += '}';
}

void ExpositionWriter::Sample(std::string_view name, std::initializer_list<Label> labels,
                              double value) {
  Sample(name, std::vector<Label>(labels), value);
}

void ExpositionWriter::Sample(std::string_view name, const std::vector<Label>& labels,
                              double value) {
  text_ += name;
  Labels(labels);
  text_ += ' ';
  text_ += FormatSampleValue(value);
  text_ += '\n';
}

void ExpositionWriter::Sample(std::string_view name, const std::vector<Label>& labels,
                              std::uint64_t value) {
  text_ += name;
  Labels(labels);
  text_ += ' ';
  text_ += std::to_string(value);
  text_ += '\n';
}

void ExpositionWriter::Histogram(std::string_view name, const std::vector<Label>& labels,
                                 const std::vector<double>& upper_bounds,
                                 const std::vector<std::uint64_t>& bucket_counts, double sum,
                                 std::uint64_t count) {
  const std::string bucket = std::string(name) + "_bucket";
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i < upper_bounds.size(); ++i) {
    cumulative += i < bucket_counts.size() ? bucket_counts[i] : 0;
    text_ += bucket;
    Labels(labels, "le", FormatSampleValue(upper_bounds[i]));
    text_ += ' ';
    text_ += std::to_string(cumulative);
    text_ += '\n';
  }
  // The +Inf bucket is the count itself, whatever the buckets add up to.
  text_ += bucket;
  Labels(labels, "le", "+Inf");
  text_ += ' ';
  text_ += std::to_string(count);
  text_ += '\n';
  Sample(std::string(name) + "_sum", labels, sum);
  Sample(std::string(name) + "_count", labels, count);
}

}  // namespace dravik::daemon::http
