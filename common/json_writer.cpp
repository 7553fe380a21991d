#include "common/json_writer.h"

#include <cmath>

#include "common/number_text.h"

namespace dravik::common {
namespace {

void AppendQuoted(std::string* out, std::string_view text) {
  static constexpr char kDigits[] = "0123456789abcdef";
  out->reserve(out->size() + text.size() + 2);
  *out += '"';
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        *out += "\\\"";
        continue;
      case '\\':
        *out += "\\\\";
        continue;
      case '\b':
        *out += "\\b";
        continue;
      case '\f':
        *out += "\\f";
        continue;
      case '\n':
        *out += "\\n";
        continue;
      case '\r':
        *out += "\\r";
        continue;
      case '\t':
        *out += "\\t";
        continue;
      default:
        break;
    }
    if (byte < 0x20 || byte == 0x7F) {
      *out += "\\u00";
      *out += kDigits[byte >> 4];
      *out += kDigits[byte & 0x0F];
    } else {
      *out += c;
    }
  }
  *out += '"';
}

void AppendNumber(std::string* out, double value) {
  *out += std::isfinite(value) ? ShortestText(value) : "null";
}

}  // namespace

std::string JsonQuoted(std::string_view text) {
  std::string out;
  AppendQuoted(&out, text);
  return out;
}

std::string JsonNumber(double value) {
  std::string out;
  AppendNumber(&out, value);
  return out;
}

void JsonWriter::Indent(std::size_t depth) { text_.append(2 * depth, ' '); }

void JsonWriter::NextItem() {
  Level& level = levels_.back();
  if (level.items++ > 0) {
    text_ += ',';
  }
  if (pretty_) {
    text_ += '\n';
    Indent(levels_.size());
  }
}

void JsonWriter::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
  } else if (!levels_.empty()) {
    NextItem();
  }
}

JsonWriter& JsonWriter::Key(std::string_view name) {
  NextItem();
  AppendQuoted(&text_, name);
  text_ += pretty_ ? " : " : ":";
  after_key_ = true;
  return *this;
}

void JsonWriter::Begin(char open, bool object) {
  BeforeValue();
  text_ += open;
  levels_.push_back(Level{object, 0});
}

void JsonWriter::End(char close) {
  const Level level = levels_.back();
  levels_.pop_back();
  if (pretty_ && level.items > 0) {
    text_ += '\n';
    Indent(levels_.size());
  } else if (pretty_ && level.object) {
    // An empty object holds its own level's indent: "{    }" two deep.
    Indent(levels_.size());
  }
  text_ += close;
}

JsonWriter& JsonWriter::BeginObject() {
  Begin('{', true);
  return *this;
}

JsonWriter& JsonWriter::EndObject() {
  End('}');
  return *this;
}

JsonWriter& JsonWriter::BeginArray() {
  Begin('[', false);
  return *this;
}

JsonWriter& JsonWriter::EndArray() {
  End(']');
  return *this;
}

JsonWriter& JsonWriter::String(std::string_view value) {
  BeforeValue();
  AppendQuoted(&text_, value);
  return *this;
}

JsonWriter& JsonWriter::Int(std::int64_t value) {
  BeforeValue();
  text_ += std::to_string(value);
  return *this;
}

JsonWriter& JsonWriter::Uint(std::uint64_t value) {
  BeforeValue();
  text_ += std::to_string(value);
  return *this;
}

JsonWriter& JsonWriter::Number(double value) {
  BeforeValue();
  AppendNumber(&text_, value);
  return *this;
}

JsonWriter& JsonWriter::Bool(bool value) {
  BeforeValue();
  text_ += value ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::Null() {
  BeforeValue();
  text_ += "null";
  return *this;
}

JsonWriter& JsonWriter::Raw(std::string_view json) {
  BeforeValue();
  text_ += json;
  return *this;
}

}  // namespace dravik::common
