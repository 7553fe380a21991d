// --csv: one row per value, for a spreadsheet or a long log:
//   time,poll,status,exception,record,address,reference,type,value
// "time" is the poll's start in ISO 8601 with microseconds and the offset;
// "exception" is the device's exception code of a failed poll; "address"
// is the PDU address (counted from 0) and "reference" the one-based
// reference when the registers were given with -r, as in the JSON output;
// "record" and its register offset (in "address") are for file records. A
// failed poll is one row with its status and no value, a poll that has
// nothing else to show (a write) one row with its status, and a transit
// answer one row of hex bytes.
#include <cstdio>

#include "hostlib/host_status.h"
#include "tools/report.h"

namespace dravik::cli {
namespace {

// A field as CSV wants it: quoted when it holds a comma, a quote or a
// line break.
std::string Field(const std::string& text) {
  if (text.find_first_of(",\"\r\n") == std::string::npos) {
    return text;
  }
  std::string out = "\"";
  for (const char c : text) {
    out += c;
    if (c == '"') {
      out += '"';
    }
  }
  return out + "\"";
}

class CsvReport final : public Report {
 public:
  CsvReport(FrameKind kind, long protocol, int verbose)
      : kind_(kind), protocol_(protocol), verbose_(verbose) {
    (void)std::printf("time,poll,status,exception,record,address,reference,type,value\n");
    (void)std::fflush(stdout);
  }

  void Trace(const host::TraceEvent& e, double since_start) override {
    const bool sent = e.direction == host::TraceEvent::Direction::kSent;
    (void)std::fprintf(stderr, "%s %+.6f  %s\n   %s\n", sent ? "->" : "<-", since_start,
                       HexBytes(e.bytes).c_str(), DecodeFrame(e.bytes, kind_, protocol_).c_str());
  }

  void Log(GLogLevelFlags level, const char* message) override {
    if (verbose_ >= 2 || (verbose_ == 1 && (level & G_LOG_LEVEL_DEBUG) == 0)) {
      (void)std::fprintf(stderr, "log %s\n", message);
    }
  }

  void Poll(const std::string& /*command*/, const PollInfo& info, const PollResult& r) override {
    gchar* when = g_date_time_format(info.wall, "%Y-%m-%dT%H:%M:%S.%f%:z");
    const std::string head = std::string(when) + "," + std::to_string(info.index) + "," +
                             Field(host::StatusText(r.status, r.transit_receive));
    g_free(when);
    if (r.status != 0) {
      const std::string exception = r.exception >= 0 ? std::to_string(r.exception) : "";
      (void)std::printf("%s,%s,,,,,\n", head.c_str(), exception.c_str());
    }
    if (r.status == 0) {
      bool any = false;
      for (const Value& v : r.values) {
        const std::uint32_t address = r.first_address + v.offset;
        const std::string reference =
            r.label_base != 0 ? std::to_string(address + r.label_base) : "";
        (void)std::printf("%s,,,%u,%s,%s,%s\n", head.c_str(), address, reference.c_str(),
                          TypeName(v.type), Field(v.text).c_str());
        any = true;
      }
      for (const Record& record : r.records) {
        for (const Value& v : record.values) {
          (void)std::printf("%s,,%u,%u,,%s,%s\n", head.c_str(), record.number, v.offset,
                            TypeName(v.type), Field(v.text).c_str());
          any = true;
        }
      }
      if (r.has_data) {
        (void)std::printf("%s,,,,,bytes,%s\n", head.c_str(), HexBytes(r.data).c_str());
        any = true;
      }
      if (!any) {
        (void)std::printf("%s,,,,,,\n", head.c_str());
      }
    }
    (void)std::fflush(stdout);
  }

  void Finish(const Summary& s) override {
    (void)std::fprintf(stderr,
                       "--- %s ---\n%llu frames transmitted, %llu received, %llu errors, %.1f%% "
                       "frame loss, %llu poll slots skipped\n",
                       s.channel.c_str(), static_cast<unsigned long long>(s.transmitted),
                       static_cast<unsigned long long>(s.received),
                       static_cast<unsigned long long>(s.errors), LossPercent(s),
                       static_cast<unsigned long long>(s.skipped));
  }

  void Identity(const std::vector<std::pair<std::string, std::string>>& fields,
                const LibId& /*id*/) override {
    for (const auto& [label, value] : fields) {
      (void)std::printf("%s,%s\n", Field(label).c_str(), Field(value).c_str());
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

}  // namespace

std::unique_ptr<Report> MakeCsvReport(FrameKind kind, long protocol, int verbose) {
  return std::make_unique<CsvReport>(kind, protocol, verbose);
}

}  // namespace dravik::cli
