#include "dravikd/output.h"

#include <glib.h>

#include <pthread.h>
#include <csignal>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>

#include "common/json_writer.h"
#include "dravikd/mqtt_output.h"

namespace dravik::daemon {
namespace {

// Readings waiting for the writer before new ones are dropped: a minute of
// a 1,000-point fleet at 1 Hz and more.
constexpr std::size_t kMaxQueued = 1 << 20;
// How often the writer takes what the line threads queued.
constexpr std::chrono::milliseconds kWriterPeriod{20};

// The value as JSON: a number, true/false for one bit, a string for text,
// null for a failed read.
std::string JsonValue(const Reading& r) {
  if (!r.ok) {
    return "null";
  }
  switch (r.value.kind) {
    case common::Decoded::Kind::kInteger:
    case common::Decoded::Kind::kReal:
      return r.value.text;
    case common::Decoded::Kind::kBool:
      return r.value.integer != 0 ? "true" : "false";
    case common::Decoded::Kind::kText:
      break;
  }
  return common::JsonQuoted(r.value.text);
}

std::string CsvField(const std::string& text) {
  if (text.find_first_of(",\"\r\n") == std::string::npos) {
    return text;
  }
  std::string out = "\"";
  for (const char c : text) {
    out += c == '"' ? "\"\"" : std::string(1, c);
  }
  return out + "\"";
}

bool OpenOutput(const std::string& path, std::FILE** file, bool* owned, std::string* error) {
  if (path.empty()) {
    return true;
  }
  if (path == "-") {
    *file = stdout;
    return true;
  }
  *file = std::fopen(path.c_str(), "ae");
  if (*file == nullptr) {
    *error = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  *owned = true;
  return true;
}

}  // namespace

std::string IsoTime(double seconds) {
  const auto whole = static_cast<std::time_t>(std::floor(seconds));
  auto micros = static_cast<long>(std::llround((seconds - static_cast<double>(whole)) * 1e6));
  std::time_t at = whole;
  if (micros >= 1000000) {
    micros -= 1000000;
    ++at;
  }
  std::tm tm{};
  gmtime_r(&at, &tm);
  char buf[48];
  const std::size_t n = std::strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%S", &tm);
  (void)std::snprintf(buf + n, sizeof(buf) - n, ".%06ldZ", micros);
  return buf;
}

std::string JsonLine(const Reading& r) {
  return R"({"time":")" + IsoTime(r.time) + R"(","device":)" + common::JsonQuoted(r.device) +
         ",\"point\":" + common::JsonQuoted(r.point) + ",\"value\":" + JsonValue(r) +
         ",\"unit\":" + common::JsonQuoted(r.unit) +
         ",\"status\":" + common::JsonQuoted(r.status_name) + "}";
}

std::string CsvRow(const Reading& r) {
  return IsoTime(r.time) + "," + CsvField(r.device) + "," + CsvField(r.point) + "," +
         (r.ok ? CsvField(r.value.text) : std::string()) + "," + CsvField(r.unit) + "," +
         CsvField(r.status_name);
}

std::string Topic(const std::string& layout, const std::string& device, const std::string& point,
                  const std::string& line) {
  std::string out;
  out.reserve(layout.size() + device.size() + point.size());
  for (std::size_t i = 0; i < layout.size();) {
    if (layout.compare(i, 8, "{device}") == 0) {
      out += device;
      i += 8;
    } else if (layout.compare(i, 7, "{point}") == 0) {
      out += point;
      i += 7;
    } else if (layout.compare(i, 6, "{line}") == 0) {
      out += line;
      i += 6;
    } else {
      out += layout[i++];
    }
  }
  return out;
}

Outputs::Outputs(OutputSpec settings) : settings_(std::move(settings)) {}

std::unique_ptr<Outputs> Outputs::Start(const OutputSpec& settings, std::string* error) {
  std::unique_ptr<Outputs> out(new Outputs(settings));
  if (!OpenOutput(settings.jsonl, &out->jsonl_, &out->close_jsonl_, error) ||
      !OpenOutput(settings.csv, &out->csv_, &out->close_csv_, error)) {
    return nullptr;
  }
  if (out->csv_ != nullptr &&
      (std::fseek(out->csv_, 0, SEEK_END) != 0 || std::ftell(out->csv_) <= 0)) {
    (void)std::fprintf(out->csv_, "%s\n", kCsvHeader);
    (void)std::fflush(out->csv_);
  }
  if (settings.mqtt.enabled) {
    out->mqtt_ = MqttOutput::Start(settings.mqtt, error);
    if (!out->mqtt_) {
      return nullptr;
    }
  }
  out->any_ = out->jsonl_ != nullptr || out->csv_ != nullptr || out->mqtt_ != nullptr;
  out->writer_ = std::thread([o = out.get()] { o->Run(); });
  return out;
}

Outputs::~Outputs() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (writer_.joinable()) {
    writer_.join();
  }
  if (close_jsonl_) {
    (void)std::fclose(jsonl_);
  }
  if (close_csv_) {
    (void)std::fclose(csv_);
  }
}

void Outputs::Publish(std::vector<Reading> readings) {
  if (readings.empty() || !any_) {
    return;
  }
  {
    const std::lock_guard lock(mutex_);
    if (queued_readings_ + readings.size() > kMaxQueued) {
      dropped_ += readings.size();
      return;
    }
    queued_readings_ += readings.size();
    queue_.push_back(Item{std::move(readings), false, {}});
  }
  // No wake-up: the writer takes the queue every kWriterPeriod, one batch
  // for many polls, so that a poll costs no thread switch.
}

void Outputs::PublishStatus(DeviceStatus status) {
  if (!mqtt_) {
    return;
  }
  const std::lock_guard lock(mutex_);
  queue_.push_back(Item{{}, true, std::move(status)});
}

std::uint64_t Outputs::dropped() const {
  const std::lock_guard lock(mutex_);
  return dropped_;
}

void Outputs::Run() {
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait_for(lock, kWriterPeriod,
                   [this] { return stopping_ || (drained_wait_ && !queue_.empty()); });
    if (queue_.empty()) {
      drained_.notify_all();
      if (stopping_) {
        break;
      }
      continue;
    }
    std::deque<Item> batch;
    batch.swap(queue_);
    queued_readings_ = 0;
    busy_ = true;
    lock.unlock();
    for (const Item& item : batch) {
      if (item.is_status) {
        Write(item.status);
      }
      for (const Reading& r : item.readings) {
        Write(r);
      }
    }
    for (std::FILE* f : {jsonl_, csv_}) {
      if (f != nullptr) {
        (void)std::fflush(f);
      }
    }
    lock.lock();
    busy_ = false;
    drained_.notify_all();
  }
}

void Outputs::Write(const Reading& r) {
  if (jsonl_ != nullptr) {
    const std::string line = JsonLine(r);
    (void)std::fwrite(line.data(), 1, line.size(), jsonl_);
    (void)std::fputc('\n', jsonl_);
  }
  if (csv_ != nullptr) {
    const std::string row = CsvRow(r);
    (void)std::fwrite(row.data(), 1, row.size(), csv_);
    (void)std::fputc('\n', csv_);
  }
  if (mqtt_ && r.ok) {
    const MqttSpec& m = settings_.mqtt;
    const std::string topic = Topic(m.topic, r.device, r.point, r.line);
    if (m.json_payload) {
      std::string payload = R"({"time":")" + IsoTime(r.time) + R"(","value":)" + JsonValue(r);
      if (!r.unit.empty()) {
        payload += ",\"unit\":" + common::JsonQuoted(r.unit);
      }
      mqtt_->PublishValue(topic, payload + "}");
    } else {
      mqtt_->PublishValue(topic, r.value.text);
    }
  }
}

void Outputs::Write(const DeviceStatus& s) {
  if (mqtt_) {
    mqtt_->PublishDeviceStatus(Topic(settings_.mqtt.status_topic, s.device, "", s.line), s.online);
  }
}

void Outputs::Stop(const std::vector<DeviceStatus>& devices) {
  for (const DeviceStatus& s : devices) {
    PublishStatus(s);
  }
  {
    std::unique_lock lock(mutex_);
    drained_wait_ = true;
    wake_.notify_all();
    drained_.wait_for(lock, std::chrono::seconds(5), [this] { return queue_.empty() && !busy_; });
    drained_wait_ = false;
  }
  if (mqtt_) {
    mqtt_->Stop();
    mqtt_.reset();
  }
}

}  // namespace dravik::daemon
