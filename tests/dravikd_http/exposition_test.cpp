// The exposition format: escaping, number formatting, histograms, and the
// whole /metrics page of a fleet checked by Prometheus's own promtool.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <set>
#include <string>

#include "dravikd/http/exposition_writer.h"
#include "dravikd/http/http_metrics.h"
#include "dravikd/http/json_api.h"
#include "dravikd/http/metrics_page.h"
#include "tests/dravikd_http/fleet_fixture.h"

namespace dravik::daemon::http {
namespace {

struct PromtoolResult {
  int status = -1;
  std::string output;
};

// `promtool check metrics` reads the exposition on its standard input and
// lists every problem it finds; exit 0 means none.
PromtoolResult Promtool(const std::string& text) {
  PromtoolResult result;
  GError* error = nullptr;
  GSubprocess* process = g_subprocess_new(
      static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDIN_PIPE | G_SUBPROCESS_FLAGS_STDOUT_PIPE |
                                    G_SUBPROCESS_FLAGS_STDERR_MERGE),
      &error, DRAVIK_PROMTOOL_PATH, "check", "metrics", nullptr);
  if (process == nullptr) {
    result.output = error->message;
    g_error_free(error);
    return result;
  }
  gchar* out = nullptr;
  if (g_subprocess_communicate_utf8(process, text.c_str(), nullptr, &out, nullptr, &error) ==
      FALSE) {
    result.output = error->message;
    g_error_free(error);
  } else {
    result.output = out != nullptr ? out : "";
    result.status = g_subprocess_get_exit_status(process);
  }
  g_free(out);
  g_object_unref(process);
  return result;
}

TEST(ExpositionEscaping, LabelValuesAndHelp) {
  struct Case {
    const char* in;
    const char* label;
    const char* help;
  };
  const Case cases[] = {
      {"plain", "plain", "plain"},
      {"a\"b", "a\\\"b", "a\"b"},
      {"back\\slash", "back\\\\slash", "back\\\\slash"},
      {"two\nlines", "two\\nlines", "two\\nlines"},
      {"°C", "°C", "°C"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EscapeLabelValue(c.in), c.label) << c.in;
    EXPECT_EQ(EscapeHelp(c.in), c.help) << c.in;
  }
}

TEST(ExpositionValues, ReadBackAsTheSameDouble) {
  const double values[] = {0.0,
                           1.0,
                           -2.5,
                           71.5,
                           1e-7,
                           1767225600.25,
                           123456789012345.0,
                           std::numeric_limits<double>::max(),
                           std::numeric_limits<double>::denorm_min(),
                           0.1 + 0.2};
  for (const double v : values) {
    const std::string text = FormatSampleValue(v);
    EXPECT_EQ(std::strtod(text.c_str(), nullptr), v) << text;
  }
  EXPECT_EQ(FormatSampleValue(std::numeric_limits<double>::quiet_NaN()), "NaN");
  EXPECT_EQ(FormatSampleValue(std::numeric_limits<double>::infinity()), "+Inf");
  EXPECT_EQ(FormatSampleValue(-std::numeric_limits<double>::infinity()), "-Inf");
  EXPECT_EQ(FormatSampleValue(3.0), "3");
  EXPECT_EQ(FormatSampleValue(4e9), "4000000000");
  EXPECT_EQ(FormatSampleValue(-0.0), "0");
  EXPECT_EQ(FormatSampleValue(1e300), "1e+300");
}

TEST(ExpositionHistogram, BucketsAreCumulativeAndEndWithTheCount) {
  ExpositionWriter out;
  out.Family("x_seconds", "histogram", "h");
  out.Histogram("x_seconds", {{"device", "d"}}, {0.01, 0.1}, {3, 4, 5}, 2.5, 12);
  EXPECT_EQ(out.text(),
            "# HELP x_seconds h\n# TYPE x_seconds histogram\n"
            "x_seconds_bucket{device=\"d\",le=\"0.01\"} 3\n"
            "x_seconds_bucket{device=\"d\",le=\"0.1\"} 7\n"
            "x_seconds_bucket{device=\"d\",le=\"+Inf\"} 12\n"
            "x_seconds_sum{device=\"d\"} 2.5\n"
            "x_seconds_count{device=\"d\"} 12\n");
  EXPECT_EQ(Promtool(out.text()).status, 0) << Promtool(out.text()).output;
}

// promtool must be able to fail here, or the checks below prove nothing.
TEST(ExpositionPromtool, RefusesWhatBreaksTheConventions) {
  const char* bad[] = {
      "# HELP polls Polls\n# TYPE polls counter\npolls 3\n",  // counter without _total
      "# HELP a_total A\n# TYPE a_total gauge\na_total 1\n",  // _total on a gauge
      "# HELP t_milliseconds T\n# TYPE t_milliseconds gauge\nt_milliseconds 4\n",  // not base unit
      "# HELP g G\n# TYPE g gauge\ng{l=\"a\nb\"} 1\n",  // unescaped newline
  };
  for (const char* text : bad) {
    const PromtoolResult result = Promtool(text);
    EXPECT_NE(result.status, 0) << text;
    EXPECT_FALSE(result.output.empty()) << text;
  }
}

TEST(MetricsPage, PassesPromtoolWithoutAProblem) {
  // The whole page: the fleet's families and the HTTP side's, with and
  // without the devices' histograms.
  for (const bool device_histograms : {false, true}) {
    const std::string text =
        RenderMetrics(testing::MakeFleetFixture(), "1.0.0", device_histograms) +
        RenderHttpMetrics({3, 64, 2, 1, 5, 7});
    const PromtoolResult result = Promtool(text);
    EXPECT_EQ(result.status, 0) << device_histograms << result.output;
    EXPECT_EQ(result.output, "") << device_histograms << result.output;
  }
}

// With the devices' histograms asked for: every family there is.
TEST(MetricsPage, EveryFamilyIsThereWithItsType) {
  const std::string text = RenderMetrics(testing::MakeFleetFixture(), "1.0.0", true);
  const char* families[][2] = {
      {"dravikd_up", "gauge"},
      {"dravikd_build_info", "gauge"},
      {"dravikd_start_time_seconds", "gauge"},
      {"dravikd_fleet_lines", "gauge"},
      {"dravikd_fleet_devices", "gauge"},
      {"dravikd_fleet_file_devices", "gauge"},
      {"dravikd_fleet_points", "gauge"},
      {"dravikd_reloads_total", "counter"},
      {"dravikd_reload_failures_total", "counter"},
      {"dravikd_event_loops", "gauge"},
      {"dravikd_event_loop_stack_waits_total", "counter"},
      {"dravikd_event_loop_long_resumes_total", "counter"},
      {"dravikd_point_value", "gauge"},
      {"dravikd_point_read_timestamp_seconds", "gauge"},
      {"dravikd_device_up", "gauge"},
      {"dravikd_device_state", "gauge"},
      {"dravikd_device_backoff", "gauge"},
      {"dravikd_device_backoff_delay_seconds", "gauge"},
      {"dravikd_device_consecutive_failures", "gauge"},
      {"dravikd_device_poll_interval_seconds", "gauge"},
      {"dravikd_device_last_poll_duration_seconds", "gauge"},
      {"dravikd_device_polls_total", "counter"},
      {"dravikd_device_poll_successes_total", "counter"},
      {"dravikd_device_poll_failures_total", "counter"},
      {"dravikd_device_requests_total", "counter"},
      {"dravikd_device_request_failures_total", "counter"},
      {"dravikd_device_exceptions_total", "counter"},
      {"dravikd_device_retries_total", "counter"},
      {"dravikd_device_overruns_total", "counter"},
      {"dravikd_device_probes_total", "counter"},
      {"dravikd_device_fenced_slots_total", "counter"},
      {"dravikd_device_exchange_duration_seconds", "histogram"},
      {"dravikd_device_last_success_timestamp_seconds", "gauge"},
      {"dravikd_line_polls_total", "counter"},
      {"dravikd_line_poll_successes_total", "counter"},
      {"dravikd_line_poll_failures_total", "counter"},
      {"dravikd_line_requests_total", "counter"},
      {"dravikd_line_request_failures_total", "counter"},
      {"dravikd_line_exceptions_total", "counter"},
      {"dravikd_line_retries_total", "counter"},
      {"dravikd_line_overruns_total", "counter"},
      {"dravikd_line_probes_total", "counter"},
      {"dravikd_line_fenced_slots_total", "counter"},
      {"dravikd_line_exchange_duration_seconds", "histogram"},
      {"dravikd_line_last_success_timestamp_seconds", "gauge"},
      {"dravikd_line_exchanges_total", "counter"},
      {"dravikd_line_exchange_failures_total", "counter"},
      {"dravikd_line_busy_seconds_total", "counter"},
      {"dravikd_line_devices", "gauge"},
      {"dravikd_line_devices_backing_off", "gauge"},
  };
  for (const auto& family : families) {
    const std::string type_line = std::string("# TYPE ") + family[0] + " " + family[1] + "\n";
    EXPECT_NE(text.find(type_line), std::string::npos) << type_line;
  }
}

TEST(MetricsPage, SamplesCarryTheFleetsValues) {
  const std::string text = RenderMetrics(testing::MakeFleetFixture(), "1.0.0", true);
  // Long samples are split over two literals.
  // NOLINTBEGIN(bugprone-suspicious-missing-comma)
  const char* samples[] = {
      "dravikd_up 1\n",
      "dravikd_fleet_devices 3\n",
      "dravikd_fleet_file_devices 6\n",
      "dravikd_fleet_points 8\n",
      "dravikd_reloads_total 2\n",
      "dravikd_event_loops 2\n",
      "dravikd_event_loop_stack_waits_total 7\n",
      "dravikd_event_loop_long_resumes_total 1\n",
      "dravikd_build_info{version=\"1.0.0\",shard=\"1\",shards=\"2\"} 1\n",
      // Quotes, backslashes and newlines in names are escaped; units kept.
      "dravikd_point_value{device=\"boiler \\\"B1\\\"\",point=\"temperature\",unit=\"°C\"} 71.5\n",
      "dravikd_point_value{device=\"boiler \\\"B1\\\"\",point=\"path\\\\to\\nnext\",unit=\"bar\"} "
      "2.25\n",
      "dravikd_point_value{device=\"boiler \\\"B1\\\"\",point=\"starts\",unit=\"\"} 4000000000\n",
      // An f32 as the float it is, not as the double that holds it.
      "dravikd_point_value{device=\"boiler \\\"B1\\\"\",point=\"voltage\",unit=\"V\"} 230.2\n",
      // A whole bits word as its 16-bit value.
      "dravikd_point_value{device=\"boiler \\\"B1\\\"\",point=\"alarms\",unit=\"\"} 5\n",
      // A point whose last read failed has no value, only when it was read.
      "dravikd_point_read_timestamp_seconds{device=\"pump\",point=\"flow\"} 1767225590.5\n",
      // Up from the start: 1 after a good poll, 0 after a failed one and
      // before the first.
      "dravikd_device_up{device=\"boiler \\\"B1\\\"\",line=\"gw-1\"} 1\n",
      "dravikd_device_up{device=\"pump\",line=\"gw-1\"} 0\n",
      "dravikd_device_up{device=\"meter\",line=\"serial-A\"} 0\n",
      "dravikd_device_poll_failures_total{device=\"pump\",line=\"gw-1\"} 10\n",
      "dravikd_device_request_failures_total{device=\"pump\",line=\"gw-1\",status=\"receive "
      "timeout\"} 7\n",
      "dravikd_device_request_failures_total{device=\"pump\",line=\"gw-1\",status=\"device "
      "exception\"} 3\n",
      "dravikd_device_exceptions_total{device=\"pump\",line=\"gw-1\",code=\"2\",name=\"illegal "
      "data "
      "address\"} 3\n",
      "dravikd_device_retries_total{device=\"pump\",line=\"gw-1\"} 14\n",
      "dravikd_device_overruns_total{device=\"pump\",line=\"gw-1\"} 2\n",
      "dravikd_device_probes_total{device=\"pump\",line=\"gw-1\"} 4\n",
      "dravikd_device_fenced_slots_total{device=\"pump\",line=\"gw-1\"} 5\n",
      "dravikd_device_state{device=\"pump\",line=\"gw-1\",state=\"backoff\"} 1\n",
      "dravikd_device_state{device=\"pump\",line=\"gw-1\",state=\"ok\"} 0\n",
      "dravikd_device_state{device=\"meter\",line=\"serial-A\",state=\"starting\"} 1\n",
      "dravikd_device_backoff{device=\"pump\",line=\"gw-1\"} 1\n",
      "dravikd_device_backoff_delay_seconds{device=\"pump\",line=\"gw-1\"} 8\n",
      "dravikd_device_exchange_duration_seconds_bucket{device=\"pump\",line=\"gw-1\",le=\"0.001\"} "
      "20\n",
      "dravikd_device_exchange_duration_seconds_bucket{device=\"pump\",line=\"gw-1\",le=\"0.005\"} "
      "30\n",
      "dravikd_device_exchange_duration_seconds_bucket{device=\"pump\",line=\"gw-1\",le=\"5\"} "
      "30\n",
      "dravikd_device_exchange_duration_seconds_bucket{device=\"pump\",line=\"gw-1\",le=\"+Inf\"} "
      "40\n",
      "dravikd_device_exchange_duration_seconds_count{device=\"pump\",line=\"gw-1\"} 40\n",
      "dravikd_device_last_success_timestamp_seconds{device=\"pump\",line=\"gw-1\"} 1767225590.5\n",
      // A line's counters are its devices' together.
      "dravikd_line_polls_total{line=\"gw-1\"} 160\n",
      "dravikd_line_request_failures_total{line=\"gw-1\",status=\"receive timeout\"} 8\n",
      "dravikd_line_exchange_duration_seconds_count{line=\"gw-1\"} 280\n",
      "dravikd_line_last_success_timestamp_seconds{line=\"gw-1\"} 1767225600\n",
      "dravikd_line_exchanges_total{line=\"gw-1\"} 280\n",
      "dravikd_line_busy_seconds_total{line=\"gw-1\"} 61.25\n",
      "dravikd_line_devices_backing_off{line=\"gw-1\"} 1\n",
      "dravikd_line_devices_backing_off{line=\"serial-A\"} 0\n",
      "dravikd_line_polls_total{line=\"serial-A\"} 0\n",
  };
  // NOLINTEND(bugprone-suspicious-missing-comma)
  for (const char* sample : samples) {
    EXPECT_NE(text.find(sample), std::string::npos) << sample;
  }
}

TEST(MetricsPage, LeavesOutWhatHasNoValue) {
  const std::string text = RenderMetrics(testing::MakeFleetFixture(), "1.0.0");
  // A text point has no numeric value; a point not read yet has none; a
  // device never polled has no last success.
  EXPECT_EQ(text.find("point=\"label\",unit"), std::string::npos);
  EXPECT_EQ(text.find("point=\"energy\""), std::string::npos);
  // A point whose reads fail drops its value: no old value for ever.
  EXPECT_EQ(text.find("dravikd_point_value{device=\"pump\",point=\"flow\""), std::string::npos);
  EXPECT_EQ(text.find("dravikd_device_last_success_timestamp_seconds{device=\"meter\""),
            std::string::npos);
  EXPECT_NE(text.find("dravikd_device_polls_total{device=\"meter\",line=\"serial-A\"} 0\n"),
            std::string::npos);
}

// One formatter for every output: the API prints what /metrics prints.
TEST(NumbersEverywhere, TheApiAndTheMetricsPrintTheShortestText) {
  const auto fleet = testing::MakeFleetFixture();
  const std::string metrics = RenderMetrics(fleet, "1.0.0");
  const std::string state = RenderState(fleet, "1.0.0");
  const std::string history = RenderHistory(fleet);
  EXPECT_NE(metrics.find("point=\"voltage\",unit=\"V\"} 230.2\n"), std::string::npos);
  EXPECT_NE(state.find(R"("name":"voltage","unit":"V","type":"f32","kind":"holding",)"
                       R"("numeric":true,"value":230.2,"text":)"),
            std::string::npos)
      << state;
  // json-glib's own generator prints 17 digits: 1767225590.5 stays, but a
  // tenth does not (0.1 as 0.10000000000000001).
  EXPECT_NE(state.find(R"("last_success":1767225590.5)"), std::string::npos);
  EXPECT_NE(state.find(R"("interval_seconds":0.5,)"), std::string::npos);
  EXPECT_NE(state.find(R"("event_loops":2,"event_loop_stack_waits":7,)"
                       R"("event_loop_long_resumes":1})"),
            std::string::npos)
      << state;
  EXPECT_NE(history.find("[1767225599,229.2],[1767225600,230.2]]"), std::string::npos) << history;
}

TEST(MetricsPage, EachFamilysSamplesStayTogether) {
  // Prometheus refuses a family whose samples are split by another family.
  const std::string text = RenderMetrics(testing::MakeFleetFixture(), "1.0.0");
  std::set<std::string> closed;
  std::string current;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    if (line.rfind("# TYPE ", 0) == 0) {
      const std::string name = line.substr(7, line.find(' ', 7) - 7);
      EXPECT_EQ(closed.count(name), 0U) << name << " appears twice";
      if (!current.empty()) {
        closed.insert(current);
      }
      current = name;
    } else if (line.rfind('#', 0) != 0) {
      EXPECT_EQ(line.rfind(current, 0), 0U) << line << " outside " << current;
    }
  }
}

}  // namespace
}  // namespace dravik::daemon::http
