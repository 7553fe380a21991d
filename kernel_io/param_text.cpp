#include "kernel_io/param_text.h"

#include <cstdlib>

#include "host/text_number.h"

namespace dravik {
namespace {

bool NoText(const char* text) { return text == nullptr || *text == '\0'; }

}  // namespace

std::int32_t ParamToLong(const char* text, std::int32_t fallback) {
  return NoText(text) ? fallback : StrToI32(text, 0);
}

std::uint32_t ParamToULong(const char* text, std::uint32_t fallback) {
  return NoText(text) ? fallback : StrToU32(text, 0);
}

double ParamToDouble(const char* text, double fallback) {
  return NoText(text) ? fallback : std::strtod(text, nullptr);
}

}  // namespace dravik
