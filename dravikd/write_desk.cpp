#include "dravikd/write_desk.h"

#include <glib.h>

#include <algorithm>
#include <chrono>

#include "common/number_text.h"

namespace dravik::daemon {
namespace {

double WallNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string RequestedText(const common::RequestedValue& v) {
  switch (v.kind) {
    case common::RequestedValue::Kind::kInteger:
      return std::to_string(v.integer);
    case common::RequestedValue::Kind::kReal:
      return common::ShortestText(v.real);
    case common::RequestedValue::Kind::kString:
      return v.text;
    case common::RequestedValue::Kind::kBool:
      break;
  }
  return v.boolean ? "true" : "false";
}

void LogWrite(const WriteOutcome& o) {
  const bool ok = o.status == WriteStatus::kOk;
  const std::string message = o.device + "." + o.point + ": write " + o.value + " from " +
                              o.source + ": " + WriteStatusName(o.status) +
                              (o.reason.empty() ? std::string() : " (" + o.reason + ")");
  const std::string registers = common::HexBytes(o.registers);
  const std::string read_back = o.has_read_back ? o.read_back.text : std::string();
  const GLogField fields[] = {
      {"MESSAGE", message.c_str(), -1},
      {"GLIB_DOMAIN", "dravikd", -1},
      {"PRIORITY", ok ? "6" : "4", -1},
      {"DRAVIK_DEVICE", o.device.c_str(), -1},
      {"DRAVIK_LINE", o.line.c_str(), -1},
      {"DRAVIK_POINT", o.point.c_str(), -1},
      {"DRAVIK_STATUS", WriteStatusName(o.status), -1},
      {"DRAVIK_WRITE_SOURCE", o.source.c_str(), -1},
      {"DRAVIK_WRITE_VALUE", o.value.c_str(), -1},
      {"DRAVIK_WRITE_REGISTERS", registers.c_str(), -1},
      {"DRAVIK_WRITE_READ_BACK", read_back.c_str(), -1},
  };
  g_log_structured_array(ok ? G_LOG_LEVEL_INFO : G_LOG_LEVEL_WARNING, fields, G_N_ELEMENTS(fields));
}

}  // namespace

double WriteClockNow() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void WriteDesk::SetDevices(std::vector<Device> devices, const WritesSpec& settings) {
  std::map<std::string, Device> next;
  for (Device& d : devices) {
    if (d.record && d.record->writes()) {
      d.record->writes()->set_limit(static_cast<std::size_t>(settings.queue_length));
    }
    std::string name = d.settings->name;
    next.emplace(std::move(name), std::move(d));
  }
  const std::lock_guard lock(mutex_);
  devices_ = std::move(next);
  settings_ = settings;
}

void WriteDesk::Close() {
  const std::lock_guard lock(mutex_);
  closed_ = true;
}

WritesSpec WriteDesk::settings() const {
  const std::lock_guard lock(mutex_);
  return settings_;
}

std::optional<common::ValueLayout> WriteDesk::WritableLayout(const std::string& device,
                                                             const std::string& point) const {
  const std::lock_guard lock(mutex_);
  const auto d = devices_.find(device);
  if (d == devices_.end()) {
    return std::nullopt;
  }
  for (const PointSpec& p : d->second.settings->points) {
    if (p.name == point && p.write.enabled) {
      return p.layout;
    }
  }
  return std::nullopt;
}

void WriteDesk::Submit(const std::string& device, const std::string& point,
                       const WriteCommand& command, const std::string& source,
                       const WriteReply& reply) {
  WriteOutcome o;
  o.device = device;
  o.point = point;
  o.source = source;
  o.id = command.id;
  o.asked = WallNow();
  o.value = RequestedText(command.value);
  const double now = WriteClockNow();

  std::shared_ptr<DeviceRecord> record;
  std::optional<PointSpec> found;
  std::size_t index = 0;
  WritePlan plan;
  {
    const std::lock_guard lock(mutex_);
    const auto d = devices_.find(device);
    if (d != devices_.end()) {
      record = d->second.record;
      o.line = d->second.settings->line;
      const auto& points = d->second.settings->points;
      const auto p = std::find_if(points.begin(), points.end(),
                                  [&](const PointSpec& s) { return s.name == point; });
      if (p != points.end()) {
        found = *p;
        index = static_cast<std::size_t>(p - points.begin());
      }
    }
    WriteAsk ask;
    ask.writes_enabled = settings_.enabled;
    ask.point = found ? &*found : nullptr;
    ask.write = found ? &found->write : nullptr;
    ask.value = command.value;
    ask.now = now;
    if (const auto last = last_write_.find({device, point}); last != last_write_.end()) {
      ask.last_write = last->second;
    }
    if (closed_) {
      plan = WritePlan{WriteStatus::kStopping, "dravikd is stopping", {}};
    } else if (!record) {
      plan = WritePlan{WriteStatus::kUnknownPoint, "no device " + device, {}};
    } else {
      plan = PlanWrite(ask);
    }
    if (!plan.refusal) {
      o.registers = plan.call.registers;
      o.call = plan.call.Describe();
      const DeviceSnapshot state = record->Copy(SnapshotOptions{false, false, false, {}});
      if (state.health == DeviceHealth::kBackoff) {
        plan.refusal = WriteStatus::kBackingOff;
        plan.reason = "device " + device + " is backing off after failed polls (" +
                      state.last_status_name + ")";
      }
    }
    if (!plan.refusal) {
      PendingWrite pending;
      pending.point = index;
      pending.call = plan.call;
      pending.confirm = found->write.confirm;
      pending.expires_mono = now + (settings_.max_age_ms / 1000.0);
      pending.outcome = o;
      // Weak: the record holds the queue that holds this write.
      pending.done = [this, weak = std::weak_ptr<DeviceRecord>(record),
                      reply](const WriteOutcome& done) {
        const std::shared_ptr<DeviceRecord> alive = weak.lock();
        Finish(done, alive.get(), reply);
      };
      if (record->writes()->Push(std::move(pending))) {
        last_write_[{device, point}] = now;
        return;
      }
      plan.refusal = WriteStatus::kQueueFull;
      plan.reason = "device " + device + " has " + std::to_string(settings_.queue_length) +
                    " write(s) waiting already";
    }
  }
  o.status = *plan.refusal;
  o.reason = plan.reason;
  o.time = WallNow();
  Finish(o, record.get(), reply);
}

void WriteDesk::Refuse(const std::string& device, const std::string& point,
                       const WriteCommand& command, const std::string& source, WriteStatus status,
                       const std::string& reason, const WriteReply& reply) {
  WriteOutcome o;
  o.device = device;
  o.point = point;
  o.source = source;
  o.id = command.id;
  o.asked = WallNow();
  o.time = o.asked;
  o.value = RequestedText(command.value);
  o.status = status;
  o.reason = reason;
  std::shared_ptr<DeviceRecord> record;
  {
    const std::lock_guard lock(mutex_);
    if (const auto d = devices_.find(device); d != devices_.end()) {
      record = d->second.record;
      o.line = d->second.settings->line;
    }
  }
  Finish(o, record.get(), reply);
}

void WriteDesk::Finish(const WriteOutcome& o, DeviceRecord* record, const WriteReply& reply) const {
  if (record != nullptr) {
    record->Update([&](DeviceLive& live) {
      ++live.device.counters.writes_by_point_status[{o.point, WriteStatusName(o.status)}];
      live.writes.Push(RecentWrite{o.time, o.point, o.source, o.value, WriteStatusName(o.status),
                                   o.has_read_back ? o.read_back.text : std::string()});
    });
  }
  if (audit_ != nullptr) {
    audit_->Write(o);
  }
  LogWrite(o);
  if (reply) {
    reply(o);
  }
}

}  // namespace dravik::daemon
