#include "common/json_output.h"

#include <cmath>
#include <cstdio>

#include "common/number_text.h"

namespace dravik::common {
namespace {

void AppendString(const char* text, std::string* out) {
  *out += '"';
  for (const char* p = text; p != nullptr && *p != '\0'; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    switch (c) {
      case '"':
        *out += "\\\"";
        break;
      case '\\':
        *out += "\\\\";
        break;
      case '\n':
        *out += "\\n";
        break;
      case '\r':
        *out += "\\r";
        break;
      case '\t':
        *out += "\\t";
        break;
      default:
        if (c < 0x20) {
          char escaped[8];
          (void)std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
          *out += escaped;
        } else {
          *out += static_cast<char>(c);
        }
    }
  }
  *out += '"';
}

void AppendValue(JsonNode* node, std::string* out) {
  switch (json_node_get_value_type(node)) {
    case G_TYPE_INT64:
      *out += std::to_string(json_node_get_int(node));
      break;
    case G_TYPE_DOUBLE: {
      const double value = json_node_get_double(node);
      *out += std::isfinite(value) ? ShortestText(value) : "null";
      break;
    }
    case G_TYPE_BOOLEAN:
      *out += json_node_get_boolean(node) != FALSE ? "true" : "false";
      break;
    case G_TYPE_STRING:
      AppendString(json_node_get_string(node), out);
      break;
    default:
      *out += "null";
  }
}

void Append(JsonNode* node, std::string* out) {
  if (node == nullptr) {
    *out += "null";
    return;
  }
  switch (JSON_NODE_TYPE(node)) {
    case JSON_NODE_OBJECT: {
      JsonObject* object = json_node_get_object(node);
      GList* names = json_object_get_members(object);
      *out += '{';
      for (GList* n = names; n != nullptr; n = n->next) {
        const auto* name = static_cast<const char*>(n->data);
        if (n != names) {
          *out += ',';
        }
        AppendString(name, out);
        *out += ':';
        Append(json_object_get_member(object, name), out);
      }
      g_list_free(names);
      *out += '}';
      break;
    }
    case JSON_NODE_ARRAY: {
      JsonArray* array = json_node_get_array(node);
      const guint length = json_array_get_length(array);
      *out += '[';
      for (guint i = 0; i < length; ++i) {
        if (i > 0) {
          *out += ',';
        }
        Append(json_array_get_element(array, i), out);
      }
      *out += ']';
      break;
    }
    case JSON_NODE_VALUE:
      AppendValue(node, out);
      break;
    case JSON_NODE_NULL:
      *out += "null";
      break;
  }
}

}  // namespace

std::string JsonText(JsonNode* node) {
  std::string out;
  Append(node, &out);
  return out;
}

}  // namespace dravik::common
