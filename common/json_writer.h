// The one JSON writer of the host side: everything a program writes as JSON
// (the command line's --json lines, the simulator's state, the poller's
// readings, API and statistics, and common::JsonText's json-glib trees)
// goes through it, so that every output escapes and formats numbers the
// same way.
//
//   common::JsonWriter w;
//   w.BeginObject().Member("device", "boiler").Member("polls", std::uint64_t{27});
//   w.Key("value").Number(21.5).EndObject();
//   w.text();  // {"device":"boiler","polls":27,"value":21.5}
//
// Its rules:
//   - strings: '"' and '\' escaped, \b \f \n \r \t in short form, other
//     bytes below 0x20 and 0x7F as \u00xx; everything else as it is;
//   - numbers: integers as they are; a double as common::ShortestText
//     writes it (the shortest text that reads back as the same double, a
//     whole one as an integer: 2.0 is "2"), the same text as in every other
//     output; NaN and infinities, which JSON cannot hold, as null;
//   - compact text without spaces, or pretty text (`pretty`): one member or
//     element a line, two spaces an indent level, "name" : value — the
//     layout json-glib's generator gives, so files written before read the
//     same.
// The caller keeps begins and ends paired; the writer does not check them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace dravik::common {

class JsonWriter {
 public:
  explicit JsonWriter(bool pretty = false) : pretty_(pretty) {}

  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  // The name of the next member of the object under way.
  JsonWriter& Key(std::string_view name);

  JsonWriter& String(std::string_view value);
  JsonWriter& Int(std::int64_t value);
  JsonWriter& Uint(std::uint64_t value);
  JsonWriter& Number(double value);
  JsonWriter& Bool(bool value);
  JsonWriter& Null();
  // A value written elsewhere as JSON text (a fragment of another writer).
  JsonWriter& Raw(std::string_view json);

  // Key and value in one call.
  JsonWriter& Member(std::string_view name, std::string_view value) {
    return Key(name).String(value);
  }
  // A null `value` is written as null.
  JsonWriter& Member(std::string_view name, const char* value) {
    Key(name);
    return value != nullptr ? String(value) : Null();
  }
  JsonWriter& Member(std::string_view name, const std::string& value) {
    return Key(name).String(value);
  }
  JsonWriter& Member(std::string_view name, std::int64_t value) { return Key(name).Int(value); }
  JsonWriter& Member(std::string_view name, std::int32_t value) { return Key(name).Int(value); }
  JsonWriter& Member(std::string_view name, std::uint64_t value) { return Key(name).Uint(value); }
  JsonWriter& Member(std::string_view name, std::uint32_t value) { return Key(name).Uint(value); }
  JsonWriter& Member(std::string_view name, double value) { return Key(name).Number(value); }
  JsonWriter& Member(std::string_view name, bool value) { return Key(name).Bool(value); }

  [[nodiscard]] const std::string& text() const { return text_; }

 private:
  struct Level {
    bool object;
    std::size_t items;
  };
  // The separator and, when pretty, the new line and indent before a member
  // or an element.
  void NextItem();
  // What goes before a value: NextItem inside an array, nothing after a key.
  void BeforeValue();
  void Begin(char open, bool object);
  void End(char close);
  void Indent(std::size_t depth);

  bool pretty_;
  bool after_key_ = false;
  std::string text_;
  std::vector<Level> levels_;
};

// `text` as a JSON string, quotes included.
std::string JsonQuoted(std::string_view text);
// `value` as a JSON number (null for NaN and infinities), by the rules above.
std::string JsonNumber(double value);

}  // namespace dravik::common
