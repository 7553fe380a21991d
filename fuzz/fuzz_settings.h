// Fuzzer-chosen JSON settings: every member either absent or given one of
// the forms a host might store there, strings of every kind and JSON values
// that are not strings at all.
#pragma once

#include <json-glib/json-glib.h>

#include "fuzz/fuzz_input.h"

namespace dravik::fuzz {

// One selector byte, then the value it asks for (see the table in the
// source). Selector 0 leaves the member absent (removing it if present).
enum SettingForm : std::uint8_t {
  kAbsent = 0,
  kDecimalByte = 1,  // "%u" of one byte
  kDecimalU16 = 2,   // "%u" of two bytes
  kDecimalU32 = 3,   // "%u" of four bytes
  kNegative = 4,     // "-%u" of two bytes
  kHuge = 5,         // one of a few texts beyond 32 bits
  kHex = 6,          // "0x%X" of two bytes
  kOctal = 7,        // "0%o" of two bytes
  kRawText = 8,      // Length() bytes as they come
  kEmpty = 9,        // ""
  kJsonInt = 10,     // a JSON integer (four bytes)
  kJsonNull = 11,    // JSON null
  kJsonObject = 12,  // {"value": "5"}
  kJsonArray = 13,   // ["5"]
  kJsonBool = 14,    // true or false (one byte)
  kJsonDouble = 15,  // a JSON double (two bytes / 7)
  kFormCount = 16,
};

void FuzzSetting(JsonObject* object, const char* key, FuzzInput& in);

// Sets `key` to the decimal text of `value` (the clamp of a setting whose
// fuzzer-chosen value would make a loop too long to be worth running).
void SetDecimalSetting(JsonObject* object, const char* key, long long value);

}  // namespace dravik::fuzz
