#include "tools/value_view.h"

#include <cmath>
namespace dravik::cli {

bool NotFinite(const Value& value) {
  return (value.type == RegType::kF32 || value.type == RegType::kF64) && !std::isfinite(value.real);
}

void ViewValues(std::vector<Value>* values) {
  for (Value& v : *values) {
    if (NotFinite(v)) {
      v.text = std::isnan(v.real) ? "nan" : v.real > 0 ? "inf" : "-inf";
    }
  }
}

std::string SignedView(const Value& value) {
  if (value.type != RegType::kU16 || value.raw < 0x8000) {
    return "";
  }
  return " (" + std::to_string(static_cast<int>(value.raw) - 0x10000) + ")";
}

}  // namespace dravik::cli
