#include "common/json_output.h"

#include "common/json_writer.h"

namespace dravik::common {
namespace {

void WriteValue(JsonNode* node, JsonWriter& w) {
  switch (json_node_get_value_type(node)) {
    case G_TYPE_INT64:
      w.Int(json_node_get_int(node));
      break;
    case G_TYPE_DOUBLE:
      w.Number(json_node_get_double(node));
      break;
    case G_TYPE_BOOLEAN:
      w.Bool(json_node_get_boolean(node) != FALSE);
      break;
    case G_TYPE_STRING: {
      const char* text = json_node_get_string(node);
      w.String(text != nullptr ? text : "");
      break;
    }
    default:
      w.Null();
  }
}

void Write(JsonNode* node, JsonWriter& w) {
  if (node == nullptr) {
    w.Null();
    return;
  }
  switch (JSON_NODE_TYPE(node)) {
    case JSON_NODE_OBJECT: {
      JsonObject* object = json_node_get_object(node);
      GList* names = json_object_get_members(object);
      w.BeginObject();
      for (GList* n = names; n != nullptr; n = n->next) {
        const auto* name = static_cast<const char*>(n->data);
        w.Key(name);
        Write(json_object_get_member(object, name), w);
      }
      g_list_free(names);
      w.EndObject();
      break;
    }
    case JSON_NODE_ARRAY: {
      JsonArray* array = json_node_get_array(node);
      const guint length = json_array_get_length(array);
      w.BeginArray();
      for (guint i = 0; i < length; ++i) {
        Write(json_array_get_element(array, i), w);
      }
      w.EndArray();
      break;
    }
    case JSON_NODE_VALUE:
      WriteValue(node, w);
      break;
    case JSON_NODE_NULL:
      w.Null();
      break;
  }
}

}  // namespace

std::string JsonText(JsonNode* node) {
  JsonWriter w;
  Write(node, w);
  return w.text();
}

}  // namespace dravik::common
