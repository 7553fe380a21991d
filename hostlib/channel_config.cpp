#include "hostlib/channel_config.h"

#include <glib.h>
#include <json-glib/json-glib.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <memory>

#include "common/json_input.h"
#include "hostlib/parity.h"

namespace dravik::host {

const char* const kParamNames[] = {"protocol", "attempts", nullptr};
const char* const kProtocolSettingNames[] = {"protocol", "attempts", nullptr};
const char* const kPortSettingNames[] = {"bandwidth",       "dataBits",        "stopBits", "parity",
                                         "recBeginTimeout", "recBytesTimeout", nullptr};

namespace {

const char* const kTopNames[] = {"transport", "params", "protocol_settings", "port_settings",
                                 nullptr};
const char* const kTransportNames[] = {"type",    "host",           "port",     "path",
                                       "baud",    "dataBits",       "parity",   "stopBits",
                                       "timeout", "connectTimeout", "deadline", nullptr};

bool Known(const char* const* names, const char* name) {
  for (const char* const* n = names; *n != nullptr; ++n) {
    if (std::strcmp(*n, name) == 0) {
      return true;
    }
  }
  return false;
}

std::string List(const char* const* names) {
  std::string out;
  for (const char* const* n = names; *n != nullptr; ++n) {
    out += (out.empty() ? "" : ", ");
    out += *n;
  }
  return out;
}

class Reader {
 public:
  Reader(std::string origin, std::string* error) : origin_(std::move(origin)), error_(error) {}

  bool Fail(const std::string& message) {
    *error_ = origin_ + ": " + message;
    return false;
  }

  // Every member of `object` must be a known name with a JSON string value.
  bool ReadSettings(JsonObject* object, const char* where, const char* const* names,
                    Settings* out) {
    JsonObjectIter iter;
    const gchar* name = nullptr;
    JsonNode* value = nullptr;
    json_object_iter_init(&iter, object);
    while (json_object_iter_next(&iter, &name, &value)) {
      const std::string member = std::string(where) + "." + name;
      if (!Known(names, name)) {
        return Fail("unknown member \"" + member + "\" (known: " + List(names) + ")");
      }
      if (JSON_NODE_HOLDS_VALUE(value) && json_node_get_value_type(value) == G_TYPE_STRING) {
        (*out)[name] = json_node_get_string(value);
        continue;
      }
      std::string hint;
      if (JSON_NODE_HOLDS_VALUE(value) && json_node_get_value_type(value) == G_TYPE_INT64) {
        hint = " (write \"" + std::to_string(json_node_get_int(value)) + "\")";
      }
      std::string message = "\"";
      message += member;
      message += "\" must be a JSON string, as the module reads it";
      message += hint;
      return Fail(message);
    }
    return true;
  }

  // A transport member: a string or an integer, returned as text.
  bool Text(JsonObject* object, const char* name, std::string* out) {
    JsonNode* value = json_object_get_member(object, name);
    if (value == nullptr) {
      return false;
    }
    if (JSON_NODE_HOLDS_VALUE(value) && json_node_get_value_type(value) == G_TYPE_STRING) {
      *out = json_node_get_string(value);
      return true;
    }
    if (JSON_NODE_HOLDS_VALUE(value) && json_node_get_value_type(value) == G_TYPE_INT64) {
      *out = std::to_string(json_node_get_int(value));
      return true;
    }
    bad_type_ = true;
    Fail(std::string("\"transport.") + name + "\" must be a string or a whole number");
    return false;
  }

  // An optional integer member within [low, high]; false only on a bad value.
  bool Number(JsonObject* object, const char* name, long low, long high, long* out) {
    std::string text;
    if (!Text(object, name, &text)) {
      return !bad_type_;
    }
    long value = 0;
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (ec != std::errc() || ptr != end || value < low || value > high) {
      return Fail(std::string("\"transport.") + name + "\" must be a number from " +
                  std::to_string(low) + " to " + std::to_string(high) + ", not \"" + text + "\"");
    }
    *out = value;
    return true;
  }

  bool ReadTransport(JsonObject* object, TransportConfig* out) {
    JsonObjectIter iter;
    const gchar* name = nullptr;
    JsonNode* value = nullptr;
    json_object_iter_init(&iter, object);
    while (json_object_iter_next(&iter, &name, &value)) {
      if (!Known(kTransportNames, name)) {
        return Fail(std::string("unknown member \"transport.") + name +
                    "\" (known: " + List(kTransportNames) + ")");
      }
    }
    std::string type;
    if (!Text(object, "type", &type)) {
      return bad_type_ ? false : Fail(R"("transport.type" is missing ("tcp" or "serial"))");
    }
    long number = 0;
    if (type == "tcp") {
      out->kind = TransportConfig::Kind::kTcp;
      if (!Text(object, "host", &out->host) || out->host.empty()) {
        return bad_type_ ? false : Fail("\"transport.host\" is missing");
      }
      if (json_object_get_member(object, "port") == nullptr) {
        return Fail("\"transport.port\" is missing");
      }
      if (!Number(object, "port", 1, 65535, &number)) {
        return false;
      }
      out->port = static_cast<std::uint16_t>(number);
    } else if (type == "serial") {
      out->kind = TransportConfig::Kind::kSerial;
      if (!Text(object, "path", &out->path) || out->path.empty()) {
        return bad_type_ ? false : Fail("\"transport.path\" is missing");
      }
      number = out->baud;
      if (!Number(object, "baud", 50, 4000000, &number)) {
        return false;
      }
      out->baud = static_cast<std::uint32_t>(number);
      number = out->data_bits;
      if (!Number(object, "dataBits", 5, 8, &number)) {
        return false;
      }
      out->data_bits = static_cast<int>(number);
      number = out->stop_bits;
      if (!Number(object, "stopBits", 1, 2, &number)) {
        return false;
      }
      out->stop_bits = static_cast<int>(number);
      std::string parity;
      if (Text(object, "parity", &parity)) {
        Parity read = Parity::kNone;
        std::string problem;
        if (!ParseParity(parity, ParityLine::kDevice, &read, &problem)) {
          return Fail(R"("transport.parity" ")" + parity + "\": " + problem);
        }
        out->parity = ParityLetter(read);
      } else if (bad_type_) {
        return false;
      }
    } else {
      return Fail(R"("transport.type" must be "tcp" or "serial", not ")" + type + "\"");
    }
    number = out->timeout_ms;
    if (!Number(object, "timeout", 1, 3600000, &number)) {
      return false;
    }
    out->timeout_ms = static_cast<int>(number);
    number = out->connect_timeout_ms;
    if (!Number(object, "connectTimeout", 1, 3600000, &number)) {
      return false;
    }
    out->connect_timeout_ms = static_cast<int>(number);
    number = out->deadline_ms;
    if (!Number(object, "deadline", 1, kMaxDeadlineMs, &number)) {
      return false;
    }
    out->deadline_ms = static_cast<int>(number);
    return true;
  }

 private:
  std::string origin_;
  std::string* error_;
  bool bad_type_ = false;
};

}  // namespace

std::string TransportConfig::Describe() const {
  switch (kind) {
    case Kind::kTcp:
      if (host.find(':') != std::string::npos) {
        return "tcp [" + host + "]:" + std::to_string(port);
      }
      return "tcp " + host + ":" + std::to_string(port);
    case Kind::kSerial:
      return "serial " + path + " " + std::to_string(baud) + " " + std::to_string(data_bits) +
             parity + std::to_string(stop_bits);
    case Kind::kNone:
      break;
  }
  return "no transport";
}

bool ParseChannelJson(const std::string& text, const std::string& origin, ChannelConfig* out,
                      std::string* error) {
  Reader reader(origin, error);
  const common::JsonNodePtr root = common::ParseJsonText(text, origin, error);
  if (!root) {
    return false;
  }
  if (!JSON_NODE_HOLDS_OBJECT(root.get())) {
    return reader.Fail("must hold one JSON object");
  }
  JsonObject* top = json_node_get_object(root.get());
  JsonObjectIter iter;
  const gchar* name = nullptr;
  JsonNode* value = nullptr;
  json_object_iter_init(&iter, top);
  while (json_object_iter_next(&iter, &name, &value)) {
    if (!Known(kTopNames, name)) {
      return reader.Fail(std::string("unknown member \"") + name + "\" (known: " + List(kTopNames) +
                         ")");
    }
    if (!JSON_NODE_HOLDS_OBJECT(value)) {
      return reader.Fail(std::string("\"") + name + "\" must be a JSON object");
    }
  }
  ChannelConfig config;
  if (json_object_has_member(top, "transport") &&
      !reader.ReadTransport(json_object_get_object_member(top, "transport"), &config.transport)) {
    return false;
  }
  const struct {
    const char* name;
    const char* const* names;
    Settings* out;
  } objects[] = {{"params", kParamNames, &config.params},
                 {"protocol_settings", kProtocolSettingNames, &config.protocol_settings},
                 {"port_settings", kPortSettingNames, &config.port_settings}};
  for (const auto& object : objects) {
    if (json_object_has_member(top, object.name) &&
        !reader.ReadSettings(json_object_get_object_member(top, object.name), object.name,
                             object.names, object.out)) {
      return false;
    }
  }
  if (!json_object_has_member(top, "protocol_settings")) {
    if (const auto protocol = config.params.find("protocol"); protocol != config.params.end()) {
      config.protocol_settings["protocol"] = protocol->second;
    }
  }
  *out = std::move(config);
  return true;
}

bool LoadChannelFile(const std::string& path, ChannelConfig* out, std::string* error) {
  const std::string origin = "channel file " + path;
  std::string text;
  if (!common::ReadJsonFile(path, origin, &text, error)) {
    return false;
  }
  return ParseChannelJson(text, origin, out, error);
}

int DefaultDeadlineMs(const ChannelConfig& config) {
  // The most receive calls of one exchange that may wait a whole timeout
  // (the one for the answer's start and `attempts` more for its rest), and
  // one timeout more, so that an answer the module would take is never cut.
  // Commands read "attempts" from params, transit from protocol_settings;
  // either defaults to 3 in the module.
  long attempts = 0;
  for (const Settings* settings : {&config.params, &config.protocol_settings}) {
    long value = kDefaultAttempts;
    if (const auto found = settings->find("attempts"); found != settings->end()) {
      const std::string& text = found->second;
      const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
      if (ec != std::errc() || ptr != text.data() + text.size() || value < 0) {
        value = kDefaultAttempts;
      }
    }
    attempts = std::max(attempts, std::min<long>(value, kMaxDeadlineMs));
  }
  const long long deadline = static_cast<long long>(config.transport.timeout_ms) * (attempts + 2);
  return static_cast<int>(std::min<long long>(deadline, kMaxDeadlineMs));
}

int EffectiveDeadlineMs(const ChannelConfig& config) {
  return config.transport.deadline_ms > 0 ? config.transport.deadline_ms
                                          : DefaultDeadlineMs(config);
}

bool ParseSerialLine(const std::string& text, TransportConfig* transport, std::string* error) {
  Parity parity = Parity::kNone;
  std::string problem;
  if (text.size() != 3 || text[0] < '5' || text[0] > '8' ||
      !ParseParity(text.substr(1, 1), ParityLine::kDevice, &parity, &problem) ||
      (text[2] != '1' && text[2] != '2')) {
    *error = "bad serial line \"" + text + "\" (want data bits, parity, stop bits: 8N1, 7E1, 8O2)";
    return false;
  }
  transport->data_bits = text[0] - '0';
  transport->parity = ParityLetter(parity);
  transport->stop_bits = text[2] - '0';
  return true;
}

}  // namespace dravik::host
