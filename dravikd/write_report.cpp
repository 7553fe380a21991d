#include "dravikd/write_report.h"

#include <json-glib/json-glib.h>

#include <memory>

#include "common/json_output.h"
#include "common/number_text.h"
#include "dravikd/output.h"

namespace dravik::daemon {
namespace {

using BuilderPtr = std::unique_ptr<JsonBuilder, decltype(&g_object_unref)>;

void Text(JsonBuilder* b, const char* name, const std::string& value) {
  json_builder_set_member_name(b, name);
  json_builder_add_string_value(b, value.c_str());
}

// A decoded value as the readings carry it: a number, a boolean or text.
void AddValue(JsonBuilder* b, const common::Decoded& v) {
  switch (v.kind) {
    case common::Decoded::Kind::kInteger:
      json_builder_add_int_value(b, v.integer);
      return;
    case common::Decoded::Kind::kReal:
      json_builder_add_double_value(b, v.real);
      return;
    case common::Decoded::Kind::kBool:
      json_builder_add_boolean_value(b, v.integer != 0);
      return;
    case common::Decoded::Kind::kText:
      json_builder_add_string_value(b, v.text.c_str());
      return;
  }
}

void Members(JsonBuilder* b, const WriteOutcome& o) {
  Text(b, "id", o.id);
  Text(b, "device", o.device);
  Text(b, "point", o.point);
  Text(b, "value", o.value);
  Text(b, "status", WriteStatusName(o.status));
  Text(b, "reason", o.reason);
  json_builder_set_member_name(b, "read_back");
  if (o.has_read_back) {
    AddValue(b, o.read_back);
  } else {
    json_builder_add_null_value(b);
  }
  Text(b, "time", IsoTime(o.time));
}

std::string Finish(BuilderPtr& owner) {
  json_builder_end_object(owner.get());
  JsonNode* root = json_builder_get_root(owner.get());
  std::string text = common::JsonText(root);
  json_node_unref(root);
  return text;
}

}  // namespace

std::string WriteResultJson(const WriteOutcome& o) {
  BuilderPtr owner(json_builder_new(), g_object_unref);
  json_builder_begin_object(owner.get());
  Members(owner.get(), o);
  return Finish(owner);
}

std::string WriteAuditJson(const WriteOutcome& o) {
  BuilderPtr owner(json_builder_new(), g_object_unref);
  JsonBuilder* b = owner.get();
  json_builder_begin_object(b);
  Text(b, "source", o.source);
  Text(b, "asked", IsoTime(o.asked));
  Members(b, o);
  Text(b, "line", o.line);
  Text(b, "call", o.call);
  Text(b, "registers", common::HexBytes(o.registers));
  Text(b, "read_back_registers", common::HexBytes(o.read_back_registers));
  return Finish(owner);
}

unsigned HttpStatusOf(WriteStatus status) {
  switch (status) {
    case WriteStatus::kOk:
      return 200;
    case WriteStatus::kWrongType:
    case WriteStatus::kNotWhole:
    case WriteStatus::kOutOfRange:
    case WriteStatus::kOutOfLimits:
      return 422;
    case WriteStatus::kUnknownPoint:
      return 404;
    case WriteStatus::kWritesOff:
    case WriteStatus::kNotWritable:
      return 403;
    case WriteStatus::kTooSoon:
      return 429;
    case WriteStatus::kQueueFull:
    case WriteStatus::kBackingOff:
    case WriteStatus::kFenced:
    case WriteStatus::kStopping:
      return 503;
    case WriteStatus::kDeviceFailed:
    case WriteStatus::kNotConfirmed:
      return 502;
    case WriteStatus::kExpired:
      return 504;
  }
  return 500;
}

}  // namespace dravik::daemon
