#include "dravikd/output_account.h"

#include <glib.h>
#include <json-glib/json-glib.h>

namespace dravik::daemon {

OutputAccount::OutputAccount(std::string name, std::string target) {
  data_.name = std::move(name);
  data_.target = std::move(target);
}

void OutputAccount::Handed(std::uint64_t n) {
  const std::lock_guard lock(mutex_);
  data_.readings += n;
}

void OutputAccount::Written(std::uint64_t n) {
  const std::lock_guard lock(mutex_);
  data_.written += n;
}

void OutputAccount::Lost(const std::string& reason, std::uint64_t n) {
  if (n == 0) {
    return;
  }
  {
    const std::lock_guard lock(mutex_);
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
  data_.queued = n;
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

void AddOutputsJson(JsonBuilder* b, const std::vector<OutputSnapshot>& outputs) {
  const auto count = [&](const char* name, std::uint64_t v) {
    json_builder_set_member_name(b, name);
    json_builder_add_int_value(b, static_cast<gint64>(v));
  };
  json_builder_set_member_name(b, "readings_lost");
  json_builder_begin_object(b);
  for (const OutputSnapshot& o : outputs) {
    json_builder_set_member_name(b, o.name.c_str());
    json_builder_begin_object(b);
    for (const auto& [reason, n] : o.lost) {
      count(reason.c_str(), n);
    }
    json_builder_end_object(b);
  }
  json_builder_end_object(b);
  json_builder_set_member_name(b, "outputs");
  json_builder_begin_array(b);
  for (const OutputSnapshot& o : outputs) {
    json_builder_begin_object(b);
    json_builder_set_member_name(b, "name");
    json_builder_add_string_value(b, o.name.c_str());
    json_builder_set_member_name(b, "target");
    json_builder_add_string_value(b, o.target.c_str());
    count("readings", o.readings);
    count("written", o.written);
    count("queued", o.queued);
    std::uint64_t lost = 0;
    for (const auto& [reason, n] : o.lost) {
      lost += n;
    }
    count("lost", lost);
    if (o.connection) {
      json_builder_set_member_name(b, "connected");
      json_builder_add_boolean_value(b, o.connected ? TRUE : FALSE);
      count("disconnects", o.disconnects);
      count("in_flight", o.in_flight);
      count("published", o.written);
      count("failed", o.failed);
      count("dropped", o.dropped);
    }
    json_builder_end_object(b);
  }
  json_builder_end_array(b);
}

}  // namespace dravik::daemon
