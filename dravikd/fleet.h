// A fleet as dravikd polls it: lines, the devices on them, their points and
// the merged requests that read the points. Built from a fleet file by
// LoadFleet (fleet_file.h); `dravikd --check` prints it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "common/value_encoding.h"
#include "common/values.h"
#include "dravikd/http/http_settings.h"
#include "hostlib/channel_config.h"

namespace dravik::daemon {

// kRtu: registers of a MODBUS RTU instrument on the device's transit line,
// read through the transit entry points.
enum class PointKind { kHolding, kInput, kFile, kRtu };
// "holding", "input", "file", "rtu".
const char* PointKindName(PointKind kind);

// A point's "write" settings: absent, the point is read only.
struct PointWriteSpec {
  bool enabled = false;
  common::WriteLimits limits;  // "min", "max", in the point's decoded unit
  std::uint16_t extra = 0;     // function 100's extra word
  bool confirm = false;        // read the point back in the next exchange
  int min_interval_ms = 0;     // accepted writes to the point at least this far apart
};

struct PointSpec {
  std::string name;
  std::string unit;
  PointKind kind = PointKind::kHolding;
  std::uint32_t address = 0;  // holding, input: the first register
  std::uint32_t file = 0;     // file: file number, record number, the register
  std::uint32_t record = 0;   //   inside the record and registers per record
  std::uint32_t reg = 0;
  std::uint32_t record_length = 0;
  std::uint32_t instrument = 0;  // rtu: the instrument's address (1..247) and
  std::uint32_t function = 3;    //   function (3 holding, 4 input); `address` as above
  common::ValueLayout layout;
  PointWriteSpec write;
};

// Every field of a point, its layout's included, in one list: what makes
// two points the same point. The structured bindings name each field, so a
// field added to PointSpec or ValueLayout does not compile here until it is
// listed (and identity_test.cpp has its case).
inline auto PointFields(const PointSpec& p) {
  const auto& [name, unit, kind, address, file, record, reg, record_length, instrument, function,
               layout, write] = p;
  const auto& [type, words, bytes, length, bit, scale, offset] = layout;
  const auto& [enabled, limits, extra, confirm, min_interval_ms] = write;
  const auto& [min, max] = limits;
  return std::tie(name, unit, kind, address, file, record, reg, record_length, instrument, function,
                  type, words, bytes, length, bit, scale, offset, enabled, min, max, extra, confirm,
                  min_interval_ms);
}
inline bool operator==(const PointSpec& a, const PointSpec& b) {
  return PointFields(a) == PointFields(b);
}

// One exchange of a poll, reading one or more points.
struct RequestSpec {
  PointKind kind = PointKind::kHolding;
  std::uint32_t start = 0;  // holding, input: first register and count
  std::uint32_t count = 0;
  std::uint32_t file = 0;  // file: file, first record, records, registers per record
  std::uint32_t first_record = 0;
  std::uint32_t records = 0;
  std::uint32_t record_length = 0;
  std::uint32_t instrument = 0;  // rtu: instrument and function; start and count as above
  std::uint32_t function = 3;
  // The points it reads and where each value starts in the answer, in
  // registers from its first.
  std::vector<std::size_t> points;
  std::vector<std::uint32_t> offsets;

  // "x03 0+10", "x14 file 1 records 0+4 x 2", "rtu 1 x03 0+2".
  [[nodiscard]] std::string Describe() const;
  [[nodiscard]] std::uint32_t Registers() const;
  bool operator==(const RequestSpec&) const = default;
};

struct DeviceSpec {
  std::string name;
  std::string line;  // the line's name
  int protocol = 5;
  int attempts = 3;
  int interval_ms = 1000;
  int timeout_ms = 1000;
  int connect_timeout_ms = 3000;
  int deadline_ms = 0;  // 0: the host's default for the timeout and attempts
  int phase_ms = 0;
  bool phase_auto = true;
  int retries = 0;  // a failed request is repeated at once up to this often
  int max_gap = 0;  // registers a merged request may read between points
  // The transit line's settings under the module's names ("bandwidth",
  // "dataBits", ...), for rtu points.
  std::map<std::string, std::string> transit;
  std::vector<PointSpec> points;
  std::vector<RequestSpec> requests;
};

// Every field of a device in one list, for a reload's identity (SameDevice)
// and its test: the structured binding fails to compile when a field is
// added to DeviceSpec and not listed here.
inline auto DeviceFields(const DeviceSpec& d) {
  const auto& [name, line, protocol, attempts, interval_ms, timeout_ms, connect_timeout_ms,
               deadline_ms, phase_ms, phase_auto, retries, max_gap, transit, points, requests] = d;
  return std::tie(name, line, protocol, attempts, interval_ms, timeout_ms, connect_timeout_ms,
                  deadline_ms, phase_ms, phase_auto, retries, max_gap, transit, points, requests);
}

// Whether `a` and `b` are the same device in every field: a reload keeps
// the poller of a device that is (on a line with the same endpoint).
inline bool SameDevice(const DeviceSpec& a, const DeviceSpec& b) {
  return DeviceFields(a) == DeviceFields(b);
}

struct LineSpec {
  std::string name;
  host::TransportConfig transport;   // TCP or serial; timeouts come from each device
  std::vector<std::size_t> devices;  // indices into Fleet::devices
  bool implicit = false;             // made from a device's own "tcp"
  // "instance": in a cluster, the one instance that may poll the line (a
  // serial port exists on one machine). Empty: dealt by hashing.
  std::string instance;

  [[nodiscard]] std::string Endpoint() const;  // "tcp 127.0.0.1:502"
};

struct MqttSpec {
  bool enabled = false;
  std::string host = "127.0.0.1";
  int port = 1883;
  std::string client_id = "dravikd";
  std::string topic = "dravik/{device}/{point}";        // values
  std::string status_topic = "dravik/{device}/status";  // "online" / "offline"
  std::string daemon_topic = "dravik/dravikd/status";   // the same for dravikd; last will
  int qos = 0;
  bool retain = true;
  bool json_payload = true;  // false: the value's text alone
  int keepalive_s = 30;
  // Values waiting for the broker (while it is away or slow) before the
  // oldest are dropped: a count and their topics' and payloads' bytes.
  std::int64_t queue_messages = 100000;
  std::int64_t queue_bytes = std::int64_t{16} << 20;
  // false (--once): values only; no status of dravikd or the devices and no
  // last will, so that a run beside the service never changes what it told.
  bool announce = true;
};

// "writes": the write path, off unless the fleet file turns it on.
struct WritesSpec {
  bool enabled = false;
  int queue_length = 8;    // writes waiting for the line, per device
  std::string audit;       // "" none, "-" standard output, else a file (appended)
  int max_age_ms = 10000;  // an MQTT command issued longer ago is ignored
};

struct OutputSpec {
  std::string jsonl;  // "" off, "-" standard output, else a file (appended)
  std::string csv;
  MqttSpec mqtt;
};

// "cluster": redundant instances sharing the fleet through etcd
// (docs/cluster.md). Absent: this instance polls every line (or its
// --shard).
struct ClusterSpec {
  bool enabled = false;
  std::vector<std::string> etcd;    // endpoints, "http://127.0.0.1:2379"
  std::string prefix = "/dravik/";  // every key of the cluster under it
  std::string instance;             // "": the host name (--instance overrides)
  int lease_s = 5;                  // the member lease's TTL
};

struct Fleet {
  std::string file;    // as given, for messages
  std::string module;  // "" for the default
  int history = 60;    // samples kept per point
  int recent_errors = 16;
  int backoff_after = 3;  // failed polls in a row before backing off
  int backoff_max_ms = 60000;
  OutputSpec outputs;
  WritesSpec writes;
  daemon::http::HttpSettings http;  // metrics, JSON API and status page: off by default
  ClusterSpec cluster;
  std::vector<LineSpec> lines;
  std::vector<DeviceSpec> devices;
  std::size_t devices_in_file = 0;  // before --shard
};

// A stable 64-bit hash of a name (FNV-1a): the automatic phase, --shard and
// the backoff share.
std::uint64_t NameHash(const std::string& name);

// Whether this instance runs a line. The line is the unit of ownership: a
// line's devices share one connection or port, so they always go together.
using RunsLine = std::function<bool(const LineSpec&)>;

// Keeps the lines `runs` takes and their devices, nothing else (the device
// indices of each line renumbered).
void KeepLines(Fleet* fleet, const RunsLine& runs);

// The shard (1..n) a line belongs to: its name's NameHash modulo n, plus 1.
// It depends on the line's name alone, so every instance agrees.
unsigned ShardOfLine(const std::string& line_name, unsigned n);
// Shard `k` of `n` (1-based): the lines ShardOfLine gives to k.
RunsLine ShardRuns(unsigned k, unsigned n);
// Keeps shard `k` of `n`: KeepLines with ShardRuns (n <= 1 keeps all).
void KeepShard(Fleet* fleet, unsigned k, unsigned n);

// The plan for people (--check) and as JSON (--check --json, the HTTP side).
std::string PlanText(const Fleet& fleet);
std::string PlanJson(const Fleet& fleet);
// Why `line` runs on a thread of its own even with the events engine ("" when
// it can run on an event loop): a serial line, or a device with transit
// settings or rtu points, where the module pauses inside its calls and
// would hold every other line of the loop.
std::string ThreadOnlyReason(const Fleet& fleet, const LineSpec& line);

}  // namespace dravik::daemon
