#include "tools/report.h"

#include <glib.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>

#include "common/json_writer.h"
#include "hostlib/host_status.h"
#include "tools/lib_id_text.h"
#include "tools/value_view.h"

namespace dravik::cli {
namespace {

const char* LevelName(GLogLevelFlags level) {
  switch (level & G_LOG_LEVEL_MASK) {
    case G_LOG_LEVEL_ERROR:
      return "ERROR";
    case G_LOG_LEVEL_CRITICAL:
      return "CRITICAL";
    case G_LOG_LEVEL_WARNING:
      return "WARNING";
    case G_LOG_LEVEL_MESSAGE:
      return "MESSAGE";
    case G_LOG_LEVEL_INFO:
      return "INFO";
    default:
      return "DEBUG";
  }
}

// -v shows everything but debug lines, -vv shows those too.
bool Shown(GLogLevelFlags level, int verbose) {
  if (verbose <= 0) {
    return false;
  }
  return verbose >= 2 || (level & G_LOG_LEVEL_DEBUG) == 0;
}

std::string Printable(const std::vector<std::uint8_t>& data) {
  std::string out;
  for (std::uint8_t byte : data) {
    out.push_back(byte >= 0x20 && byte < 0x7F ? static_cast<char>(byte) : '.');
  }
  return out;
}

std::string ValueLabel(std::uint32_t address, const Value& v) {
  if (Registers(v.type) == 2) {
    return std::to_string(address).insert(0, 1, '[') + '-' + std::to_string(address + 1) + ']';
  }
  return std::to_string(address).insert(0, 1, '[') + ']';
}

class TextReport final : public Report {
 public:
  TextReport(FrameKind kind, long protocol, int verbose)
      : kind_(kind), protocol_(protocol), verbose_(verbose) {}

  void Trace(const host::TraceEvent& e, double since_start) override {
    const bool sent = e.direction == host::TraceEvent::Direction::kSent;
    (void)std::printf("%s %+.6f  %s\n", sent ? "->" : "<-", since_start, HexBytes(e.bytes).c_str());
    (void)std::printf("   %s\n", DecodeFrame(e.bytes, kind_, protocol_).c_str());
    (void)std::fflush(stdout);
  }

  void Log(GLogLevelFlags level, const char* message) override {
    if (Shown(level, verbose_)) {
      (void)std::fprintf(stderr, "log %s %s\n", LevelName(level), message);
    }
  }

  void Poll(const std::string& /*command*/, const PollInfo& info, const PollResult& r) override {
    // The date too: a log that runs past midnight stays unambiguous.
    gchar* clock = g_date_time_format(info.wall, "%Y-%m-%d %H:%M:%S.%f");
    std::string when(clock);
    g_free(clock);
    when.resize(std::min<std::size_t>(when.size(), 23));  // milliseconds
    (void)std::printf("poll %d  %s  %s  %.1f ms", info.index, when.c_str(),
                      host::StatusText(r.status, r.transit_receive).c_str(), info.elapsed_ms);
    if (r.exception >= 0) {
      (void)std::printf("  %s answered exception %d (%s)", r.answered_by, r.exception,
                        r.exception_name.c_str());
    }
    if (!r.detail.empty()) {
      (void)std::printf("  (%s)", r.detail.c_str());
    }
    if (!r.note.empty() && r.status == 0) {
      (void)std::printf("  %s", r.note.c_str());
    }
    (void)std::printf("\n");
    if (!r.module_message.empty()) {
      (void)std::printf("  module: %s\n", r.module_message.c_str());
    }
    if (!r.hint.empty()) {
      (void)std::printf("  hint: %s\n", r.hint.c_str());
    }
    if (r.has_registers && r.status == 0 && r.values.empty() && !r.filtered) {
      (void)std::printf("  (no registers)\n");
    }
    for (const Value& v : r.values) {
      (void)std::printf("  %s %s%s\n",
                        ValueLabel(r.first_address + r.label_base + v.offset, v).c_str(),
                        v.text.c_str(), r.signed_view ? SignedView(v).c_str() : "");
    }
    for (const Record& record : r.records) {
      (void)std::printf("  record %u:", record.number);
      for (const Value& v : record.values) {
        (void)std::printf(" %s%s", v.text.c_str(), r.signed_view ? SignedView(v).c_str() : "");
      }
      (void)std::printf("\n");
    }
    if (r.has_data && r.status == 0) {
      (void)std::printf("  %zu bytes: %s  |%s|\n", r.data.size(), HexBytes(r.data).c_str(),
                        Printable(r.data).c_str());
    }
    (void)std::fflush(stdout);
  }

  void Finish(const Summary& s) override {
    (void)std::printf("--- %s ---\n", s.channel.c_str());
    (void)std::printf("%llu frames transmitted, %llu received, %llu errors, %.1f%% frame loss",
                      static_cast<unsigned long long>(s.transmitted),
                      static_cast<unsigned long long>(s.received),
                      static_cast<unsigned long long>(s.errors), LossPercent(s));
    if (s.skipped > 0) {
      (void)std::printf(", %llu poll slots skipped", static_cast<unsigned long long>(s.skipped));
    }
    (void)std::printf("\n");
    (void)std::fflush(stdout);
  }

  void Identity(const std::vector<std::pair<std::string, std::string>>& fields,
                const LibId& /*id*/) override {
    for (const auto& [label, value] : fields) {
      (void)std::printf("%-15s %s\n", label.c_str(), value.c_str());
    }
  }

  void Error(const std::string& who, const std::string& message, int /*exit_code*/) override {
    (void)std::fprintf(stderr, "%s: %s\n", who.c_str(), message.c_str());
  }

 private:
  FrameKind kind_;
  long protocol_;
  int verbose_;
};

// One compact JSON object per line.
class JsonReport final : public Report {
 public:
  JsonReport(FrameKind kind, long protocol, int verbose)
      : kind_(kind), protocol_(protocol), verbose_(verbose) {}

  void Trace(const host::TraceEvent& e, double since_start) override {
    common::JsonWriter& w = Pending(&frames_);
    w.BeginObject();
    w.Member("direction", e.direction == host::TraceEvent::Direction::kSent ? "sent" : "received");
    w.Member("time_us", std::int64_t{std::llround(since_start * 1e6)});
    w.Member("hex", HexBytes(e.bytes));
    w.Member("decoded", DecodeFrame(e.bytes, kind_, protocol_));
    w.EndObject();
  }

  void Log(GLogLevelFlags level, const char* message) override {
    if (!Shown(level, verbose_)) {
      return;
    }
    common::JsonWriter& w = Pending(&log_);
    w.BeginObject();
    w.Member("level", LevelName(level));
    w.Member("message", message);
    w.EndObject();
  }

  void Poll(const std::string& command, const PollInfo& info, const PollResult& r) override {
    common::JsonWriter w;
    w.BeginObject();
    w.Member("command", command);
    w.Member("poll", std::int64_t{info.index});
    gchar* when = g_date_time_format(info.wall, "%Y-%m-%dT%H:%M:%S.%f%:z");
    w.Member("time", when);
    g_free(when);
    w.Member("status", std::int64_t{r.status});
    w.Member("status_name", host::StatusName(r.status, r.transit_receive));
    w.Member("elapsed_us", std::int64_t{std::llround(info.elapsed_ms * 1000)});
    if (!r.detail.empty()) {
      w.Member("error", r.detail);
    }
    if (r.interrupted) {
      w.Member("interrupted", true);
    }
    if (r.exception >= 0) {
      w.Member("exception", std::int64_t{r.exception});
      w.Member("exception_name", r.exception_name);
    }
    if (!r.module_message.empty()) {
      w.Member("module_message", r.module_message);
    }
    if (!r.hint.empty()) {
      w.Member("hint", r.hint);
    }
    if (!r.note.empty() && r.status == 0) {
      w.Member("result", r.note);
    }
    if (r.has_registers && r.status == 0) {
      w.Key("registers");
      Values(w, r.values, r.first_address, r.label_base);
    }
    if (!r.records.empty()) {
      w.Key("records").BeginArray();
      for (const Record& record : r.records) {
        w.BeginObject();
        w.Member("record", std::int64_t{record.number});
        w.Key("registers");
        Values(w, record.values, 0, 0);
        w.EndObject();
      }
      w.EndArray();
    }
    if (r.has_data && r.status == 0) {
      w.Member("length", static_cast<std::int64_t>(r.data.size()));
      w.Member("data", HexBytes(r.data));
      w.Member("text", Printable(r.data));
    }
    Attach(w, "frames", &frames_);
    Attach(w, "log", &log_);
    w.EndObject();
    Emit(w);
  }

  void Finish(const Summary& s) override {
    common::JsonWriter w;
    w.BeginObject().Key("summary").BeginObject();
    w.Member("channel", s.channel);
    w.Member("transmitted", static_cast<std::int64_t>(s.transmitted));
    w.Member("received", static_cast<std::int64_t>(s.received));
    w.Member("errors", static_cast<std::int64_t>(s.errors));
    w.Member("skipped", static_cast<std::int64_t>(s.skipped));
    w.Member("loss_percent", LossPercent(s));
    w.EndObject().EndObject();
    Emit(w);
  }

  void Identity(const std::vector<std::pair<std::string, std::string>>& /*fields*/,
                const LibId& id) override {
    common::JsonWriter w;
    w.BeginObject();
    w.Member("command", "identity");
    w.Member("record_size", std::int64_t{id.record_size});
    w.Member("flags", std::int64_t{id.flags});
    w.Member("library_number", std::int64_t{id.library_number});
    w.Member("type", std::int64_t{id.type >> 4});
    w.Member("date_stamp", std::int64_t{id.date_stamp});
    w.Member("date", DateStampText(id.date_stamp));
    w.Key("words").BeginArray().Int(id.word16).Int(id.word18).EndArray();
    w.Member("name", std::string(id.name, strnlen(id.name, sizeof(id.name))));
    w.Member("short_name",
             std::string(id.short_name, strnlen(id.short_name, sizeof(id.short_name))));
    w.EndObject();
    Emit(w);
  }

  void Error(const std::string& who, const std::string& message, int exit_code) override {
    (void)std::fprintf(stderr, "%s: %s\n", who.c_str(), message.c_str());
    common::JsonWriter w;
    w.BeginObject().Member("error", message).Member("exit_code", std::int64_t{exit_code});
    w.EndObject();
    Emit(w);
  }

 private:
  // `base` 1 adds each value's one-based reference beside its address.
  static void Values(common::JsonWriter& w, const std::vector<Value>& values, std::uint32_t first,
                     std::uint32_t base) {
    w.BeginArray();
    for (const Value& v : values) {
      w.BeginObject();
      w.Member("address", std::int64_t{first + v.offset});
      if (base != 0) {
        w.Member("reference", std::int64_t{first + v.offset + base});
      }
      w.Member("type", TypeName(v.type));
      char raw[12];
      (void)std::snprintf(raw, sizeof(raw), Registers(v.type) == 2 ? "%08X" : "%04X", v.raw);
      w.Member("raw", raw);
      w.Member("text", v.text);
      w.Key("value");
      if (NotFinite(v)) {
        w.Null();  // "raw" and "text" say which it was
        w.EndObject();
        continue;
      }
      switch (v.kind) {
        case Value::Kind::kInteger:
          w.Int(v.integer);
          break;
        case Value::Kind::kReal:
          w.Number(v.real);
          break;
        case Value::Kind::kText:
          w.String(v.text);
          break;
      }
      w.EndObject();
    }
    w.EndArray();
  }

  // The array of frames or log lines of the poll under way.
  static common::JsonWriter& Pending(std::optional<common::JsonWriter>* slot) {
    if (!*slot) {
      slot->emplace();
      (*slot)->BeginArray();
    }
    return **slot;
  }

  static void Attach(common::JsonWriter& w, const char* name,
                     std::optional<common::JsonWriter>* slot) {
    if (!*slot) {
      return;
    }
    (*slot)->EndArray();
    w.Key(name).Raw((*slot)->text());
    slot->reset();
  }

  static void Emit(const common::JsonWriter& w) {
    (void)std::printf("%s\n", w.text().c_str());
    (void)std::fflush(stdout);
  }

  FrameKind kind_;
  long protocol_;
  int verbose_;
  std::optional<common::JsonWriter> frames_;
  std::optional<common::JsonWriter> log_;
};

}  // namespace

double LossPercent(const Summary& s) {
  if (s.transmitted == 0) {
    return 0.0;
  }
  const std::uint64_t lost = s.transmitted > s.received ? s.transmitted - s.received : 0;
  return 100.0 * static_cast<double>(lost) / static_cast<double>(s.transmitted);
}

std::unique_ptr<Report> MakeTextReport(FrameKind kind, long protocol, int verbose) {
  return std::make_unique<TextReport>(kind, protocol, verbose);
}

std::unique_ptr<Report> MakeJsonReport(FrameKind kind, long protocol, int verbose) {
  return std::make_unique<JsonReport>(kind, protocol, verbose);
}

}  // namespace dravik::cli
