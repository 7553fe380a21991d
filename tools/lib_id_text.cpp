#include "tools/lib_id_text.h"

#include <cstdio>
#include <cstring>

namespace dravik::cli {
namespace {

// A fixed text field that may lack its terminator.
std::string Text(const char* field, std::size_t width) { return {field, strnlen(field, width)}; }

}  // namespace

std::string DateStampText(std::uint32_t stamp) {
  const unsigned year = stamp % 10000;
  const unsigned month = (stamp / 10000) % 100;
  const unsigned day = stamp / 1000000;
  return std::to_string(day) + "." + std::to_string(month) + "." + std::to_string(year);
}

std::vector<std::pair<std::string, std::string>> DescribeLibId(const LibId& id) {
  char flags[8];
  (void)std::snprintf(flags, sizeof(flags), "0x%02X", id.flags);
  const unsigned words[2] = {id.word16, id.word18};
  return {
      {"record size", std::to_string(id.record_size) + " bytes"},
      {"flags", flags},
      {"library number", std::to_string(id.library_number)},
      {"type", std::to_string(id.type >> 4)},
      {"date", DateStampText(id.date_stamp) + " (" + std::to_string(id.date_stamp) + ")"},
      {"words", std::to_string(words[0]) + ", " + std::to_string(words[1])},
      {"name", Text(id.name, sizeof(id.name))},
      {"short name", Text(id.short_name, sizeof(id.short_name))},
  };
}

}  // namespace dravik::cli
