#include "dravikd/line_worker.h"

#include <glib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "dravikd/write_desk.h"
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

// One request of a poll: what it brought and how long it took.
struct DevicePoller::Request {
  ExchangeOutcome outcome;
  double end = 0.0;  // epoch seconds
};

// What a poll gathers, request by request, before it is recorded.
struct DevicePoller::Round {
  double start = 0.0;       // epoch seconds
  double mono_start = 0.0;  // monotonic seconds
  std::vector<Request> requests;
  std::vector<double> latencies;  // of every exchange, retries included
  std::vector<Reading> readings;
  std::vector<std::size_t> point_index;  // of each reading
  std::uint64_t retries = 0;
  std::int32_t first_failure = 0;
};

DevicePoller::DevicePoller(std::shared_ptr<const DeviceSpec> settings, const LineSpec& line,
                           std::shared_ptr<DeviceRecord> record, host::Waiter* waiter)
    : spec_(std::move(settings)),
      settings_(*spec_),
      line_name_(line.name),
      record_(std::move(record)) {
  std::string error;
  channel_ = host::Channel::Create(ChannelFor(settings_, line), &error);
  if (channel_ && waiter != nullptr && channel_->transport() != nullptr) {
    channel_->transport()->set_waiter(waiter);
  }
}

DevicePoller::~DevicePoller() {
  if (transit_open_ && api_close_ != nullptr && channel_) {
    api_close_(channel_->ctx());
  }
  if (channel_ && channel_->transport() != nullptr && channel_->transport()->is_open()) {
    g_connections.fetch_sub(1);
  }
}

SlotCheck CheckSlot(double slot, double wall_now, std::int64_t mono_now_us, double waited_slot,
                    std::int64_t waited_until_us) {
  const double left = slot - wall_now;
  if (left <= 0 || (slot == waited_slot && mono_now_us >= waited_until_us)) {
    return SlotCheck{true, 0};
  }
  // On the monotonic clock, measured once: a step of the wall clock during
  // the wait neither stretches nor cuts it.
  return SlotCheck{false, mono_now_us + static_cast<std::int64_t>(std::ceil(left * 1e6))};
}

void SetConnectionBudget(int connections) { g_connection_budget.store(connections); }
void TakeFromConnectionBudget(int descriptors) {
  int seen = g_connection_budget.load();
  while (seen > 0 &&
         !g_connection_budget.compare_exchange_weak(seen, std::max(1, seen - descriptors))) {
  }
}
int OpenConnections() { return g_connections.load(); }

ScheduleRule DevicePoller::RuleOf(const PollPolicy& policy) const {
  return ScheduleRule{settings_.interval_ms / 1000.0, settings_.phase_ms / 1000.0,
                      static_cast<unsigned>(std::max(policy.backoff_after, 0)),
                      policy.backoff_max_ms / 1000.0, BackoffShareOf(NameHash(settings_.name))};
}

void DevicePoller::ScheduleFrom(double now) {
  next_slot_ = GridSlotAfter(RuleOf(PollPolicy{}), now);
  planned_at_ = now;
  record_->Update([&](DeviceLive& live) { live.device.next_poll_time = next_slot_; });
}

double DevicePoller::SlotToWaitFor(double now) {
  if (SlotAfterClockStep(RuleOf(PollPolicy{}), next_slot_, planned_at_, now) != next_slot_) {
    ScheduleFrom(now);
  }
  return next_slot_;
}

ExchangeOutcome DevicePoller::Exchange(const host::EntryPoints& api, const RequestSpec& r) {
  return Carry(api, [&](DeviceContext* ctx) {
    ExchangeOutcome o;
    switch (r.kind) {
      case PointKind::kHolding:
        o.status = api.x03(ctx, r.start, r.count);
        break;
      case PointKind::kInput:
        o.status = api.x04(ctx, r.start, r.count);
        break;
      case PointKind::kFile:
        o.status = api.x14(ctx, r.file, r.first_record, r.records, r.record_length);
        break;
      case PointKind::kRtu: {
        wire::rtu::Request request;
        request.address = static_cast<std::uint8_t>(r.instrument);
        request.function = static_cast<std::uint8_t>(r.function);
        request.start = static_cast<std::uint16_t>(r.start);
        request.count = static_cast<std::uint16_t>(r.count);
        o = RtuExchange(api, request);
        break;
      }
    }
    return o;
  });
}

// The module's write commands take their data from the request record:
// function 100 one item of the registers, a file write one record of them.
ExchangeOutcome DevicePoller::WriteExchange(const host::EntryPoints& api, const WriteCall& call) {
  return Carry(api, [&](DeviceContext* ctx) {
    ExchangeOutcome o;
    const auto size = static_cast<std::int32_t>(call.registers.size());
    switch (call.kind) {
      case PointKind::kHolding:
      case PointKind::kInput:
        o.status = channel_->SetRequest(call.registers, 1, size);
        if (o.status == 0) {
          o.status = api.x64(ctx, call.start, call.count, call.extra);
        }
        break;
      case PointKind::kFile:
        o.status = channel_->SetRequest(call.registers, 1, size);
        if (o.status == 0) {
          o.status = api.x15(ctx, call.file, call.record);
        }
        break;
      case PointKind::kRtu:
        o = RtuExchange(api, call.rtu);
        break;
    }
    return o;
  });
}

template <typename Call>
ExchangeOutcome DevicePoller::Carry(const host::EntryPoints& api, const Call& call) {
  ExchangeOutcome o;
  if (!channel_) {
    o.status = host::kConnectFailed;
    o.detail = "the device's connection cannot be set up";
    return o;
  }
  DeviceContext* ctx = channel_->ctx();
  channel_->ClearAnswerException();
  api_close_ = api.VRX5_TransitCloseSelf;
  host::Transport* transport = channel_->transport();
  const bool was_open = transport != nullptr && transport->is_open();
  const int budget = g_connection_budget.load();
  // A connection about to be made takes its place in the budget first, so
  // that lines connecting at the same moment (on other threads or loops)
  // never pass the bound together; a place not used is given back below.
  const bool placed = !was_open && budget > 0;
  if (placed && g_connections.fetch_add(1) >= budget) {
    g_connections.fetch_sub(1);
    // Descriptors are kept for the outputs, the stats file and the broker.
    o.status = host::kConnectFailed;
    o.detail =
        "no descriptor left for another connection: " + std::to_string(g_connections.load()) +
        " open, the rest kept for dravikd";
    return o;
  }
  o = call(ctx);
  channel_->EndExchange();
  const bool now_open = transport != nullptr && transport->is_open();
  if (now_open != (was_open || placed)) {
    g_connections.fetch_add(now_open ? 1 : -1);
  }
  if (o.status == 0 || !o.detail.empty()) {
    return o;
  }
  if (o.status == DRAVIK_E_EXCEPTION && o.exception < 0) {
    o.exception = channel_->answer_exception();
  }
  if (host::IsHostStatus(o.status)) {
    o.detail = channel_->last_error();
  } else if (o.exception >= 0) {
    o.detail = "exception " + std::to_string(o.exception);
  }
  return o;
}

// An instrument behind the device: the RTU request goes out by a transit
// write, the answer comes back by transit receives until it is complete by
// its own length (or the line stays silent for the device's timeout), and
// is judged as the command line's transit-modbus judges it.
ExchangeOutcome DevicePoller::RtuExchange(const host::EntryPoints& api,
                                          const wire::rtu::Request& request) {
  ExchangeOutcome o;
  DeviceContext* ctx = channel_->ctx();
  if (!transit_open_) {
    o.status = api.VRX5_TransitOpenSelf(ctx);
    if (o.status != 0) {
      return o;
    }
    transit_open_ = true;
  }
  std::vector<std::uint8_t> frame = wire::rtu::Build(request);
  Segment segment{frame.data(), static_cast<std::uint32_t>(frame.size()), 0};
  o.status = api.VRX5_TransitSend(ctx, &segment, 1);
  if (o.status != 0) {
    return o;
  }
  const wire::rtu::Collected collected = wire::rtu::Collect(
      request,
      [&](std::span<std::uint8_t> room, std::int32_t* got) {
        return api.VRX5_TransitRecv(ctx, room.data(), static_cast<std::int32_t>(room.size()), 1,
                                    got);
      },
      settings_.timeout_ms);
  if (collected.receive_status != 0) {
    o.status = collected.receive_status;
    o.transit_receive = true;  // 17 reads "no answer in time" here
    return o;
  }
  const wire::rtu::Verdict verdict = wire::rtu::Judge(request, collected.answer);
  o.status = verdict.status;
  o.exception = verdict.exception;
  if (verdict.exception >= 0) {
    o.detail = "exception " + std::to_string(verdict.exception);
  } else if (o.status != 0) {
    o.detail = verdict.problem;
  } else {
    rtu_registers_.assign(verdict.registers.begin(), verdict.registers.end());
  }
  return o;
}

// Every request once, each repeated up to `retries` times; false when a
// stop came between two requests.
bool DevicePoller::RunRequests(const host::EntryPoints& api, const std::atomic<bool>& stop,
                               Round* round) {
  for (const RequestSpec& r : settings_.requests) {
    if (!round->requests.empty() && stop.load()) {
      return false;  // the exchange in flight has ended; the rest waits for no one
    }
    Request q;
    for (int attempt = 0;; ++attempt) {
      const double t0 = MonoNow();
      q.outcome = Exchange(api, r);
      round->latencies.push_back(MonoNow() - t0);
      if (q.outcome.status == 0 || attempt >= settings_.retries || stop.load()) {
        break;
      }
      ++round->retries;
    }
    q.end = WallNow();
    if (q.outcome.status != 0 && round->first_failure == 0) {
      round->first_failure = q.outcome.status;
    }
    Decode(r, q.outcome, q.end, round);
    round->requests.push_back(std::move(q));
  }
  return true;
}

// The readings of one request's points.
void DevicePoller::Decode(const RequestSpec& r, const ExchangeOutcome& o, double time,
                          Round* round) {
  std::span<const std::uint8_t> bytes;
  if (o.status == 0 && channel_) {
    bytes = r.kind == PointKind::kRtu ? std::span<const std::uint8_t>(rtu_registers_)
                                      : channel_->Result();
  }
  for (std::size_t i = 0; i < r.points.size(); ++i) {
    const PointSpec& p = settings_.points[r.points[i]];
    Reading reading;
    reading.time = time;
    reading.settings = spec_;
    reading.point_index = r.points[i];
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
    round->readings.push_back(std::move(reading));
    round->point_index.push_back(r.points[i]);
  }
}

void DevicePoller::Record(const Round& round, const NextPoll& next, bool succeeded) {
  const double end = round.requests.empty() ? round.start : round.requests.back().end;
  record_->Update([&](DeviceLive& live) {
    DeviceSnapshot& d = live.device;
    DeviceCounters& c = d.counters;
    ++c.polls;
    c.on_time += next.on_time ? 1 : 0;
    c.overruns += next.on_time ? 0 : 1;
    c.probes += next.probe ? 1 : 0;
    c.retries += round.retries;
    c.requests += round.latencies.size();
    for (const double l : round.latencies) {
      c.latency.Add(l);
    }
    ++(succeeded ? c.successes : c.failures);
    for (std::size_t ri = 0; ri < round.requests.size(); ++ri) {
      const ExchangeOutcome& o = round.requests[ri].outcome;
      if (o.status == 0) {
        continue;
      }
      const char* name = host::StatusName(o.status, o.transit_receive);
      ++c.request_failures;
      ++c.failures_by_status[name];
      if (o.exception >= 0) {
        ++c.exceptions_by_code[o.exception];
      }
      live.errors.Push(RecentError{round.requests[ri].end, o.status, name,
                                   settings_.requests[ri].Describe(), o.detail});
    }
    // The readings come request by request (Decode), each request's points
    // in its order: one history row per request.
    // One buffer per thread: no allocation per poll, and nothing inside
    // Update() yields to another line of the same thread.
    std::size_t k = 0;
    thread_local std::vector<PointSample> row;
    for (std::size_t ri = 0; ri < round.requests.size() && ri < settings_.requests.size(); ++ri) {
      row.clear();
      for (std::size_t i = 0; i < settings_.requests[ri].points.size() && k < round.readings.size();
           ++i, ++k) {
        const Reading& r = round.readings[k];
        row.push_back(PointSample{r.time, r.ok ? r.value.Number() : std::nan(""), r.status});
        const std::size_t pi = round.point_index[k];
        if (pi >= live.points.size()) {
          continue;
        }
        PointLive& it = live.points[pi];
        it.status = r.status;
        it.status_name = r.status_name;
        if (r.ok) {
          it.has_value = true;
          it.value = r.value;
          it.value_time = r.time;
        }
      }
      if (!live.history.Push(ri, row)) {
        g_warning("%s: request %zu's readings do not fit a history row", settings_.name.c_str(),
                  ri);
      }
    }
    d.consecutive_failures = next.state.consecutive_failures;
    d.backoff_level = next.state.level;
    d.backoff_s = next.backoff_s;
    d.next_poll_time = next.slot;
    d.last_poll_time = round.start;
    d.last_latency_s = MonoNow() - round.mono_start;
    d.last_status = round.first_failure;
    d.last_status_name = host::StatusName(round.first_failure);
    if (succeeded) {
      d.last_success_time = end;
      d.health = DeviceHealth::kOk;
    } else {
      d.health = next.state.level > 0 ? DeviceHealth::kBackoff : DeviceHealth::kFailing;
    }
  });
}

// The outputs and the log. A change of the device's status goes out before
// the readings: whoever sees a value of a device that came back has seen it
// online.
void DevicePoller::Report(Round* round, const NextPoll& next, bool succeeded, Outputs* outputs) {
  const bool went_offline = next.entered_backoff;
  const bool came_online = succeeded && !backoff_.online;
  if (outputs != nullptr) {
    if (came_online || went_offline) {
      outputs->PublishStatus(DeviceStatus{settings_.name, line_name_, next.state.online});
    }
    outputs->Publish(std::move(round->readings));
  }
  if (next.recovered) {
    LogDevice(G_LOG_LEVEL_INFO, settings_, line_name_, "ok", settings_.name + ": answers again");
  } else if (went_offline) {
    const char* status = host::StatusName(round->first_failure);
    LogDevice(G_LOG_LEVEL_WARNING, settings_, line_name_, status,
              settings_.name + ": " + std::to_string(next.state.consecutive_failures) +
                  " failed polls in a row (" + status + "), backing off");
  }
}

// A poll cut short by a stop: it is no poll of the device's record; the
// readings it took still go out, and those it did not take are told.
void DevicePoller::LogCut(const Round& round) const {
  std::size_t lost = 0;
  for (std::size_t ri = round.requests.size(); ri < settings_.requests.size(); ++ri) {
    lost += settings_.requests[ri].points.size();
  }
  LogDevice(G_LOG_LEVEL_INFO, settings_, line_name_, "stopped",
            settings_.name + ": poll cut short by the stop after " +
                std::to_string(round.requests.size()) + " of " +
                std::to_string(settings_.requests.size()) + " request(s); " + std::to_string(lost) +
                " reading(s) not taken");
}

PollEnd DevicePoller::Poll(const host::EntryPoints& api, const PollPolicy& policy, Outputs* outputs,
                           const std::atomic<bool>& stop, double slot, bool once) {
  Round round;
  round.start = WallNow();
  round.mono_start = MonoNow();
  round.readings.reserve(settings_.points.size());
  if (!RunRequests(api, stop, &round)) {
    LogCut(round);
    if (outputs != nullptr) {
      outputs->Publish(std::move(round.readings));
    }
    return PollEnd::kCut;
  }
  const bool succeeded = round.first_failure == 0;
  const double end = round.requests.empty() ? round.start : round.requests.back().end;
  NextPoll next = AfterPoll(RuleOf(policy), backoff_, PollTimes{slot, round.start, end}, succeeded);
  next.on_time = next.on_time || once;
  Record(round, next, succeeded);
  Report(&round, next, succeeded, outputs);
  backoff_ = next.state;
  next_slot_ = next.slot;
  planned_at_ = WallNow();
  return succeeded ? PollEnd::kSucceeded : PollEnd::kFailed;
}

// The request that reads `point` alone.
RequestSpec ReadOf(const PointSpec& point) {
  RequestSpec r;
  r.kind = point.kind;
  r.start = point.address;
  r.count = point.layout.RegisterCount();
  r.file = point.file;
  r.first_record = point.record;
  r.records = 1;
  r.record_length = point.record_length;
  r.instrument = point.instrument;
  r.function = point.function;
  return r;
}

std::vector<std::pair<bool, double>> DevicePoller::RunWrites(const host::EntryPoints& api) {
  std::vector<std::pair<bool, double>> exchanges;
  const std::shared_ptr<WriteQueue>& queue = record_->writes();
  while (std::optional<PendingWrite> w = queue->Take()) {
    WriteOutcome& o = w->outcome;
    if (WriteClockNow() > w->expires_mono) {
      o.status = WriteStatus::kExpired;
      o.reason = "waited longer than its bound for the line";
      o.time = WallNow();
      w->done(o);
      continue;
    }
    const double t0 = MonoNow();
    const ExchangeOutcome sent = WriteExchange(api, w->call);
    exchanges.emplace_back(sent.status != 0, MonoNow() - t0);
    if (sent.status != 0) {
      o.status = WriteStatus::kDeviceFailed;
      o.reason = std::string(host::StatusName(sent.status, sent.transit_receive)) +
                 (sent.detail.empty() ? std::string() : " (" + sent.detail + ")");
    } else if (w->confirm && w->point < settings_.points.size()) {
      ReadBack(api, settings_.points[w->point], &*w, &exchanges);
    } else {
      o.status = WriteStatus::kOk;
    }
    o.time = WallNow();
    w->done(o);
  }
  return exchanges;
}

void DevicePoller::ReadBack(const host::EntryPoints& api, const PointSpec& point,
                            PendingWrite* write, std::vector<std::pair<bool, double>>* exchanges) {
  WriteOutcome& o = write->outcome;
  const RequestSpec r = ReadOf(point);
  const double t0 = MonoNow();
  const ExchangeOutcome read = Exchange(api, r);
  exchanges->emplace_back(read.status != 0, MonoNow() - t0);
  o.status = WriteStatus::kNotConfirmed;
  if (read.status != 0) {
    o.reason = std::string("the read back failed: ") +
               host::StatusName(read.status, read.transit_receive) +
               (read.detail.empty() ? std::string() : " (" + read.detail + ")");
    return;
  }
  std::span<const std::uint8_t> bytes = point.kind == PointKind::kRtu
                                            ? std::span<const std::uint8_t>(rtu_registers_)
                                            : channel_->Result();
  const std::size_t at = point.kind == PointKind::kFile ? std::size_t{2} * point.reg : 0;
  const std::size_t size = write->call.registers.size();
  std::string error;
  if (at + size > bytes.size() ||
      !common::DecodeValue(bytes.subspan(at), point.layout, &o.read_back, &error)) {
    o.reason = "the read back was short";
    return;
  }
  o.has_read_back = true;
  o.read_back_registers.assign(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                               bytes.begin() + static_cast<std::ptrdiff_t>(at + size));
  if (o.read_back_registers == write->call.registers) {
    o.status = WriteStatus::kOk;
    return;
  }
  o.reason = "read back " + o.read_back.text + " (" + common::HexBytes(o.read_back_registers) + ")";
}

void DevicePoller::DropWrites(WriteStatus status, const std::string& reason) {
  while (std::optional<PendingWrite> w = record_->writes()->Take()) {
    w->outcome.status = status;
    w->outcome.reason = reason;
    w->outcome.time = WallNow();
    w->done(w->outcome);
  }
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
  runner_ = LineRunner::Make(loop, settings_.name);
  if (!runner_->Start([this] { return Step(); }, stack_bytes, error)) {
    *error = "line " + settings_.name + ": " + *error;
    runner_.reset();
    return false;
  }
  started_ = true;
  return true;
}

void LineWorker::RequestStop(StopAt at) {
  {
    const std::lock_guard lock(mutex_);
    if (at == StopAt::kExchange) {
      cut_polls_ = true;
    }
    stop_ = true;
  }
  if (runner_) {
    runner_->Wake();
  }
}

void LineWorker::Join() {
  if (started_) {
    runner_->Join();
    started_ = false;
  }
}

void LineWorker::Replace(
    std::vector<std::pair<std::shared_ptr<const DeviceSpec>, std::shared_ptr<DeviceRecord>>>
        devices,
    PollPolicy policy) {
  {
    const std::lock_guard lock(mutex_);
    pending_ = std::move(devices);
    pending_policy_ = policy;
    has_pending_ = true;
  }
  if (runner_) {
    runner_->Wake();
  }
}

std::vector<DeviceStatus> LineWorker::Statuses() const {
  const std::lock_guard lock(mutex_);
  return statuses_;
}

void LineWorker::SaveStatuses() {
  std::vector<DeviceStatus> statuses;
  for (const auto& d : devices_) {
    statuses.push_back(DeviceStatus{d->settings().name, settings_.name, d->online()});
  }
  const std::lock_guard lock(mutex_);
  statuses_ = std::move(statuses);
}

void LineWorker::ApplyPending() {
  std::vector<std::pair<std::shared_ptr<const DeviceSpec>, std::shared_ptr<DeviceRecord>>> pending;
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
    auto poller = std::make_unique<DevicePoller>(std::move(entry.first), settings_, record,
                                                 runner_ ? runner_->waiter() : nullptr);
    poller->ScheduleFrom(now);
    if (permit_ != nullptr) {
      poller->ScheduleAt(now);  // taken over: its devices wait no grid slot
    }
    next.push_back(std::move(poller));
  }
  for (auto& left : devices_) {
    if (left) {  // a device that leaves the line: its writes are never sent
      left->record()->writes()->SetWake(nullptr);
      left->DropWrites(WriteStatus::kStopping, "the device left the fleet at a reload");
    }
  }
  devices_ = std::move(next);
  SetWakes(true);
  SaveStatuses();
}

void LineWorker::SetWakes(bool on) {
  for (const auto& d : devices_) {
    if (!on) {
      d->record()->writes()->SetWake(nullptr);
      continue;
    }
    d->record()->writes()->SetWake([this] {
      writes_waiting_ = true;
      if (runner_) {
        runner_->Wake();
      }
    });
    if (!d->record()->writes()->Empty()) {
      writes_waiting_ = true;
    }
  }
}

void LineWorker::RunWrites() {
  writes_waiting_ = false;
  if (permit_ != nullptr && !permit_->Allowed()) {
    for (const auto& d : devices_) {  // fenced: another instance may hold the line
      d->DropWrites(WriteStatus::kFenced,
                    "this instance's etcd lease is not known to be alive, so it may not hold "
                    "the line");
    }
    return;
  }
  for (const auto& d : devices_) {
    for (const auto& [failed, seconds] : d->RunWrites(*api_)) {
      record_->AddExchange(failed, seconds);
    }
  }
}

void LineWorker::PollOne(DevicePoller& d, double slot) {
  const double t0 = MonoNow();
  const PollEnd end = d.Poll(*api_, policy_, outputs_, cut_polls_, slot, once_);
  if (end != PollEnd::kCut) {
    record_->AddExchange(end == PollEnd::kFailed, MonoNow() - t0);
  }
  all_ok_ = all_ok_ && end == PollEnd::kSucceeded;
}

// On a serial line every device keeps its own descriptor of the port: the
// line's exchanges are one at a time, and each request starts on a clean
// line, so no answer reaches the wrong device.
void LineWorker::PollEach() {
  for (auto& d : devices_) {
    if (stop_.load()) {
      all_ok_ = false;
      break;
    }
    PollOne(*d, WallNow());
  }
}

void LineWorker::Finish() {
  SetWakes(false);
  for (const auto& d : devices_) {
    d->DropWrites(WriteStatus::kStopping, "dravikd stopped before the write went out");
  }
  SaveStatuses();
}

// Everything a step reads that a Wake announces (a stop, a change, a
// write) is set before the Wake, and the runner counts the wakes from
// before the step begins: what comes during the step is seen by it or by
// the next, which then begins at once.
std::int64_t LineWorker::Step() {
  if (!begun_) {
    begun_ = true;
    ApplyPending();
    if (once_) {
      PollEach();
      Finish();
      return LineRunner::kEnded;
    }
  }
  for (;;) {
    ApplyPending();  // a change, between two polls
    if (stop_.load()) {
      Finish();
      return LineRunner::kEnded;
    }
    if (devices_.empty()) {
      return LineRunner::kNoStep;
    }
    // Writes take the line between two polls, ahead of the next one due.
    if (writes_waiting_.load()) {
      RunWrites();
    }
    const double now = WallNow();
    DevicePoller* due = nullptr;
    for (const auto& d : devices_) {
      const double planned = d->SlotToWaitFor(now);  // every device's, a step re-plans each
      if (due == nullptr || planned < due->next_slot()) {
        due = d.get();
      }
    }
    const double slot = due->next_slot();
    const SlotCheck check =
        CheckSlot(slot, now, g_get_monotonic_time(), waited_slot_, waited_until_);
    if (!check.come) {
      waited_slot_ = slot;
      waited_until_ = check.wait_until_us;
      return waited_until_;
    }
    waited_slot_ = -1.0;
    if (permit_ != nullptr && !permit_->Allowed()) {
      // Fenced: the slot passes unpolled, and is counted.
      due->record()->Update([](DeviceLive& live) { ++live.device.counters.fenced_slots; });
      due->ScheduleFrom(WallNow() + 0.001);
      continue;
    }
    PollOne(*due, slot);
    // While other lines wait for a stack, the stack goes back between two
    // polls: a line always behind (its polls longer than its interval)
    // would otherwise keep it from one poll to the next.
    if (runner_->others_wait()) {
      return LineRunner::kAtOnce;
    }
  }
}

}  // namespace dravik::daemon
