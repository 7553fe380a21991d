#include "tools/report.h"

#include <json-glib/json-glib.h>

#include <cmath>
#include <cstdio>
#include <cstring>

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
    return "[" + std::to_string(address) + "-" + std::to_string(address + 1) + "]";
  }
  return "[" + std::to_string(address) + "]";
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
  ~JsonReport() override { Drop(); }
  JsonReport(const JsonReport&) = delete;
  JsonReport& operator=(const JsonReport&) = delete;

  void Trace(const host::TraceEvent& e, double since_start) override {
    JsonBuilder* b = Pending(&frames_);
    json_builder_begin_object(b);
    Set(b, "direction", e.direction == host::TraceEvent::Direction::kSent ? "sent" : "received");
    Int(b, "time_us", std::llround(since_start * 1e6));
    Set(b, "hex", HexBytes(e.bytes).c_str());
    Set(b, "decoded", DecodeFrame(e.bytes, kind_, protocol_).c_str());
    json_builder_end_object(b);
  }

  void Log(GLogLevelFlags level, const char* message) override {
    if (!Shown(level, verbose_)) {
      return;
    }
    JsonBuilder* b = Pending(&log_);
    json_builder_begin_object(b);
    Set(b, "level", LevelName(level));
    Set(b, "message", message);
    json_builder_end_object(b);
  }

  void Poll(const std::string& command, const PollInfo& info, const PollResult& r) override {
    JsonBuilder* b = json_builder_new();
    json_builder_begin_object(b);
    Set(b, "command", command.c_str());
    Int(b, "poll", info.index);
    gchar* when = g_date_time_format(info.wall, "%Y-%m-%dT%H:%M:%S.%f%:z");
    Set(b, "time", when);
    g_free(when);
    Int(b, "status", r.status);
    Set(b, "status_name", host::StatusName(r.status, r.transit_receive));
    Int(b, "elapsed_us", std::llround(info.elapsed_ms * 1000));
    if (!r.detail.empty()) {
      Set(b, "error", r.detail.c_str());
    }
    if (r.interrupted) {
      json_builder_set_member_name(b, "interrupted");
      json_builder_add_boolean_value(b, TRUE);
    }
    if (r.exception >= 0) {
      Int(b, "exception", r.exception);
      Set(b, "exception_name", r.exception_name.c_str());
    }
    if (!r.module_message.empty()) {
      Set(b, "module_message", r.module_message.c_str());
    }
    if (!r.hint.empty()) {
      Set(b, "hint", r.hint.c_str());
    }
    if (!r.note.empty() && r.status == 0) {
      Set(b, "result", r.note.c_str());
    }
    if (r.has_registers && r.status == 0) {
      json_builder_set_member_name(b, "registers");
      Values(b, r.values, r.first_address, r.label_base);
    }
    if (!r.records.empty()) {
      json_builder_set_member_name(b, "records");
      json_builder_begin_array(b);
      for (const Record& record : r.records) {
        json_builder_begin_object(b);
        Int(b, "record", record.number);
        json_builder_set_member_name(b, "registers");
        Values(b, record.values, 0, 0);
        json_builder_end_object(b);
      }
      json_builder_end_array(b);
    }
    if (r.has_data && r.status == 0) {
      Int(b, "length", static_cast<std::int64_t>(r.data.size()));
      Set(b, "data", HexBytes(r.data).c_str());
      Set(b, "text", Printable(r.data).c_str());
    }
    Attach(b, "frames", &frames_);
    Attach(b, "log", &log_);
    json_builder_end_object(b);
    Emit(b);
  }

  void Finish(const Summary& s) override {
    JsonBuilder* b = json_builder_new();
    json_builder_begin_object(b);
    json_builder_set_member_name(b, "summary");
    json_builder_begin_object(b);
    Set(b, "channel", s.channel.c_str());
    Int(b, "transmitted", static_cast<std::int64_t>(s.transmitted));
    Int(b, "received", static_cast<std::int64_t>(s.received));
    Int(b, "errors", static_cast<std::int64_t>(s.errors));
    Int(b, "skipped", static_cast<std::int64_t>(s.skipped));
    json_builder_set_member_name(b, "loss_percent");
    json_builder_add_double_value(b, LossPercent(s));
    json_builder_end_object(b);
    json_builder_end_object(b);
    Emit(b);
  }

  void Identity(const std::vector<std::pair<std::string, std::string>>& /*fields*/,
                const LibId& id) override {
    JsonBuilder* b = json_builder_new();
    json_builder_begin_object(b);
    Set(b, "command", "identity");
    Int(b, "record_size", id.record_size);
    Int(b, "flags", id.flags);
    Int(b, "library_number", id.library_number);
    Int(b, "type", id.type >> 4);
    Int(b, "date_stamp", id.date_stamp);
    Set(b, "date", DateStampText(id.date_stamp).c_str());
    json_builder_set_member_name(b, "words");
    json_builder_begin_array(b);
    json_builder_add_int_value(b, id.word16);
    json_builder_add_int_value(b, id.word18);
    json_builder_end_array(b);
    Set(b, "name", std::string(id.name, strnlen(id.name, sizeof(id.name))).c_str());
    Set(b, "short_name",
        std::string(id.short_name, strnlen(id.short_name, sizeof(id.short_name))).c_str());
    json_builder_end_object(b);
    Emit(b);
  }

  void Error(const std::string& who, const std::string& message, int exit_code) override {
    (void)std::fprintf(stderr, "%s: %s\n", who.c_str(), message.c_str());
    JsonBuilder* b = json_builder_new();
    json_builder_begin_object(b);
    Set(b, "error", message.c_str());
    Int(b, "exit_code", exit_code);
    json_builder_end_object(b);
    Emit(b);
  }

 private:
  static void Set(JsonBuilder* b, const char* name, const char* value) {
    json_builder_set_member_name(b, name);
    json_builder_add_string_value(b, value);
  }
  static void Int(JsonBuilder* b, const char* name, std::int64_t value) {
    json_builder_set_member_name(b, name);
    json_builder_add_int_value(b, value);
  }

  // `base` 1 adds each value's one-based reference beside its address.
  static void Values(JsonBuilder* b, const std::vector<Value>& values, std::uint32_t first,
                     std::uint32_t base) {
    json_builder_begin_array(b);
    for (const Value& v : values) {
      json_builder_begin_object(b);
      Int(b, "address", first + v.offset);
      if (base != 0) {
        Int(b, "reference", first + v.offset + base);
      }
      Set(b, "type", TypeName(v.type));
      char raw[12];
      (void)std::snprintf(raw, sizeof(raw), Registers(v.type) == 2 ? "%08X" : "%04X", v.raw);
      Set(b, "raw", raw);
      Set(b, "text", v.text.c_str());
      json_builder_set_member_name(b, "value");
      if (NotFinite(v)) {
        json_builder_add_null_value(b);  // "raw" and "text" say which it was
        json_builder_end_object(b);
        continue;
      }
      switch (v.kind) {
        case Value::Kind::kInteger:
          json_builder_add_int_value(b, v.integer);
          break;
        case Value::Kind::kReal:
          json_builder_add_double_value(b, v.real);
          break;
        case Value::Kind::kText:
          json_builder_add_string_value(b, v.text.c_str());
          break;
      }
      json_builder_end_object(b);
    }
    json_builder_end_array(b);
  }

  // The array builder for frames or log lines of the poll under way.
  static JsonBuilder* Pending(JsonBuilder** slot) {
    if (*slot == nullptr) {
      *slot = json_builder_new();
      json_builder_begin_array(*slot);
    }
    return *slot;
  }

  static void Attach(JsonBuilder* b, const char* name, JsonBuilder** slot) {
    if (*slot == nullptr) {
      return;
    }
    json_builder_end_array(*slot);
    json_builder_set_member_name(b, name);
    json_builder_add_value(b, json_builder_get_root(*slot));
    g_object_unref(*slot);
    *slot = nullptr;
  }

  void Drop() {
    for (JsonBuilder** slot : {&frames_, &log_}) {
      if (*slot != nullptr) {
        g_object_unref(*slot);
        *slot = nullptr;
      }
    }
  }

  static void Emit(JsonBuilder* b) {
    JsonNode* root = json_builder_get_root(b);
    JsonGenerator* generator = json_generator_new();
    json_generator_set_root(generator, root);
    gchar* text = json_generator_to_data(generator, nullptr);
    (void)std::printf("%s\n", text);
    (void)std::fflush(stdout);
    g_free(text);
    g_object_unref(generator);
    json_node_unref(root);
    g_object_unref(b);
  }

  FrameKind kind_;
  long protocol_;
  int verbose_;
  JsonBuilder* frames_ = nullptr;
  JsonBuilder* log_ = nullptr;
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
