#include "kernel_io/number_text.h"

#include <cinttypes>
#include <clocale>
#include <cmath>
#include <cstdio>

namespace dravik {
namespace {

bool Writable(char* buffer, std::size_t size) {
  if (buffer == nullptr || size == 0) {
    return false;
  }
  buffer[0] = '\0';
  return true;
}

}  // namespace

std::uint8_t BcdToByte(std::uint8_t bcd) {
  return static_cast<std::uint8_t>((bcd & 0x0F) + 10 * (bcd >> 4));
}

std::int32_t ByteToBcd(std::int32_t value) { return value + 6 * (value / 10); }

const char* SetNumericLocale() { return std::setlocale(LC_NUMERIC, "C"); }

void LongToText(char* buffer, std::size_t size, std::int32_t value) {
  if (Writable(buffer, size)) {
    (void)std::snprintf(buffer, size, "%ld", static_cast<long>(value));
  }
}

void ULongToText(char* buffer, std::size_t size, std::uint32_t value) {
  if (Writable(buffer, size)) {
    (void)std::snprintf(buffer, size, "%lu", static_cast<unsigned long>(value));
  }
}

void Int64ToText(char* buffer, std::size_t size, std::int64_t value) {
  if (Writable(buffer, size)) {
    (void)std::snprintf(buffer, size, "%" PRId64, value);
  }
}

void UInt64ToText(char* buffer, std::size_t size, std::uint64_t value) {
  if (Writable(buffer, size)) {
    (void)std::snprintf(buffer, size, "%" PRIu64, value);
  }
}

void DoubleToText(char* buffer, std::size_t size, double value) {
  if (!Writable(buffer, size)) {
    return;
  }
  if (std::isnan(value)) {
    (void)std::snprintf(buffer, size, "%s", "nan");
  } else {
    (void)std::snprintf(buffer, size, "%g", value);
  }
}

}  // namespace dravik
