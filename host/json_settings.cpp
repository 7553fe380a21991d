#include "host/json_settings.h"

#include "host/text_number.h"

namespace dravik {

JsonObject* ObjectOf(JsonNode* node) {
  if (node == nullptr || !JSON_NODE_HOLDS_OBJECT(node)) {
    return nullptr;
  }
  return json_node_get_object(node);
}

bool HasMember(JsonObject* object, const char* key) {
  return object != nullptr && json_object_has_member(object, key) != FALSE;
}

const char* StringMember(JsonObject* object, const char* key) {
  if (!HasMember(object, key)) {
    return nullptr;
  }
  JsonNode* member = json_object_get_member(object, key);
  if (member == nullptr || !JSON_NODE_HOLDS_VALUE(member) ||
      json_node_get_value_type(member) != G_TYPE_STRING) {
    return nullptr;
  }
  return json_node_get_string(member);
}

std::optional<std::int32_t> ReadCommandParam(JsonNode* params, const char* key) {
  // The object is looked up afresh for every member.
  JsonObject* object = ObjectOf(params);
  if (!HasMember(object, key)) {
    return std::nullopt;
  }
  const char* text = StringMember(object, key);
  return static_cast<std::int32_t>(StrToU32(text, 10));
}

}  // namespace dravik
