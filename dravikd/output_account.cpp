#include "dravikd/output_account.h"

#include <glib.h>

namespace dravik::daemon {

OutputAccount::OutputAccount(std::string name, std::string target) {
  data_.name = std::move(name);
  data_.target = std::move(target);
}

void OutputAccount::Handed(std::uint64_t n) {
  const std::lock_guard lock(mutex_);
  if (!closed_) {
    data_.readings += n;
  }
}

void OutputAccount::Written(std::uint64_t n) {
  const std::lock_guard lock(mutex_);
  if (!closed_) {
    data_.written += n;
  }
}

void OutputAccount::Lost(const std::string& reason, std::uint64_t n) {
  if (n == 0) {
    return;
  }
  {
    const std::lock_guard lock(mutex_);
    if (closed_) {
      return;
    }
    data_.lost[reason] += n;
    unlogged_[reason] += n;
    if (reason == lost::kDropped) {
      data_.dropped += n;
    } else if (reason == lost::kPublishFailed || reason == lost::kConnectionLost) {
      data_.failed += n;
    }
  }
  LogLosses();
}

void OutputAccount::LogLosses(bool now) {
  std::map<std::string, std::uint64_t> report;
  {
    const std::lock_guard lock(mutex_);
    const auto t = std::chrono::steady_clock::now();
    if (unlogged_.empty() || (!now && logged_ && t - last_log_ < kLogEvery)) {
      return;
    }
    report.swap(unlogged_);
    last_log_ = t;
    logged_ = true;
  }
  std::string reasons;
  std::uint64_t total = 0;
  for (const auto& [reason, n] : report) {
    reasons += (reasons.empty() ? "" : ", ") + std::to_string(n) + " " + reason;
    total += n;
  }
  g_log_structured("dravikd", G_LOG_LEVEL_WARNING, "MESSAGE",
                   "%s output %s: %llu reading(s) not written (%s); next report in a minute at "
                   "the earliest",
                   data_.name.c_str(), data_.target.c_str(), static_cast<unsigned long long>(total),
                   reasons.c_str());
}

void OutputAccount::SetQueued(std::uint64_t n) {
  const std::lock_guard lock(mutex_);
  if (!closed_) {
    data_.queued = n;
  }
}

void OutputAccount::CloseLosingTheRest(const char* reason) {
  {
    const std::lock_guard lock(mutex_);
    if (closed_) {
      return;
    }
    std::uint64_t settled = data_.written;
    for (const auto& [why, n] : data_.lost) {
      settled += n;
    }
    if (data_.readings > settled) {
      data_.lost[reason] += data_.readings - settled;
      unlogged_[reason] += data_.readings - settled;
    }
    data_.queued = 0;
    data_.in_flight = 0;
    closed_ = true;
  }
  LogLosses(true);
}

void OutputAccount::SetConnection(bool connected, std::uint64_t disconnects,
                                  std::uint64_t in_flight) {
  const std::lock_guard lock(mutex_);
  data_.connection = true;
  data_.connected = connected;
  data_.disconnects = disconnects;
  data_.in_flight = in_flight;
}

OutputSnapshot OutputAccount::Snapshot() const {
  const std::lock_guard lock(mutex_);
  return data_;
}

void AddOutputsJson(common::JsonWriter& b, const std::vector<OutputSnapshot>& outputs) {
  b.Key("readings_lost").BeginObject();
  for (const OutputSnapshot& o : outputs) {
    b.Key(o.name).BeginObject();
    for (const auto& [reason, n] : o.lost) {
      b.Key(reason).Uint(n);
    }
    b.EndObject();
  }
  b.EndObject();
  b.Key("outputs").BeginArray();
  for (const OutputSnapshot& o : outputs) {
    b.BeginObject();
    b.Member("name", o.name);
    b.Member("target", o.target);
    b.Key("readings").Uint(o.readings);
    b.Key("written").Uint(o.written);
    b.Key("queued").Uint(o.queued);
    std::uint64_t lost = 0;
    for (const auto& [reason, n] : o.lost) {
      lost += n;
    }
    b.Key("lost").Uint(lost);
    if (o.connection) {
      b.Key("connected").Bool(o.connected);
      b.Key("disconnects").Uint(o.disconnects);
      b.Key("in_flight").Uint(o.in_flight);
      b.Key("published").Uint(o.written);
      b.Key("failed").Uint(o.failed);
      b.Key("dropped").Uint(o.dropped);
    }
    b.EndObject();
  }
  b.EndArray();
}

}  // namespace dravik::daemon
