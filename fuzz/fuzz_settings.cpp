#include "fuzz/fuzz_settings.h"

#include <array>
#include <string>

namespace dravik::fuzz {
namespace {

constexpr std::array<const char*, 8> kHugeTexts{
    "4294967295",  "4294967296", "99999999999999999999", "2147483648",
    "-2147483649", "0xFFFFFFFF", "0x100000000",          "037777777777"};

void SetString(JsonObject* object, const char* key, const std::string& text) {
  json_object_set_string_member(object, key, text.c_str());
}

}  // namespace

void FuzzSetting(JsonObject* object, const char* key, FuzzInput& in) {
  const auto form = static_cast<SettingForm>(in.Byte() % kFormCount);
  switch (form) {
    case kAbsent:
      if (json_object_has_member(object, key) != FALSE) {
        json_object_remove_member(object, key);
      }
      return;
    case kDecimalByte:
      SetString(object, key, std::to_string(in.Byte()));
      return;
    case kDecimalU16:
      SetString(object, key, std::to_string(in.U16()));
      return;
    case kDecimalU32:
      SetString(object, key, std::to_string(in.U32()));
      return;
    case kNegative:
      SetString(object, key, std::to_string(in.U16()).insert(0, 1, '-'));
      return;
    case kHuge:
      SetString(object, key, kHugeTexts[in.Byte() % kHugeTexts.size()]);
      return;
    case kHex: {
      char text[16];
      std::snprintf(text, sizeof(text), "0x%X", in.U16());
      SetString(object, key, text);
      return;
    }
    case kOctal: {
      char text[16];
      std::snprintf(text, sizeof(text), "0%o", in.U16());
      SetString(object, key, text);
      return;
    }
    case kRawText:
      SetString(object, key, in.Text());
      return;
    case kEmpty:
      SetString(object, key, "");
      return;
    case kJsonInt:
      json_object_set_int_member(object, key, in.I32());
      return;
    case kJsonNull:
      json_object_set_null_member(object, key);
      return;
    case kJsonObject: {
      JsonObject* inner = json_object_new();
      json_object_set_string_member(inner, "value", "5");
      json_object_set_object_member(object, key, inner);
      return;
    }
    case kJsonArray: {
      JsonArray* inner = json_array_new();
      json_array_add_string_element(inner, "5");
      json_object_set_array_member(object, key, inner);
      return;
    }
    case kJsonBool:
      json_object_set_boolean_member(object, key, in.Bool() ? TRUE : FALSE);
      return;
    case kJsonDouble:
      json_object_set_double_member(object, key, in.U16() / 7.0);
      return;
    case kFormCount:
      return;
  }
}

void SetDecimalSetting(JsonObject* object, const char* key, long long value) {
  SetString(object, key, std::to_string(value));
}

}  // namespace dravik::fuzz
