// Where readings go: JSON lines and CSV to a file or standard output, and
// MQTT through libmosquitto. Line threads hand their readings to one queue;
// a writer thread of its own formats and writes them, so that a slow disk
// or broker never holds up a poll. The writer never blocks on an output
// either (output_stream.h, mqtt_output.h): every reading is written or
// counted lost by output and reason, and a stop ends within its bound.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/values.h"
#include "dravikd/fleet.h"
#include "dravikd/fleet_state.h"
#include "dravikd/topics.h"

namespace dravik::daemon {

// One point's outcome at one poll. The device's settings are shared with
// its poller, not copied: the device's, line's, point's names and the unit
// are read from them.
struct Reading {
  double time = 0.0;  // when its request ended, seconds since the epoch
  std::shared_ptr<const DeviceSpec> settings;
  std::size_t point_index = 0;  // into settings->points
  bool ok = false;              // false: `value` is empty and `status` tells why
  common::Decoded value;
  std::int32_t status = 0;
  const char* status_name = "";  // the host's static name: "ok", "receive timeout", ...

  [[nodiscard]] const std::string& device() const { return settings->name; }
  [[nodiscard]] const std::string& line() const { return settings->line; }
  [[nodiscard]] const std::string& point() const { return settings->points[point_index].name; }
  [[nodiscard]] const std::string& unit() const { return settings->points[point_index].unit; }
};

// A device coming online (its poll succeeded) or going offline (backing off,
// or dravikd stopping).
struct DeviceStatus {
  std::string device;
  std::string line;
  bool online = false;
};

// "2026-01-02T03:04:05.678901Z".
std::string IsoTime(double seconds);
// The reading as one JSON object without a newline, and as one CSV row.
std::string JsonLine(const Reading& r);
std::string CsvRow(const Reading& r);
// One CSV field: RFC 4180 quoting, and text a spreadsheet would take for a
// formula (starting with = + - @, a tab or a carriage return) gets a leading
// ' unless it is a number as a whole ("-12.5", "-inf" stay as they are).
std::string CsvField(const std::string& text);
inline constexpr char kCsvHeader[] = "time,device,point,value,unit,status";

class MqttOutput;
class StreamOutput;

class Outputs {
 public:
  // Opens the files and starts connecting to the broker; false with *error
  // when a file cannot be opened or the client cannot be made.
  static std::unique_ptr<Outputs> Start(const OutputSpec& settings, std::string* error);
  ~Outputs();
  Outputs(const Outputs&) = delete;
  Outputs& operator=(const Outputs&) = delete;

  // From any thread; never blocks on a file, a pipe or the broker.
  void Publish(std::vector<Reading> readings);
  void PublishStatus(DeviceStatus status);
  // A reload removed these MQTT topics (see MqttOutput::Forget); in order
  // with the readings queued before.
  void Forget(std::vector<std::string> status_topics, std::vector<std::string> value_topics);
  // SIGHUP: every output file is opened again at its path (log rotation).
  void Reopen();
  // Writes everything queued, marks every device in `devices` offline and
  // dravikd itself offline, and disconnects, within kStopBound whatever an
  // output does; what it could not write is counted and logged.
  void Stop(const std::vector<DeviceStatus>& devices);
  // Readings dropped because the queue was full.
  [[nodiscard]] std::uint64_t dropped() const;
  // Every output's counters (the stats file, /metrics).
  [[nodiscard]] std::vector<OutputSnapshot> Counters() const;

  static constexpr std::chrono::seconds kStopBound{5};
  // How long after kStopBound a writer held inside a system call is waited
  // for before it is left behind (see stuck()).
  static constexpr std::chrono::seconds kWriterGrace{1};

  // Stop() left the writer inside a write or open that did not return: this
  // object must then outlive the process (the writer may still come back to
  // it), so its owner leaks it instead of destroying it.
  [[nodiscard]] bool stuck() const { return stuck_; }

 private:
  explicit Outputs(OutputSpec settings);
  void Run();
  void Write(const Reading& r);
  void Write(const DeviceStatus& s);
  void LeaveStuckWriter();

  struct Item {
    std::vector<Reading> readings;
    enum class Kind { kReadings, kStatus, kForget } kind = Kind::kReadings;
    DeviceStatus status;
    std::vector<std::string> status_topics, value_topics;  // kForget
  };

  OutputSpec settings_;
  std::unique_ptr<StreamOutput> jsonl_;
  std::unique_ptr<StreamOutput> csv_;
  std::unique_ptr<MqttOutput> mqtt_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable drained_;
  std::deque<Item> queue_;
  std::size_t queued_readings_ = 0;
  std::uint64_t dropped_ = 0;
  bool stopping_ = false;
  bool reopen_ = false;
  // Stop(): write at once, and give up at the deadline.
  bool draining_ = false;
  std::chrono::steady_clock::time_point deadline_{};
  bool drained_done_ = false;
  bool any_ = false;  // an output is configured
  bool stuck_ = false;
  std::thread writer_;
};

}  // namespace dravik::daemon
