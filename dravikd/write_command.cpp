#include "dravikd/write_command.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "common/json_input.h"

namespace dravik::daemon {
namespace {

using common::RequestedValue;

// The whole text as a decimal integer, or as a finite real number.
bool ParseNumberText(const std::string& text, RequestedValue* out) {
  if (text.empty() || text.front() == ' ' || text.front() == '+') {
    return false;
  }
  errno = 0;
  char* end = nullptr;
  const long long whole = std::strtoll(text.c_str(), &end, 10);
  if (*end == '\0' && errno == 0) {
    *out = RequestedValue::Integer(whole);
    return true;
  }
  errno = 0;
  const double real = std::strtod(text.c_str(), &end);
  // strtod also takes "nan", "inf" and hexadecimal: none is a setpoint.
  if (*end != '\0' || errno != 0 || !std::isfinite(real) ||
      text.find_first_of("xXnNiI") != std::string::npos) {
    return false;
  }
  *out = RequestedValue::Real(real);
  return true;
}

bool ReadValue(JsonNode* node, RequestedValue* out, std::string* error) {
  if (JSON_NODE_HOLDS_VALUE(node)) {
    switch (json_node_get_value_type(node)) {
      case G_TYPE_INT64:
        *out = RequestedValue::Integer(json_node_get_int(node));
        return true;
      case G_TYPE_DOUBLE:
        *out = RequestedValue::Real(json_node_get_double(node));
        return true;
      case G_TYPE_BOOLEAN:
        *out = RequestedValue::Bool(json_node_get_boolean(node) != FALSE);
        return true;
      case G_TYPE_STRING:
        *out = RequestedValue::String(json_node_get_string(node));
        return true;
      default:
        break;
    }
  }
  *error = "\"value\" must be a number, a string or a boolean";
  return false;
}

// The members of a command object, one at a time; the first problem stops
// the reading.
struct Reader {
  WriteCommand command;
  bool has_value = false;
  std::string problem;

  static void Member(JsonObject* /*object*/, const gchar* name, JsonNode* node, gpointer self) {
    static_cast<Reader*>(self)->Read(name, node);
  }

  static bool Holds(JsonNode* node, GType type) {
    return JSON_NODE_HOLDS_VALUE(node) && json_node_get_value_type(node) == type;
  }

  void Read(const std::string& member, JsonNode* node) {
    if (!problem.empty()) {
      return;
    }
    if (member == "value") {
      has_value = ReadValue(node, &command.value, &problem);
    } else if (member == "id") {
      if (Holds(node, G_TYPE_STRING)) {
        command.id = json_node_get_string(node);
      } else if (Holds(node, G_TYPE_INT64)) {
        command.id = std::to_string(json_node_get_int(node));
      } else {
        problem = "\"id\" must be a string or a whole number";
      }
    } else if (member == "time") {
      if (Holds(node, G_TYPE_INT64)) {
        command.issued_s = static_cast<double>(json_node_get_int(node));
      } else if (Holds(node, G_TYPE_DOUBLE)) {
        command.issued_s = json_node_get_double(node);
      } else {
        problem = "\"time\" must be seconds since the epoch";
      }
    } else {
      problem = "unknown member \"" + member + "\" (a command has value, id and time)";
    }
  }
};

}  // namespace

bool ParseJsonCommand(std::string_view text, WriteCommand* out, std::string* error) {
  std::string why;
  const common::JsonNodePtr root =
      common::ParseJsonText(text, "the command", &why, kWriteCommandMaxBytes);
  if (!root) {
    *error = why;
    return false;
  }
  if (!JSON_NODE_HOLDS_OBJECT(root.get())) {
    *error = "the command is not a JSON object";
    return false;
  }
  Reader reader;
  json_object_foreach_member(json_node_get_object(root.get()), &Reader::Member, &reader);
  if (!reader.problem.empty()) {
    *error = reader.problem;
    return false;
  }
  if (!reader.has_value) {
    *error = "the command has no \"value\"";
    return false;
  }
  *out = std::move(reader.command);
  return true;
}
bool ParseMqttCommand(std::string_view payload, const common::ValueLayout& layout,
                      WriteCommand* out, std::string* error) {
  if (payload.size() > kWriteCommandMaxBytes) {
    *error = "the command is longer than " + std::to_string(kWriteCommandMaxBytes) + " bytes";
    return false;
  }
  if (!payload.empty() && payload.front() == '{') {
    return ParseJsonCommand(payload, out, error);
  }
  WriteCommand command;
  const std::string text(payload);
  if (text.find('\0') != std::string::npos) {
    *error = "the command holds a NUL byte";
    return false;
  }
  if (layout.type == common::RegType::kString ||
      (layout.type == common::RegType::kBits && text.size() == 16)) {
    command.value = RequestedValue::String(text);
  } else if (!ParseNumberText(text, &command.value)) {
    *error = "\"" + text + "\" is not a number";
    return false;
  }
  *out = std::move(command);
  return true;
}

}  // namespace dravik::daemon
