#include "dravikd/line_worker.h"

#include <glib.h>
#include <csignal>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>

#include "hostlib/host_status.h"
#include "wire/rtu_request.h"

namespace dravik::daemon {
namespace {

// Device connections open now, and how many may be (0: no bound).
std::atomic<int> g_connections{0};
std::atomic<int> g_connection_budget{0};

double WallNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

double MonoNow() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::chrono::system_clock::time_point WallPoint(double seconds) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::duration<double>(seconds)));
}

host::ChannelConfig ChannelFor(const DeviceSpec& d, const LineSpec& line) {
  host::ChannelConfig c;
  c.transport = line.transport;
  c.transport.timeout_ms = d.timeout_ms;
  c.transport.connect_timeout_ms = d.connect_timeout_ms;
  c.transport.deadline_ms = d.deadline_ms;  // 0: the host's default for timeout and attempts
  c.params["protocol"] = std::to_string(d.protocol);
  c.params["attempts"] = std::to_string(d.attempts);
  c.protocol_settings = c.params;
  for (const auto& [name, value] : d.transit) {
    c.port_settings[name] = value;
  }
  return c;
}

void LogDevice(GLogLevelFlags level, const DeviceSpec& d, const std::string& line,
               const char* status, const std::string& message) {
  const GLogField fields[] = {
      {"MESSAGE", message.c_str(), -1},
      {"GLIB_DOMAIN", "dravikd", -1},
      {"PRIORITY",
       level == G_LOG_LEVEL_WARNING ? "4"
       : level == G_LOG_LEVEL_DEBUG ? "7"
                                    : "6",
       -1},
      {"DRAVIK_DEVICE", d.name.c_str(), -1},
      {"DRAVIK_LINE", line.c_str(), -1},
      {"DRAVIK_STATUS", status, -1},
  };
  g_log_structured_array(level, fields, G_N_ELEMENTS(fields));
}

}  // namespace

DevicePoller::DevicePoller(DeviceSpec settings, const LineSpec& line,
                           std::shared_ptr<DeviceRecord> record, host::Waiter* waiter)
    : settings_(std::move(settings)), line_name_(line.name), record_(std::move(record)) {
  std::string error;
  channel_ = host::Channel::Create(ChannelFor(settings_, line), &error);
  if (channel_ && waiter != nullptr && channel_->transport() != nullptr) {
    channel_->transport()->set_waiter(waiter);
  }
  if (channel_) {
    // The exception code of a refused request: byte 8 of the answer.
    channel_->set_trace_hook([this](const host::TraceEvent& e) {
      if (e.direction == host::TraceEvent::Direction::kReceived && e.bytes.size() >= 9 &&
          (e.bytes[7] & 0x80U) != 0) {
        exception_code_ = e.bytes[8];
      }
    });
  }
}

double DevicePoller::GridSlotAfter(double t) const {
  const double interval = settings_.interval_ms / 1000.0;
  const double phase = settings_.phase_ms / 1000.0;
  const double k = std::ceil((t - phase) / interval);
  return phase + k * interval;
}

void DevicePoller::ScheduleFrom(double now) {
  next_slot_ = GridSlotAfter(now);
  record_->Update([&](DeviceLive& live) { live.device.next_poll_time = next_slot_; });
}

std::int32_t DevicePoller::Exchange(const host::EntryPoints& api, const RequestSpec& r) {
  if (!channel_) {
    return host::kConnectFailed;
  }
  DeviceContext* ctx = channel_->ctx();
  exception_code_ = -1;
  transit_receive_ = false;
  rtu_problem_.clear();
  budget_refused_ = false;
  api_close_ = api.VRX5_TransitCloseSelf;
  host::Transport* transport = channel_->transport();
  const bool was_open = transport != nullptr && transport->is_open();
  const int budget = g_connection_budget.load();
  if (!was_open && budget > 0 && g_connections.load() >= budget) {
    // Descriptors are kept for the outputs, the stats file and the broker.
    budget_refused_ = true;
    return host::kConnectFailed;
  }
  std::int32_t status = 0;
  switch (r.kind) {
    case PointKind::kHolding:
      status = api.x03(ctx, r.start, r.count);
      break;
    case PointKind::kInput:
      status = api.x04(ctx, r.start, r.count);
      break;
    case PointKind::kFile:
      status = api.x14(ctx, r.file, r.first_record, r.records, r.record_length);
      break;
    case PointKind::kRtu:
      status = RtuExchange(api, r);
      break;
  }
  channel_->EndExchange();
  const bool now_open = transport != nullptr && transport->is_open();
  if (now_open != was_open) {
    g_connections.fetch_add(now_open ? 1 : -1);
  }
  return status;
}

// An instrument behind the device: the RTU request goes out by a transit
// write, the answer comes back by transit receives until it is complete by
// its own length (or the line stays silent for the device's timeout), and
// is judged as the command line's transit-modbus judges it.
std::int32_t DevicePoller::RtuExchange(const host::EntryPoints& api, const RequestSpec& r) {
  DeviceContext* ctx = channel_->ctx();
  if (!transit_open_) {
    const std::int32_t status = api.VRX5_TransitOpenSelf(ctx);
    if (status != 0) {
      return status;
    }
    transit_open_ = true;
  }
  wire::rtu::Request request;
  request.address = static_cast<std::uint8_t>(r.instrument);
  request.function = static_cast<std::uint8_t>(r.function);
  request.start = static_cast<std::uint16_t>(r.start);
  request.count = static_cast<std::uint16_t>(r.count);
  std::vector<std::uint8_t> frame = wire::rtu::Build(request);
  Segment segment{frame.data(), static_cast<std::uint32_t>(frame.size()), 0};
  std::int32_t status = api.VRX5_TransitSend(ctx, &segment, 1);
  if (status != 0) {
    return status;
  }
  constexpr std::size_t kMost = 256;  // the longest RTU frame
  rtu_answer_.clear();
  double last_byte = MonoNow();
  for (;;) {
    const std::size_t want = wire::rtu::AnswerLength(rtu_answer_, request);
    if (want != 0 && rtu_answer_.size() >= want) {
      break;
    }
    std::array<std::uint8_t, kMost> buffer{};
    const std::size_t room = (want != 0 ? want : kMost) - rtu_answer_.size();
    std::int32_t got = 0;
    status = api.VRX5_TransitRecv(ctx, buffer.data(), static_cast<std::int32_t>(room), 1, &got);
    got = std::clamp<std::int32_t>(got, 0, static_cast<std::int32_t>(room));
    rtu_answer_.insert(rtu_answer_.end(), buffer.begin(), buffer.begin() + got);
    if (status != 0) {
      transit_receive_ = true;  // 17 reads "no answer in time" here
      return status;
    }
    const double now = MonoNow();
    if (got > 0) {
      last_byte = now;
    } else if (now - last_byte > settings_.timeout_ms / 1000.0) {
      break;  // the line fell silent inside the answer
    }
  }
  const wire::rtu::Verdict verdict = wire::rtu::Judge(request, rtu_answer_);
  if (verdict.exception >= 0) {
    exception_code_ = verdict.exception;
  }
  rtu_problem_ = verdict.problem;
  if (verdict.status == 0) {
    rtu_registers_.assign(verdict.registers.begin(), verdict.registers.end());
  }
  return verdict.status;
}

DevicePoller::~DevicePoller() {
  if (transit_open_ && api_close_ != nullptr && channel_) {
    api_close_(channel_->ctx());
  }
  if (channel_ && channel_->transport() != nullptr && channel_->transport()->is_open()) {
    g_connections.fetch_sub(1);
  }
}

void SetConnectionBudget(int connections) { g_connection_budget.store(connections); }
int OpenConnections() { return g_connections.load(); }

bool DevicePoller::Poll(const host::EntryPoints& api, const PollPolicy& policy, Outputs* outputs,
                        const std::atomic<bool>& stop, double slot, bool once) {
  const double start = WallNow();
  const double mono_start = MonoNow();
  const bool on_time = once || start - slot <= kOnTimeS;

  struct Outcome {
    std::int32_t status = 0;
    int exception = -1;
    std::string detail;
    double latency = 0.0;
    double end = 0.0;
    bool transit_receive = false;  // a transit receive's status (17: no answer in time)
  };
  std::vector<Outcome> outcomes;
  std::vector<double> latencies;
  std::vector<Reading> readings;
  std::vector<std::size_t> point_index;  // of each reading
  readings.reserve(settings_.points.size());
  std::uint64_t retries = 0;
  std::int32_t first_failure = 0;
  std::size_t done = 0;
  for (const RequestSpec& r : settings_.requests) {
    if (done > 0 && stop.load()) {
      break;  // the exchange in flight has ended; the rest waits for no one
    }
    Outcome o;
    for (int attempt = 0;; ++attempt) {
      const double t0 = MonoNow();
      o.status = Exchange(api, r);
      const double t1 = MonoNow();
      latencies.push_back(t1 - t0);
      o.latency += t1 - t0;
      if (o.status == 0 || attempt >= settings_.retries || stop.load()) {
        break;
      }
      ++retries;
    }
    o.end = WallNow();
    if (o.status != 0) {
      o.exception = o.status == DRAVIK_E_EXCEPTION ? exception_code_ : -1;
      if (budget_refused_) {
        o.detail =
            "no descriptor left for another connection: " + std::to_string(g_connections.load()) +
            " open, the rest kept for dravikd";
      } else if (host::IsHostStatus(o.status) && channel_) {
        o.detail = channel_->last_error();
      } else if (o.exception >= 0) {
        o.detail = "exception " + std::to_string(o.exception);
      } else if (!rtu_problem_.empty()) {
        o.detail = rtu_problem_;
      }
      o.transit_receive = transit_receive_;
      if (first_failure == 0) {
        first_failure = o.status;
      }
    }
    std::span<const std::uint8_t> bytes;
    if (o.status == 0 && channel_) {
      bytes = r.kind == PointKind::kRtu ? std::span<const std::uint8_t>(rtu_registers_)
                                        : channel_->Result();
    }
    for (std::size_t i = 0; i < r.points.size(); ++i) {
      const PointSpec& p = settings_.points[r.points[i]];
      Reading reading;
      reading.time = o.end;
      reading.device = settings_.name;
      reading.line = line_name_;
      reading.point = p.name;
      reading.unit = p.unit;
      reading.status = o.status;
      if (o.status == 0) {
        const std::size_t at = std::size_t{2} * r.offsets[i];
        std::string error;
        reading.ok = at <= bytes.size() &&
                     common::DecodeValue(bytes.subspan(at), p.layout, &reading.value, &error);
        if (!reading.ok) {
          reading.status = DRAVIK_E_SHORT;
        }
      }
      reading.status_name = host::StatusName(reading.status, o.transit_receive);
      readings.push_back(std::move(reading));
      point_index.push_back(r.points[i]);
    }
    outcomes.push_back(std::move(o));
    ++done;
  }
  const bool success = first_failure == 0 && done == settings_.requests.size();
  const double end = WallNow();

  // The schedule: the next slot on the grid, or a probe after the backoff.
  const bool was_online = online_;
  const bool was_backing_off = backoff_level_ > 0;
  const double interval = settings_.interval_ms / 1000.0;
  double backoff_s = 0.0;
  if (success) {
    consecutive_failures_ = 0;
    backoff_level_ = 0;
    online_ = true;
    next_slot_ = GridSlotAfter(std::max(slot + interval / 2, end));
  } else if (done == settings_.requests.size() || !stop.load()) {
    ++consecutive_failures_;
    if (consecutive_failures_ >= static_cast<unsigned>(policy.backoff_after)) {
      ++backoff_level_;
      const double cap = policy.backoff_max_ms / 1000.0;
      backoff_s = std::min(
          cap, interval * std::ldexp(1.0, static_cast<int>(std::min(backoff_level_, 30U))));
      backoff_s = std::max(backoff_s, interval);
      online_ = false;
      next_slot_ = GridSlotAfter(end + backoff_s);
    } else {
      next_slot_ = GridSlotAfter(std::max(slot + interval / 2, end));
    }
  }

  record_->Update([&](DeviceLive& live) {
    DeviceSnapshot& d = live.device;
    DeviceCounters& c = d.counters;
    ++c.polls;
    c.on_time += on_time ? 1 : 0;
    c.overruns += on_time ? 0 : 1;
    c.probes += was_backing_off ? 1 : 0;
    c.retries += retries;
    c.requests += latencies.size();
    for (const double l : latencies) {
      c.latency.Add(l);
    }
    if (success) {
      ++c.successes;
    } else {
      ++c.failures;
    }
    for (std::size_t ri = 0; ri < outcomes.size(); ++ri) {
      const Outcome& o = outcomes[ri];
      if (o.status == 0) {
        continue;
      }
      ++c.request_failures;
      ++c.failures_by_status[host::StatusName(o.status, o.transit_receive)];
      if (o.exception >= 0) {
        ++c.exceptions_by_code[o.exception];
      }
      live.errors.Push(RecentError{o.end, o.status, host::StatusName(o.status, o.transit_receive),
                                   settings_.requests[ri].Describe(), o.detail});
    }
    for (std::size_t k = 0; k < readings.size(); ++k) {
      const Reading& r = readings[k];
      const std::size_t pi = point_index[k];
      if (pi >= live.points.size()) {
        continue;
      }
      PointState* it = &live.points[pi];
      it->status = r.status;
      it->status_name = r.status_name;
      if (r.ok) {
        it->has_value = true;
        it->value = r.value;
        it->value_time = r.time;
      }
      live.history[pi].Push(PointSample{r.time, r.ok ? r.value.Number() : std::nan(""), r.status});
    }
    d.consecutive_failures = consecutive_failures_;
    d.backoff_level = backoff_level_;
    d.backoff_s = backoff_s;
    d.next_poll_time = next_slot_;
    d.last_poll_time = start;
    d.last_latency_s = MonoNow() - mono_start;
    d.last_status = first_failure;
    d.last_status_name = host::StatusName(first_failure);
    if (success) {
      d.last_success_time = end;
      d.health = DeviceHealth::kOk;
    } else {
      d.health = backoff_level_ > 0 ? DeviceHealth::kBackoff : DeviceHealth::kFailing;
    }
  });
  if (outputs != nullptr) {
    outputs->Publish(std::move(readings));
    const bool entered_backoff = !success && backoff_level_ == 1 && !was_backing_off;
    if (online_ != was_online || entered_backoff) {
      outputs->PublishStatus(DeviceStatus{settings_.name, line_name_, online_});
    }
  }
  if (success && was_backing_off) {
    LogDevice(G_LOG_LEVEL_INFO, settings_, line_name_, "ok", settings_.name + ": answers again");
  } else if (!success && backoff_level_ == 1 && !was_backing_off) {
    LogDevice(G_LOG_LEVEL_WARNING, settings_, line_name_, host::StatusName(first_failure),
              settings_.name + ": " + std::to_string(consecutive_failures_) +
                  " failed polls in a row (" + host::StatusName(first_failure) + "), backing off");
  }
  return success;
}

LineWorker::LineWorker(LineSpec settings, std::shared_ptr<LineRecord> record,
                       const host::EntryPoints* api, PollPolicy policy, Outputs* outputs)
    : settings_(std::move(settings)),
      record_(std::move(record)),
      api_(api),
      policy_(policy),
      outputs_(outputs) {}

LineWorker::~LineWorker() {
  RequestStop();
  Join();
}

bool LineWorker::Start(std::size_t stack_bytes, std::string* error, FiberLoop* loop) {
  if (loop != nullptr) {
    loop_ = loop;
    fiber_ = std::make_unique<Fiber>(loop, [this] { Run(); });
    if (!loop->Spawn(fiber_.get(), stack_bytes, error)) {
      *error = "line " + settings_.name + ": " + *error;
      fiber_.reset();
      loop_ = nullptr;
      return false;
    }
    started_ = true;
    return true;
  }
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, std::max<std::size_t>(stack_bytes, PTHREAD_STACK_MIN));
  const int rc = pthread_create(&thread_, &attr, &LineWorker::Main, this);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    *error = "line " + settings_.name + ": cannot start its thread: " + std::strerror(rc);
    return false;
  }
  started_ = true;
  return true;
}

void LineWorker::RequestStop() {
  {
    const std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  if (fiber_ && started_) {
    loop_->Wake(fiber_.get());
  }
}

void LineWorker::Join() {
  if (started_ && fiber_) {
    fiber_->Join();
    started_ = false;
    return;
  }
  if (started_) {
    pthread_join(thread_, nullptr);
    started_ = false;
  }
}

void LineWorker::Replace(std::vector<std::pair<DeviceSpec, std::shared_ptr<DeviceRecord>>> devices,
                         PollPolicy policy) {
  {
    const std::lock_guard lock(mutex_);
    pending_ = std::move(devices);
    pending_policy_ = policy;
    has_pending_ = true;
  }
  wake_.notify_all();
  if (fiber_ && started_) {
    loop_->Wake(fiber_.get());
  }
}

std::vector<DeviceStatus> LineWorker::Statuses() const {
  const std::lock_guard lock(mutex_);
  return statuses_;
}

void* LineWorker::Main(void* self) {
  static_cast<LineWorker*>(self)->Run();
  return nullptr;
}

void LineWorker::ApplyPending() {
  std::vector<std::pair<DeviceSpec, std::shared_ptr<DeviceRecord>>> pending;
  {
    const std::lock_guard lock(mutex_);
    if (!has_pending_) {
      return;
    }
    pending.swap(pending_);
    policy_ = pending_policy_;
    has_pending_ = false;
  }
  const double now = WallNow();
  std::vector<std::unique_ptr<DevicePoller>> next;
  next.reserve(pending.size());
  for (auto& entry : pending) {
    const std::shared_ptr<DeviceRecord>& record = entry.second;
    auto kept = std::find_if(devices_.begin(), devices_.end(),
                             [&](const auto& d) { return d && d->record() == record; });
    if (kept != devices_.end()) {
      next.push_back(std::move(*kept));  // same record: an unchanged device
      continue;
    }
    auto poller = std::make_unique<DevicePoller>(std::move(entry.first), settings_, record, loop_);
    poller->ScheduleFrom(now);
    if (permit_ != nullptr) {
      poller->ScheduleAt(now);  // taken over: its devices wait no grid slot
    }
    next.push_back(std::move(poller));
  }
  devices_ = std::move(next);
  std::vector<DeviceStatus> statuses;
  for (const auto& d : devices_) {
    statuses.push_back(DeviceStatus{d->settings().name, settings_.name, d->online()});
  }
  const std::lock_guard lock(mutex_);
  statuses_ = std::move(statuses);
}

void LineWorker::WaitForWork(double slot) {
  auto work = [this] { return stop_.load() || has_pending_; };
  if (loop_ == nullptr) {
    std::unique_lock lock(mutex_);
    if (std::isinf(slot)) {
      wake_.wait(lock, work);
    } else {
      wake_.wait_until(lock, WallPoint(slot), work);
    }
    return;
  }
  // A fiber sleeps on the loop; Wake resumes it after a stop or a change.
  for (;;) {
    {
      const std::lock_guard lock(mutex_);
      if (work()) {
        return;
      }
    }
    const double left = slot - WallNow();
    if (left <= 0) {
      return;
    }
    loop_->SleepUntil(std::isinf(slot) ? std::numeric_limits<std::int64_t>::max()
                                       : g_get_monotonic_time() +
                                             static_cast<std::int64_t>(std::ceil(left * 1e6)));
  }
}

void LineWorker::Run() {
  // Signals are the main thread's: a blocking receive here must not be cut
  // short by one.
  if (loop_ == nullptr) {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
  }
  ApplyPending();
  // On a serial line every device keeps its own descriptor of the port: the
  // line's exchanges are one at a time, and each request starts on a clean
  // line, so no answer reaches the wrong device.
  auto poll = [&](DevicePoller& d, double slot) {
    const double t0 = MonoNow();
    const bool ok = d.Poll(*api_, policy_, outputs_, stop_, slot, once_);
    record_->AddExchange(!ok, MonoNow() - t0);
    all_ok_ = all_ok_ && ok;
  };
  if (once_) {
    for (auto& d : devices_) {
      if (stop_.load()) {
        all_ok_ = false;
        break;
      }
      poll(*d, WallNow());
    }
  }
  while (!once_ && !stop_.load()) {
    if (devices_.empty()) {
      WaitForWork(std::numeric_limits<double>::infinity());
      ApplyPending();
      continue;
    }
    DevicePoller* due = devices_.front().get();
    for (const auto& d : devices_) {
      if (d->next_slot() < due->next_slot()) {
        due = d.get();
      }
    }
    WaitForWork(due->next_slot());
    if (stop_.load()) {
      break;
    }
    bool pending = false;
    {
      const std::lock_guard lock(mutex_);
      pending = has_pending_;
    }
    if (pending) {
      ApplyPending();
      continue;
    }
    if (WallNow() < due->next_slot()) {
      continue;  // woken early
    }
    if (permit_ != nullptr && !permit_->Allowed()) {
      due->ScheduleFrom(WallNow() + 0.001);  // fenced: the slot passes unpolled
      continue;
    }
    poll(*due, due->next_slot());
  }
  std::vector<DeviceStatus> statuses;
  for (const auto& d : devices_) {
    statuses.push_back(DeviceStatus{d->settings().name, settings_.name, d->online()});
  }
  const std::lock_guard lock(mutex_);
  statuses_ = std::move(statuses);
}

}  // namespace dravik::daemon
