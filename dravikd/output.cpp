#include "dravikd/output.h"

#include <glib.h>

#include <pthread.h>
#include <csignal>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>

#include <algorithm>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "common/json_writer.h"
#include "dravikd/mqtt_output.h"
#include "dravikd/output_account.h"
#include "dravikd/output_stream.h"

namespace dravik::daemon {
namespace {

// Readings waiting for the writer before new ones are dropped: a minute of
// a 1,000-point fleet at 1 Hz and more.
constexpr std::size_t kMaxQueued = 1 << 20;
// How often the writer takes what the line threads queued, and how often
// while a stop drains the outputs.
constexpr std::chrono::milliseconds kWriterPeriod{20};
constexpr std::chrono::milliseconds kDrainPeriod{10};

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
  return R"({"time":")" + IsoTime(r.time) + R"(","device":)" + common::JsonQuoted(r.device()) +
         ",\"point\":" + common::JsonQuoted(r.point()) + ",\"value\":" + JsonValue(r) +
         ",\"unit\":" + common::JsonQuoted(r.unit()) +
         ",\"status\":" + common::JsonQuoted(r.status_name) + "}";
}

std::string CsvField(const std::string& text) {
  std::string out = text;
  if (!out.empty() && std::string_view("=+-@\t\r").find(out[0]) != std::string_view::npos) {
    char* end = nullptr;
    const bool number = (out[0] == '-' || out[0] == '+') &&
                        (static_cast<void>(std::strtod(out.c_str(), &end)), *end == '\0');
    if (!number) {
      out.insert(0, 1, '\'');
    }
  }
  if (out.find_first_of(",\"\r\n") == std::string::npos) {
    return out;
  }
  std::string quoted = "\"";
  for (const char c : out) {
    quoted += c == '"' ? "\"\"" : std::string(1, c);
  }
  return quoted + "\"";
}

std::string CsvRow(const Reading& r) {
  return IsoTime(r.time) + "," + CsvField(r.device()) + "," + CsvField(r.point()) + "," +
         (r.ok ? CsvField(r.value.text) : std::string()) + "," + CsvField(r.unit()) + "," +
         CsvField(r.status_name);
}

Outputs::Outputs(OutputSpec settings) : settings_(std::move(settings)) {}

std::unique_ptr<Outputs> Outputs::Start(const OutputSpec& settings, std::string* error) {
  std::unique_ptr<Outputs> out(new Outputs(settings));
  if (!settings.jsonl.empty()) {
    out->jsonl_ = std::make_unique<StreamOutput>("jsonl", settings.jsonl, "");
    if (!out->jsonl_->Open(error)) {
      return nullptr;
    }
  }
  if (!settings.csv.empty()) {
    out->csv_ = std::make_unique<StreamOutput>("csv", settings.csv, kCsvHeader);
    if (!out->csv_->Open(error)) {
      return nullptr;
    }
  }
  if (settings.mqtt.enabled) {
    out->mqtt_ = MqttOutput::Start(settings.mqtt, error);
    if (!out->mqtt_) {
      return nullptr;
    }
  }
  out->any_ = out->jsonl_ || out->csv_ || out->mqtt_;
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
}

void Outputs::Publish(std::vector<Reading> readings) {
  if (readings.empty() || !any_) {
    return;
  }
  std::uint64_t good = 0;
  for (const Reading& r : readings) {
    good += r.ok ? 1 : 0;
  }
  for (StreamOutput* s : {jsonl_.get(), csv_.get()}) {
    if (s != nullptr) {
      s->account().Handed(readings.size());
    }
  }
  if (mqtt_) {
    mqtt_->account().Handed(good);
  }
  {
    const std::lock_guard lock(mutex_);
    if (queued_readings_ + readings.size() <= kMaxQueued) {
      queued_readings_ += readings.size();
      Item item;
      item.readings = std::move(readings);
      queue_.push_back(std::move(item));
      return;
    }
    dropped_ += readings.size();
  }
  for (StreamOutput* s : {jsonl_.get(), csv_.get()}) {
    if (s != nullptr) {
      s->account().Lost(lost::kQueueFull, readings.size());
    }
  }
  if (mqtt_) {
    mqtt_->account().Lost(lost::kQueueFull, good);
  }
  // No wake-up: the writer takes the queue every kWriterPeriod, one batch
  // for many polls, so that a poll costs no thread switch.
}

void Outputs::PublishStatus(DeviceStatus status) {
  if (!mqtt_) {
    return;
  }
  Item item;
  item.kind = Item::Kind::kStatus;
  item.status = std::move(status);
  const std::lock_guard lock(mutex_);
  queue_.push_back(std::move(item));
}

void Outputs::Forget(std::vector<std::string> status_topics,
                     std::vector<std::string> value_topics) {
  if (!mqtt_) {
    return;
  }
  Item item;
  item.kind = Item::Kind::kForget;
  item.status_topics = std::move(status_topics);
  item.value_topics = std::move(value_topics);
  const std::lock_guard lock(mutex_);
  queue_.push_back(std::move(item));
}

void Outputs::Reopen() {
  {
    const std::lock_guard lock(mutex_);
    reopen_ = true;
  }
  wake_.notify_all();
}

std::uint64_t Outputs::dropped() const {
  const std::lock_guard lock(mutex_);
  return dropped_;
}

std::vector<OutputSnapshot> Outputs::Counters() const {
  std::vector<OutputSnapshot> out;
  for (StreamOutput* s : {jsonl_.get(), csv_.get()}) {
    if (s != nullptr) {
      out.push_back(s->account().Snapshot());
    }
  }
  if (mqtt_) {
    out.push_back(mqtt_->account().Snapshot());
  }
  return out;
}

void Outputs::Run() {
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait_for(lock, draining_ ? kDrainPeriod : kWriterPeriod,
                   [this] { return stopping_ || reopen_ || (draining_ && !queue_.empty()); });
    std::deque<Item> batch;
    batch.swap(queue_);
    queued_readings_ = 0;
    const bool reopen = std::exchange(reopen_, false);
    const bool draining = draining_;
    lock.unlock();
    for (const Item& item : batch) {
      switch (item.kind) {
        case Item::Kind::kReadings:
          for (const Reading& r : item.readings) {
            Write(r);
          }
          break;
        case Item::Kind::kStatus:
          Write(item.status);
          break;
        case Item::Kind::kForget:
          mqtt_->Forget(item.status_topics, item.value_topics);
          break;
      }
    }
    bool idle = true;
    for (StreamOutput* s : {jsonl_.get(), csv_.get()}) {
      if (s != nullptr) {
        if (reopen) {
          s->Reopen();
        }
        s->Flush();
        s->account().SetQueued(s->waiting());
        s->account().LogLosses();
        idle = idle && s->idle();
      }
    }
    if (mqtt_) {
      mqtt_->Pump();
      mqtt_->account().LogLosses();
    }
    lock.lock();
    if (draining && ((idle && queue_.empty()) || std::chrono::steady_clock::now() >= deadline_)) {
      break;
    }
    if (stopping_ && !draining_) {
      break;
    }
  }
  lock.unlock();
  // What is still waiting at the stop's bound is lost, and said so.
  for (StreamOutput* s : {jsonl_.get(), csv_.get()}) {
    if (s != nullptr) {
      s->Abandon(lost::kStopped);
      s->account().SetQueued(0);
    }
  }
  lock.lock();
  drained_done_ = true;
  drained_.notify_all();
}

void Outputs::Write(const Reading& r) {
  if (jsonl_) {
    jsonl_->Add(JsonLine(r));
  }
  if (csv_) {
    csv_->Add(CsvRow(r));
  }
  if (mqtt_ && r.ok) {
    const MqttSpec& m = settings_.mqtt;
    std::string topic = Topic(m.topic, r.device(), r.point(), r.line());
    if (m.json_payload) {
      std::string payload = R"({"time":")" + IsoTime(r.time) + R"(","value":)" + JsonValue(r);
      if (!r.unit().empty()) {
        payload += ",\"unit\":" + common::JsonQuoted(r.unit());
      }
      mqtt_->AddValue(std::move(topic), payload + "}");
    } else {
      mqtt_->AddValue(std::move(topic), r.value.text);
    }
  }
}

void Outputs::Write(const DeviceStatus& s) {
  if (mqtt_) {
    mqtt_->SetDeviceStatus(Topic(settings_.mqtt.status_topic, s.device, "", s.line), s.online);
  }
}

void Outputs::LeaveStuckWriter() {
  g_log_structured("dravikd", G_LOG_LEVEL_WARNING, "MESSAGE",
                   "outputs: a write or open has not returned %lld s after the stop began; "
                   "leaving it, and counting every reading not written as lost",
                   static_cast<long long>((kStopBound + kWriterGrace).count()));
  for (StreamOutput* s : {jsonl_.get(), csv_.get()}) {
    if (s != nullptr) {
      s->account().CloseLosingTheRest(lost::kWriteStuck);
    }
  }
  if (mqtt_) {
    // The writer owns the client; the broker sends dravikd's last will.
    mqtt_->account().CloseLosingTheRest(lost::kWriteStuck);
  }
  writer_.detach();
}

void Outputs::Stop(const std::vector<DeviceStatus>& devices) {
  for (const DeviceStatus& s : devices) {
    PublishStatus(s);
  }
  const auto deadline = std::chrono::steady_clock::now() + kStopBound;
  {
    std::unique_lock lock(mutex_);
    if (drained_done_ || !writer_.joinable()) {
      return;
    }
    draining_ = true;
    deadline_ = deadline;
    wake_.notify_all();
    // The writer gives up at the deadline by itself, unless a system call
    // holds it (a write or an open on a hung file system): then it is left
    // where it is, so that the stop still ends.
    if (!drained_.wait_until(lock, deadline + kWriterGrace, [this] { return drained_done_; })) {
      stuck_ = true;
      lock.unlock();
      LeaveStuckWriter();
      return;
    }
  }
  writer_.join();
  if (mqtt_) {
    // What the writer handed on goes out now; a second for dravikd's
    // "offline" when the files took the whole bound.
    mqtt_->Stop(std::max(deadline, std::chrono::steady_clock::now() + std::chrono::seconds(1)));
  }
}

}  // namespace dravik::daemon
