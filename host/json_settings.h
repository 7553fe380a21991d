// Reading the string members of the host's JSON settings objects. A member
// that holds anything but a JSON string reads as no text, so a badly typed
// setting can never reach a conversion as a null pointer.
#pragma once

#include <json-glib/json-glib.h>

#include <cstdint>
#include <optional>

namespace dravik {

// The object held by `node`, or null when node is null or holds no object.
JsonObject* ObjectOf(JsonNode* node);

bool HasMember(JsonObject* object, const char* key);

// The text of a string member; null when the object is null, the member is
// absent or the member is not a string.
const char* StringMember(JsonObject* object, const char* key);

// A command parameter: an unsigned decimal text converted with strtoul in
// base 10 and held signed (so 2147483648 and above read negative). Empty
// when the member is absent; a text that is not a number reads as 0.
std::optional<std::int32_t> ReadCommandParam(JsonNode* params, const char* key);

}  // namespace dravik
