#include "dravikd/fleet_file.h"

#include "common/endpoint.h"
#include "common/json_input.h"
#include "dravikd/plan.h"
#include "dravikd/schedule.h"
#include "dravikd/topics.h"

#include <json-glib/json-glib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <vector>

namespace dravik::daemon {
namespace {

// Thrown inside this file only: the first error ends the walk.
struct FleetError {
  std::string message;
};

[[noreturn]] void Fail(const std::string& path, const std::string& message) {
  throw FleetError{(path.empty() ? std::string() : path + ": ") + message};
}

const char* TypeOf(JsonNode* node) {
  switch (json_node_get_node_type(node)) {
    case JSON_NODE_OBJECT:
      return "an object";
    case JSON_NODE_ARRAY:
      return "an array";
    case JSON_NODE_NULL:
      return "null";
    case JSON_NODE_VALUE:
      break;
  }
  const GType type = json_node_get_value_type(node);
  if (type == G_TYPE_STRING) {
    return "a string";
  }
  if (type == G_TYPE_BOOLEAN) {
    return "a boolean";
  }
  return "a number";
}

// An object with the members a caller may take; Done() refuses the rest.
class Members {
 public:
  Members(JsonNode* node, std::string path) : path_(std::move(path)) {
    if (node == nullptr || !JSON_NODE_HOLDS_OBJECT(node)) {
      Fail(path_, std::string("must be an object, not ") + (node ? TypeOf(node) : "nothing"));
    }
    object_ = json_node_get_object(node);
  }

  [[nodiscard]] std::string Path(const std::string& member) const {
    return path_.empty() ? member : path_ + "." + member;
  }
  bool Has(const char* name) {
    taken_.insert(name);
    return json_object_has_member(object_, name) != 0;
  }
  JsonNode* Node(const char* name) {
    taken_.insert(name);
    return json_object_get_member(object_, name);
  }
  JsonNode* Required(const char* name) {
    JsonNode* node = Node(name);
    if (node == nullptr) {
      Fail(path_, std::string("missing member \"") + name + "\"");
    }
    return node;
  }

  std::string String(const char* name, const std::string& fallback, bool required = false) {
    JsonNode* node = required ? Required(name) : Node(name);
    if (node == nullptr) {
      return fallback;
    }
    if (!JSON_NODE_HOLDS_VALUE(node) || json_node_get_value_type(node) != G_TYPE_STRING) {
      Fail(Path(name), std::string("must be a string, not ") + TypeOf(node));
    }
    return json_node_get_string(node);
  }
  bool Bool(const char* name, bool fallback) {
    JsonNode* node = Node(name);
    if (node == nullptr) {
      return fallback;
    }
    if (!JSON_NODE_HOLDS_VALUE(node) || json_node_get_value_type(node) != G_TYPE_BOOLEAN) {
      Fail(Path(name), std::string("must be true or false, not ") + TypeOf(node));
    }
    return json_node_get_boolean(node) != 0;
  }
  double Real(const char* name, double fallback) {
    JsonNode* node = Node(name);
    if (node == nullptr) {
      return fallback;
    }
    const GType type = JSON_NODE_HOLDS_VALUE(node) ? json_node_get_value_type(node) : G_TYPE_NONE;
    if (type != G_TYPE_INT64 && type != G_TYPE_DOUBLE) {
      Fail(Path(name), std::string("must be a number, not ") + TypeOf(node));
    }
    return json_node_get_double(node);
  }
  std::int64_t Integer(const char* name, std::int64_t fallback, std::int64_t low, std::int64_t high,
                       bool required = false) {
    JsonNode* node = required ? Required(name) : Node(name);
    if (node == nullptr) {
      return fallback;
    }
    if (!JSON_NODE_HOLDS_VALUE(node) || json_node_get_value_type(node) != G_TYPE_INT64) {
      Fail(Path(name), std::string("must be a whole number, not ") + TypeOf(node));
    }
    const std::int64_t value = json_node_get_int(node);
    if (value < low || value > high) {
      Fail(Path(name), std::to_string(value) + " is out of range (" + std::to_string(low) + " to " +
                           std::to_string(high) + ")");
    }
    return value;
  }
  JsonArray* Array(const char* name, bool required) {
    JsonNode* node = required ? Required(name) : Node(name);
    if (node == nullptr) {
      return nullptr;
    }
    if (!JSON_NODE_HOLDS_ARRAY(node)) {
      Fail(Path(name), std::string("must be an array, not ") + TypeOf(node));
    }
    return json_node_get_array(node);
  }

  // Every member not taken is unknown, but for a "comment" text: JSON has
  // no comments, and a fleet file wants to say why a line is as it is.
  void Done() {
    (void)String("comment", "");
    GList* names = json_object_get_members(object_);
    std::string unknown;
    for (GList* n = names; n != nullptr; n = n->next) {
      const auto* name = static_cast<const char*>(n->data);
      if (taken_.count(name) == 0 && unknown.empty()) {
        unknown = name;
      }
    }
    g_list_free(names);
    if (!unknown.empty()) {
      Fail(Path(unknown), "unknown member");
    }
  }

 private:
  std::string path_;
  JsonObject* object_ = nullptr;
  std::set<std::string> taken_;
};

// Names end up in MQTT topics, CSV fields and metric labels: letters,
// digits, '.', '_' and '-' only.
void CheckName(const std::string& name, const std::string& path) {
  if (name.empty() || name.size() > 64) {
    Fail(path, "a name must have 1 to 64 characters");
  }
  for (const char c : name) {
    if (std::isalnum(static_cast<unsigned char>(c)) == 0 && c != '.' && c != '_' && c != '-') {
      Fail(path, "\"" + name + "\" may hold only letters, digits, '.', '_' and '-'");
    }
  }
}

host::TransportConfig TcpEndpoint(const std::string& text, const std::string& path) {
  host::TransportConfig t;
  t.kind = host::TransportConfig::Kind::kTcp;
  std::string error;
  common::Endpoint endpoint;
  if (!common::ParseEndpoint(text, common::PortZero::kRefused, &endpoint, &error)) {
    Fail(path, error);
  }
  t.host = endpoint.host;
  t.port = endpoint.port;
  return t;
}

LineSpec ParseLine(JsonNode* node, const std::string& path, bool cluster) {
  Members m(node, path);
  LineSpec line;
  line.name = m.String("name", "", true);
  CheckName(line.name, m.Path("name"));
  line.instance = m.String("instance", "");
  if (m.Has("instance")) {
    if (!cluster) {
      Fail(m.Path("instance"),
           "pins the line to an instance of a cluster: there is no \"cluster\"");
    }
    CheckName(line.instance, m.Path("instance"));
  }
  const bool tcp = m.Has("tcp");
  const bool serial = m.Has("serial");
  if (tcp == serial) {
    Fail(path, R"(give either "tcp" or "serial")");
  }
  if (tcp) {
    line.transport = TcpEndpoint(m.String("tcp", ""), m.Path("tcp"));
  } else {
    line.transport.kind = host::TransportConfig::Kind::kSerial;
    line.transport.path = m.String("serial", "");
    if (line.transport.path.empty()) {
      Fail(m.Path("serial"), "the serial device's path is empty");
    }
    if (cluster && line.instance.empty()) {
      Fail(path,
           "a serial port exists on one machine: in a cluster the line names its \"instance\"");
    }
    line.transport.baud = static_cast<std::uint32_t>(m.Integer("baud", 9600, 50, 4000000));
    std::string error;
    if (!host::ParseSerialLine(m.String("format", "8N1"), &line.transport, &error)) {
      Fail(m.Path("format"), error);
    }
  }
  m.Done();
  return line;
}

// The members a device takes, from its defaults, its template and itself in
// turn, each overriding the one before.
void ApplyDeviceMembers(Members& m, DeviceSpec* d, std::string* line, std::string* tcp,
                        JsonArray** points, std::string* points_path) {
  if (m.Has("line")) {
    *line = m.String("line", "");
  }
  if (m.Has("tcp")) {
    *tcp = m.String("tcp", "");
  }
  d->protocol = static_cast<int>(m.Integer("protocol", d->protocol, 1, 5));
  if (d->protocol == 2) {
    Fail(m.Path("protocol"), "2 is no framing (1, 3 or 4: CRC-16; 5: plain MODBUS/TCP)");
  }
  d->attempts = static_cast<int>(m.Integer("attempts", d->attempts, 1, 10));
  d->interval_ms = static_cast<int>(m.Integer("interval_ms", d->interval_ms, 10, 86400000));
  d->timeout_ms = static_cast<int>(m.Integer("timeout_ms", d->timeout_ms, 1, 60000));
  d->connect_timeout_ms =
      static_cast<int>(m.Integer("connect_timeout_ms", d->connect_timeout_ms, 1, 60000));
  d->deadline_ms = static_cast<int>(m.Integer("deadline_ms", d->deadline_ms, 0, 600000));
  d->retries = static_cast<int>(m.Integer("retries", d->retries, 0, 5));
  d->max_gap = static_cast<int>(m.Integer("max_gap", d->max_gap, 0, 124));
  if (m.Has("transit")) {
    // The transit line's settings, under the module's names.
    Members t(m.Node("transit"), m.Path("transit"));
    const struct {
      const char* member;
      const char* setting;
      std::int64_t low, high;
    } kSettings[] = {{"bandwidth", "bandwidth", 50, 4000000},
                     {"data_bits", "dataBits", 5, 8},
                     {"stop_bits", "stopBits", 1, 2},
                     {"parity", "parity", 0, 2},
                     {"rec_begin_timeout", "recBeginTimeout", 0, 600000},
                     {"rec_bytes_timeout", "recBytesTimeout", 0, 600000}};
    for (const auto& k : kSettings) {
      if (t.Has(k.member)) {
        d->transit[k.setting] = std::to_string(t.Integer(k.member, 0, k.low, k.high));
      }
    }
    t.Done();
  }
  if (JsonNode* phase = m.Node("phase_ms"); phase != nullptr) {
    if (JSON_NODE_HOLDS_VALUE(phase) && json_node_get_value_type(phase) == G_TYPE_STRING) {
      if (std::strcmp(json_node_get_string(phase), "auto") != 0) {
        Fail(m.Path("phase_ms"), "must be a number of milliseconds or \"auto\"");
      }
      d->phase_auto = true;
    } else {
      d->phase_ms = static_cast<int>(m.Integer("phase_ms", 0, 0, 86400000));
      d->phase_auto = false;
    }
  }
  if (JsonArray* list = m.Array("points", false); list != nullptr) {
    *points = list;
    *points_path = m.Path("points");
  }
}

// "write": {"enabled": true, "min": 5, "max": 80, "extra": 258, "confirm":
// true, "min_interval_ms": 1000}. Whether the point's kind and layout can be
// written at all is judged at each write (PlanWrite), with its reason.
PointWriteSpec ParsePointWrite(JsonNode* node, const std::string& path) {
  Members w(node, path);
  PointWriteSpec write;
  write.enabled = w.Bool("enabled", true);
  if (w.Has("min")) {
    write.limits.min = w.Real("min", 0.0);
  }
  if (w.Has("max")) {
    write.limits.max = w.Real("max", 0.0);
  }
  if (write.limits.min && write.limits.max && *write.limits.min > *write.limits.max) {
    Fail(w.Path("min"), "is above \"max\"");
  }
  write.extra = static_cast<std::uint16_t>(w.Integer("extra", 0, 0, 65535));
  write.confirm = w.Bool("confirm", false);
  write.min_interval_ms = static_cast<int>(w.Integer("min_interval_ms", 0, 0, 86400000));
  w.Done();
  return write;
}

PointSpec ParsePoint(JsonNode* node, const std::string& path) {
  Members m(node, path);
  PointSpec p;
  p.name = m.String("name", "", true);
  CheckName(p.name, m.Path("name"));
  p.unit = m.String("unit", "");
  const std::string kind = m.String("kind", "holding");
  if (kind == "holding") {
    p.kind = PointKind::kHolding;
  } else if (kind == "input") {
    p.kind = PointKind::kInput;
  } else if (kind == "file") {
    p.kind = PointKind::kFile;
  } else if (kind == "rtu") {
    p.kind = PointKind::kRtu;
  } else {
    Fail(m.Path("kind"), "\"" + kind + "\" is no point kind (holding, input, file, rtu)");
  }
  std::string error;
  const std::string type = m.String("type", "u16");
  if (!common::FindType(type, &p.layout.type) || p.layout.type == common::RegType::kHex) {
    Fail(m.Path("type"), "unknown value type \"" + type +
                             "\" (types: u16, s16, u32, s32, f32, u64, s64, f64, bits, string)");
  }
  if (!common::ParseWordOrder(m.String("word_order", "big"), &p.layout.words, &error)) {
    Fail(m.Path("word_order"), error);
  }
  if (!common::ParseByteOrder(m.String("byte_order", "big"), &p.layout.bytes, &error)) {
    Fail(m.Path("byte_order"), error);
  }
  if (p.layout.type == common::RegType::kString) {
    p.layout.length = static_cast<std::uint32_t>(m.Integer("length", 0, 1, 120, true));
  }
  if (p.layout.type == common::RegType::kBits) {
    p.layout.bit = static_cast<int>(m.Integer("bit", -1, 0, 15));
  } else if (m.Node("bit") != nullptr) {
    Fail(m.Path("bit"), "only for bits points (this one is " + type + ")");
  }
  p.layout.scale = m.Real("scale", 1.0);
  p.layout.offset = m.Real("offset", 0.0);
  if (p.layout.Scaled() &&
      (p.layout.type == common::RegType::kString || p.layout.type == common::RegType::kBits)) {
    Fail(m.Path("scale"),
         std::string("a ") + common::TypeName(p.layout.type) + " value takes no scale or offset");
  }
  if (!std::isfinite(p.layout.scale) || p.layout.scale == 0.0) {
    Fail(m.Path("scale"), "must be a finite number other than 0");
  }
  const std::uint32_t registers = p.layout.RegisterCount();
  if (p.kind == PointKind::kFile) {
    p.file = static_cast<std::uint32_t>(m.Integer("file", 0, 1, 65535, true));
    p.record = static_cast<std::uint32_t>(m.Integer("record", 0, 0, 9999, true));
    p.reg = static_cast<std::uint32_t>(m.Integer("register", 0, 0, 123));
    // One record of L registers answers in 2 * (L + 1) bytes, at most 250.
    p.record_length =
        static_cast<std::uint32_t>(m.Integer("record_length", p.reg + registers, 1, 124));
    if (p.reg + registers > p.record_length) {
      Fail(m.Path("record_length"), "the value (" + std::to_string(registers) +
                                        " register(s) from register " + std::to_string(p.reg) +
                                        ") does not fit a record of " +
                                        std::to_string(p.record_length) + " register(s)");
    }
  } else {
    if (p.kind == PointKind::kRtu) {
      p.instrument = static_cast<std::uint32_t>(m.Integer("instrument", 0, 1, 247, true));
      p.function = static_cast<std::uint32_t>(m.Integer("function", 3, 3, 4));
    }
    p.address = static_cast<std::uint32_t>(m.Integer("address", 0, 0, 65535, true));
    if (p.address + registers > 65536) {
      Fail(m.Path("address"), "the value runs past register 65535");
    }
    if (registers > 125) {
      Fail(m.Path("length"), "a value can take at most 125 registers");
    }
  }
  if (m.Has("write")) {
    p.write = ParsePointWrite(m.Node("write"), m.Path("write"));
  }
  m.Done();
  return p;
}

class FleetReader {
 public:
  explicit FleetReader(Fleet* fleet) : fleet_(fleet) {}

  void Read(JsonNode* root) {
    Members top(root, "");
    fleet_->module = top.String("module", "");
    fleet_->history = static_cast<int>(top.Integer("history", fleet_->history, 0, 3600));
    fleet_->recent_errors =
        static_cast<int>(top.Integer("recent_errors", fleet_->recent_errors, 0, 1000));
    if (top.Has("backoff")) {
      Members b(top.Node("backoff"), "backoff");
      fleet_->backoff_after = static_cast<int>(b.Integer("after", fleet_->backoff_after, 1, 1000));
      fleet_->backoff_max_ms =
          static_cast<int>(b.Integer("max_ms", fleet_->backoff_max_ms, 10, 86400000));
      b.Done();
    }
    if (top.Has("outputs")) {
      ReadOutputs(top.Node("outputs"));
    }
    if (top.Has("http")) {
      ReadHttp(top.Node("http"));
    }
    if (top.Has("writes")) {
      ReadWrites(top.Node("writes"));
    }
    if (top.Has("cluster")) {
      ReadCluster(top.Node("cluster"));
    }
    if (top.Has("defaults")) {
      defaults_ = top.Node("defaults");
      // Checked on its own, so that its errors name it.
      DeviceSpec probe;
      std::string line;
      std::string tcp;
      JsonArray* points = nullptr;
      std::string points_path;
      Members d(defaults_, "defaults");
      ApplyDeviceMembers(d, &probe, &line, &tcp, &points, &points_path);
      d.Done();
    }
    if (top.Has("templates")) {
      Members t(top.Node("templates"), "templates");
      JsonObject* object = json_node_get_object(top.Node("templates"));
      GList* names = json_object_get_members(object);
      for (GList* n = names; n != nullptr; n = n->next) {
        const auto* name = static_cast<const char*>(n->data);
        templates_[name] = t.Node(name);
        // Checked on its own, so that its errors name it.
        Members probe(t.Node(name), t.Path(name));
        DeviceSpec unused;
        std::string line;
        std::string tcp;
        JsonArray* points = nullptr;
        std::string points_path;
        ApplyDeviceMembers(probe, &unused, &line, &tcp, &points, &points_path);
        probe.Done();
      }
      g_list_free(names);
    }
    if (JsonArray* lines = top.Array("lines", false); lines != nullptr) {
      for (guint i = 0; i < json_array_get_length(lines); ++i) {
        const std::string path = "lines[" + std::to_string(i) + "]";
        LineSpec line = ParseLine(json_array_get_element(lines, i), path, fleet_->cluster.enabled);
        AddLine(std::move(line), path);
      }
    }
    JsonArray* devices = top.Array("devices", true);
    if (json_array_get_length(devices) == 0) {
      Fail("devices", "the fleet has no device");
    }
    std::set<std::string> names;
    for (guint i = 0; i < json_array_get_length(devices); ++i) {
      const std::string path = "devices[" + std::to_string(i) + "]";
      DeviceSpec device = ReadDevice(json_array_get_element(devices, i), path);
      if (!names.insert(device.name).second) {
        Fail(path + ".name", "device \"" + device.name + "\" is named twice");
      }
      fleet_->devices.push_back(std::move(device));
    }
    top.Done();
    fleet_->devices_in_file = fleet_->devices.size();
    for (std::size_t i = 0; i < fleet_->devices.size(); ++i) {
      for (const std::size_t li : lines_named_[fleet_->devices[i].line]) {
        fleet_->lines[li].devices.push_back(i);
      }
    }
    std::erase_if(fleet_->lines, [](const LineSpec& l) { return l.devices.empty(); });
  }

 private:
  void AddLine(LineSpec line, const std::string& path) {
    if (lines_named_.count(line.name) != 0) {
      Fail(path + ".name", "line \"" + line.name + "\" is named twice");
    }
    const std::string endpoint = line.Endpoint();
    if (const auto other = line_at_.find(endpoint); other != line_at_.end()) {
      Fail(path, "line \"" + line.name + "\" has the endpoint of line \"" +
                     fleet_->lines[other->second].name + "\" (" + endpoint +
                     "): one endpoint is one line");
    }
    Keep(std::move(line), endpoint);
  }

  // A line into the fleet and the indexes (by name, by endpoint), which keep
  // a fleet of 10,000 lines from comparing each with every other.
  void Keep(LineSpec line, const std::string& endpoint) {
    const std::size_t index = fleet_->lines.size();
    lines_named_[line.name].push_back(index);
    line_at_.emplace(endpoint, index);
    fleet_->lines.push_back(std::move(line));
  }

  void ReadOutputs(JsonNode* node) {
    Members o(node, "outputs");
    OutputSpec& out = fleet_->outputs;
    out.jsonl = o.String("jsonl", "");
    out.csv = o.String("csv", "");
    if (!out.jsonl.empty() && out.jsonl == out.csv) {
      Fail("outputs.csv", "JSON lines and CSV cannot share \"" + out.csv + "\"");
    }
    if (o.Has("mqtt")) {
      Members q(o.Node("mqtt"), "outputs.mqtt");
      MqttSpec& mqtt = out.mqtt;
      mqtt.enabled = true;
      mqtt.host = q.String("host", mqtt.host);
      mqtt.port = static_cast<int>(q.Integer("port", mqtt.port, 1, 65535));
      mqtt.client_id = q.String("client_id", mqtt.client_id);
      mqtt.topic = q.String("topic", mqtt.topic);
      mqtt.status_topic = q.String("status_topic", mqtt.status_topic);
      mqtt.daemon_topic = q.String("daemon_topic", mqtt.daemon_topic);
      mqtt.qos = static_cast<int>(q.Integer("qos", mqtt.qos, 0, 2));
      mqtt.retain = q.Bool("retain", mqtt.retain);
      const std::string payload = q.String("payload", "json");
      if (payload != "json" && payload != "value") {
        Fail(q.Path("payload"), R"(must be "json" or "value", not ")" + payload + "\"");
      }
      mqtt.json_payload = payload == "json";
      mqtt.keepalive_s = static_cast<int>(q.Integer("keepalive_s", mqtt.keepalive_s, 5, 3600));
      mqtt.queue_messages = q.Integer("queue_messages", mqtt.queue_messages, 1, 10000000);
      mqtt.queue_bytes = q.Integer("queue_bytes", mqtt.queue_bytes, 1024, std::int64_t{1} << 30);
      CheckTopic(mqtt.topic, q.Path("topic"), true);
      CheckTopic(mqtt.status_topic, q.Path("status_topic"), false);
      CheckTopic(mqtt.daemon_topic, q.Path("daemon_topic"), false);
      if (mqtt.daemon_topic.find('{') != std::string::npos) {
        Fail(q.Path("daemon_topic"), "names dravikd itself: no {device} or {point}");
      }
      q.Done();
    }
    o.Done();
  }

  // "cluster": {"etcd": ["http://127.0.0.1:2379"], "prefix": "/dravik/plant/",
  // "instance": "poller-a", "lease_s": 5}.
  void ReadCluster(JsonNode* node) {
    Members c(node, "cluster");
    ClusterSpec& cluster = fleet_->cluster;
    cluster.enabled = true;
    JsonArray* etcd = c.Array("etcd", true);
    if (json_array_get_length(etcd) == 0) {
      Fail(c.Path("etcd"), "give at least one etcd endpoint");
    }
    for (guint i = 0; i < json_array_get_length(etcd); ++i) {
      const std::string path = c.Path("etcd") + "[" + std::to_string(i) + "]";
      JsonNode* item = json_array_get_element(etcd, i);
      if (!JSON_NODE_HOLDS_VALUE(item) || json_node_get_value_type(item) != G_TYPE_STRING) {
        Fail(path, std::string("must be a string, not ") + TypeOf(item));
      }
      const std::string url = json_node_get_string(item);
      if (url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0) {
        Fail(path, "\"" + url + "\" is not an http:// or https:// URL of etcd's client port");
      }
      cluster.etcd.push_back(url);
    }
    cluster.prefix = c.String("prefix", cluster.prefix);
    if (cluster.prefix.empty() || cluster.prefix.front() != '/') {
      Fail(c.Path("prefix"), "a key prefix starts with '/'");
    }
    if (cluster.prefix.back() != '/') {
      cluster.prefix += '/';
    }
    cluster.instance = c.String("instance", "");
    if (c.Has("instance")) {
      CheckName(cluster.instance, c.Path("instance"));
    }
    cluster.lease_s = static_cast<int>(c.Integer("lease_s", cluster.lease_s, 2, 600));
    c.Done();
  }

  // "http": {"listen": "127.0.0.1:9470", "auth": "token", "credential_file":
  // "token"}: its presence turns the HTTP side on. A relative credential file
  // is found beside the fleet file.
  void ReadHttp(JsonNode* node) {
    Members h(node, "http");
    daemon::http::HttpSettings& http = fleet_->http;
    http.enabled = h.Bool("enabled", true);
    std::string error;
    const std::string listen =
        h.String("listen", daemon::http::FormatListenAddress(http.host, http.port));
    if (!daemon::http::ParseListenAddress(listen, &http.host, &http.port, &error)) {
      Fail(h.Path("listen"), error);
    }
    const std::string auth = h.String("auth", "none");
    if (!daemon::http::ParseAuthKind(auth, &http.auth)) {
      Fail(h.Path("auth"), R"(must be "none", "token" or "basic", not ")" + auth + "\"");
    }
    http.credential_file = h.String("credential_file", "");
    if (!http.credential_file.empty() && g_path_is_absolute(http.credential_file.c_str()) == 0) {
      gchar* folder = g_path_get_dirname(fleet_->file.c_str());
      gchar* path = g_build_filename(folder, http.credential_file.c_str(), nullptr);
      http.credential_file = path;
      g_free(path);
      g_free(folder);
    }
    http.update_interval_ms =
        static_cast<int>(h.Integer("update_interval_ms", http.update_interval_ms, 100, 60000));
    http.device_latency_histograms =
        h.Bool("device_latency_histograms", http.device_latency_histograms);
    h.Done();
    if (http.enabled && !daemon::http::CheckHttpSettings(http, &error)) {
      Fail("http", error);
    }
  }

  // "writes": {"enabled": true, "queue_length": 8, "audit": "writes.jsonl",
  // "max_age_ms": 10000}: off unless "enabled" is true. A
  // relative audit file is taken from the working folder, as the outputs are.
  void ReadWrites(JsonNode* node) {
    Members w(node, "writes");
    WritesSpec& writes = fleet_->writes;
    writes.enabled = w.Bool("enabled", false);
    writes.queue_length = static_cast<int>(w.Integer("queue_length", writes.queue_length, 1, 256));
    writes.audit = w.String("audit", "");
    writes.max_age_ms = static_cast<int>(w.Integer("max_age_ms", writes.max_age_ms, 100, 86400000));
    w.Done();
  }

  static void CheckTopic(const std::string& topic, const std::string& path, bool point) {
    if (topic.empty() || topic.find_first_of("+#") != std::string::npos) {
      Fail(path, "a topic to publish to is not empty and has no wildcard (+, #)");
    }
    std::string rest = topic;
    for (const char* field : {"{device}", "{point}", "{line}"}) {
      for (auto at = rest.find(field); at != std::string::npos; at = rest.find(field)) {
        rest.erase(at, std::strlen(field));
      }
    }
    if (rest.find_first_of("{}") != std::string::npos) {
      Fail(path, "\"" + topic + "\": only {device}, {point} and {line} are replaced");
    }
    if (point && topic.find("{point}") == std::string::npos) {
      Fail(path, "\"" + topic + "\" needs {point}, or every point shares one topic");
    }
  }

  DeviceSpec ReadDevice(JsonNode* node, const std::string& path) {
    Members m(node, path);
    DeviceSpec d;
    d.name = m.String("name", "", true);
    CheckName(d.name, m.Path("name"));
    std::string line;
    std::string tcp;
    JsonArray* points = nullptr;
    std::string points_path;
    if (defaults_ != nullptr) {
      Members def(defaults_, "defaults");
      ApplyDeviceMembers(def, &d, &line, &tcp, &points, &points_path);
    }
    if (m.Has("template")) {
      const std::string name = m.String("template", "");
      const auto found = templates_.find(name);
      if (found == templates_.end()) {
        Fail(m.Path("template"), "no template \"" + name + "\"");
      }
      Members t(found->second, "templates." + name);
      ApplyDeviceMembers(t, &d, &line, &tcp, &points, &points_path);
      t.Done();
    }
    std::string own_line;
    std::string own_tcp;
    ApplyDeviceMembers(m, &d, &own_line, &own_tcp, &points, &points_path);
    if (!own_line.empty() || !own_tcp.empty()) {
      line = own_line;
      tcp = own_tcp;
    }
    m.Done();
    if (!line.empty() && !tcp.empty()) {
      Fail(path, R"(give either "line" or "tcp")");
    }
    if (line.empty() && tcp.empty()) {
      Fail(path, R"(missing member "line" or "tcp")");
    }
    if (!line.empty()) {
      if (lines_named_.count(line) == 0) {
        Fail(m.Path("line"), "no line \"" + line + "\"");
      }
      d.line = line;
    } else {
      d.line = ImplicitLine(tcp, m.Path("tcp"));
    }
    if (points == nullptr) {
      Fail(path, "missing member \"points\"");
    }
    if (json_array_get_length(points) == 0) {
      Fail(points_path, "the device has no point");
    }
    std::set<std::string> names;
    d.points.reserve(json_array_get_length(points));  // kept for the fleet's life: no slack
    for (guint i = 0; i < json_array_get_length(points); ++i) {
      const std::string point_path = points_path + "[" + std::to_string(i) + "]";
      PointSpec p = ParsePoint(json_array_get_element(points, i), point_path);
      if (!names.insert(p.name).second) {
        Fail(point_path + ".name", "point \"" + p.name + "\" is named twice");
      }
      d.points.push_back(std::move(p));
    }
    if (d.phase_auto) {
      d.phase_ms = AutoPhaseMs(NameHash(d.name), d.interval_ms);
    } else if (d.phase_ms >= d.interval_ms) {
      Fail(path + ".phase_ms", std::to_string(d.phase_ms) + " is not below the interval (" +
                                   std::to_string(d.interval_ms) + " ms)");
    }
    const bool rtu = std::any_of(d.points.begin(), d.points.end(),
                                 [](const PointSpec& p) { return p.kind == PointKind::kRtu; });
    if (rtu && d.transit.empty()) {
      Fail(path, "rtu points need the device's \"transit\" line settings");
    }
    d.requests = PlanRequests(d.points, static_cast<std::uint32_t>(d.max_gap));
    return d;
  }

  // A device's own endpoint: the line of that endpoint, made on first use.
  std::string ImplicitLine(const std::string& endpoint, const std::string& path) {
    LineSpec line;
    line.transport = TcpEndpoint(endpoint, path);
    line.name = line.transport.host + ":" + std::to_string(line.transport.port);
    line.implicit = true;
    const std::string described = line.Endpoint();
    if (const auto other = line_at_.find(described); other != line_at_.end()) {
      return fleet_->lines[other->second].name;
    }
    std::string name = line.name;
    Keep(std::move(line), described);
    return name;
  }

  Fleet* fleet_;
  std::map<std::string, std::vector<std::size_t>> lines_named_;  // indexes into fleet_->lines
  std::map<std::string, std::size_t> line_at_;                   // by Endpoint()
  JsonNode* defaults_ = nullptr;
  std::map<std::string, JsonNode*> templates_;
};

bool ReadRoot(JsonNode* root, const std::string& origin, Fleet* out, std::string* error) {
  Fleet fleet;
  fleet.file = origin;
  try {
    FleetReader(&fleet).Read(root);
  } catch (const FleetError& e) {
    *error = origin + ": " + e.message;
    return false;
  }
  if (!CheckTopics(fleet, error)) {
    *error = origin + ": " + *error;
    return false;
  }
  *out = std::move(fleet);
  return true;
}

}  // namespace

bool ParseFleet(const std::string& text, const std::string& origin, Fleet* out,
                std::string* error) {
  const common::JsonNodePtr root = common::ParseJsonText(text, origin, error);
  return root && ReadRoot(root.get(), origin, out, error);
}

bool LoadFleet(const std::string& path, Fleet* out, std::string* error) {
  const common::JsonNodePtr root = common::LoadJsonFile(path, path, error);
  return root && ReadRoot(root.get(), path, out, error);
}

}  // namespace dravik::daemon
