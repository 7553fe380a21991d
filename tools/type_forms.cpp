#include "tools/type_forms.h"

namespace dravik::cli {
namespace {

struct Form {
  const char* suffix;  // after "4" or "3"
  const char* name;    // this tool's type
};

constexpr Form kForms[] = {
    {"", "u16"},
    {":hex", "hex"},
    {":int", "s32"},
    {":float", "f32"},
};

// "4, 4:hex, 4:int, 4:float".
std::string FormList(int table) {
  std::string out;
  for (const Form& form : kForms) {
    if (!out.empty()) {
      out += ", ";
    }
    out += std::to_string(table);
    out += form.suffix;
  }
  return out;
}

}  // namespace

bool TranslateTypeOption(const std::string& text, TypeOption* out, std::string* error) {
  TypeOption result;
  std::size_t at = 0;
  while (at <= text.size()) {
    const std::size_t comma = std::min(text.find(',', at), text.size());
    const std::string item = text.substr(at, comma - at);
    std::string name = item;
    if (!item.empty() && (item[0] == '0' || item[0] == '1') &&
        (item.size() == 1 || item[1] == ':')) {
      *error = "-t " + text + ": " + (item[0] == '0' ? "coils" : "discrete inputs") +
               " are not part of this protocol (registers: -t 4 holding, -t 3 input)";
      return false;
    }
    if (item == "u16s") {
      name = "u16";
      result.signed_view = true;
    }
    if (!item.empty() && (item[0] == '3' || item[0] == '4')) {
      const int table = item[0] - '0';
      bool known = false;
      for (const Form& form : kForms) {
        if (item.substr(1) == form.suffix) {
          name = form.name;
          known = true;
        }
      }
      if (!known) {
        *error = "-t " + text;
        *error += ": unknown form \"" + item + "\" (mbpoll's forms: " + FormList(table) + ")";
        return false;
      }
      if (result.table != 0 && result.table != table) {
        *error = "-t " + text + ": names both register tables";
        return false;
      }
      result.table = table;
      result.mbpoll_form = true;
      result.signed_view = result.signed_view || name == "u16";
    }
    if (!result.names.empty()) {
      result.names += ",";
    }
    result.names += name;
    at = comma + 1;
  }
  *out = std::move(result);
  return true;
}

}  // namespace dravik::cli
