// dravikd: polls a fleet of devices through the L-Dravik module and hands
// their values on (JSON lines, CSV, MQTT). See docs/dravikd.md.
#include <glib-unix.h>
#include <glib.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/resource.h>
#include <systemd/sd-daemon.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

#include "common/module_path.h"
#include "dravikd/connection_budget.h"
#include "dravikd/daemon.h"
#include "dravikd/fleet_check.h"
#include "dravikd/fleet_file.h"
#include "dravikd/http/http_server.h"
#include "dravikd/write_report.h"

namespace {

using dravik::daemon::Daemon;
using dravik::daemon::DaemonOptions;
using dravik::daemon::Fleet;

enum Exit {
  kExitOk = 0,      // every poll succeeded (--once), or a clean stop
  kExitFailed = 1,  // --once: some device failed
  kExitUsage = 2,   // bad command line
  kExitSetup = 3,   // fleet file, module or outputs unusable
};

struct Options {
  gboolean check = FALSE;
  gboolean json = FALSE;
  gboolean once = FALSE;
  gboolean version = FALSE;
  gchar* shard = nullptr;
  gchar* instance = nullptr;
  gchar* stats = nullptr;
  gchar* module = nullptr;
  gchar* http = nullptr;
  gint stack_kib = 256;
  gchar* engine = nullptr;
  gint verbose = 0;
  gchar** rest = nullptr;

  // What GOption allocated, given back on every way out of main.
  Options() = default;
  Options(const Options&) = delete;
  Options& operator=(const Options&) = delete;
  ~Options() {
    g_strfreev(rest);
    g_free(shard);
    g_free(instance);
    g_free(stats);
    g_free(module);
    g_free(http);
    g_free(engine);
  }
};

gboolean CountVerbose(const gchar* /*name*/, const gchar* /*value*/, gpointer data,
                      GError** /*error*/) {
  ++static_cast<Options*>(data)->verbose;
  return TRUE;
}

bool ParseShard(const char* text, unsigned* k, unsigned* n) {
  const std::string_view s(text);
  const auto slash = s.find('/');
  if (slash == std::string_view::npos) {
    return false;
  }
  unsigned a = 0;
  unsigned b = 0;
  const auto [pa, ea] = std::from_chars(s.data(), s.data() + slash, a);
  const auto [pb, eb] = std::from_chars(s.data() + slash + 1, s.data() + s.size(), b);
  if (ea != std::errc() || pa != s.data() + slash || eb != std::errc() ||
      pb != s.data() + s.size() || b == 0 || a == 0 || a > b || b > 1000) {
    return false;
  }
  *k = a;
  *n = b;
  return true;
}

// An instance's name goes into etcd keys, a client id and topics: as a
// device's name, letters, digits, '.', '_' and '-', 1 to 64 of them.
bool InstanceNameOk(const std::string& name) {
  return !name.empty() && name.size() <= 64 && std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == '_' || c == '-';
  });
}

// In a cluster every instance talks to the same broker: its client id and
// its own status topic (its last will) carry its name, the topic as a level
// before the last ("dravik/dravikd/status" -> "dravik/dravikd/NAME/status").
void NameMqttAfterInstance(dravik::daemon::MqttSpec* mqtt, const std::string& instance) {
  mqtt->client_id += "-" + instance;
  const auto slash = mqtt->daemon_topic.rfind('/');
  if (slash == std::string::npos) {
    mqtt->daemon_topic += "/" + instance;
  } else {
    mqtt->daemon_topic.insert(slash, "/" + instance);
  }
}

// The module's own messages (failures it logs for each bad answer) are
// counted per device by status; they reach the journal at debug level so
// that a dead device does not flood it, unless -v is given.
void ModuleLog(const gchar* /*domain*/, GLogLevelFlags level, const gchar* message, gpointer data) {
  const bool verbose = GPOINTER_TO_INT(data) != 0;
  // Never fatal: a critical of the module is one bad answer, not a crash.
  const GLogLevelFlags shown =
      verbose ? static_cast<GLogLevelFlags>(level & G_LOG_LEVEL_MASK & ~G_LOG_LEVEL_ERROR &
                                            ~G_LOG_LEVEL_CRITICAL)
              : G_LOG_LEVEL_DEBUG;
  const GLogField fields[] = {
      {"MESSAGE", message != nullptr ? message : "", -1},
      {"GLIB_DOMAIN", "L_Dravik", -1},
      {"PRIORITY", verbose ? "5" : "7", -1},
  };
  g_log_structured_array(shown, fields, G_N_ELEMENTS(fields));
}

// Structured messages to the journal with their fields when standard error
// is the journal (systemd), else one line each on standard error (standard
// output may carry the readings). Debug messages only with -v -v.
GLogWriterOutput WriteLog(GLogLevelFlags level, const GLogField* fields, gsize count,
                          gpointer data) {
  const int verbose = GPOINTER_TO_INT(data);
  if ((level & G_LOG_LEVEL_DEBUG) != 0 && verbose < 2) {
    return G_LOG_WRITER_HANDLED;
  }
  if (g_log_writer_is_journald(fileno(stderr)) != 0 &&
      g_log_writer_journald(level, fields, count, nullptr) == G_LOG_WRITER_HANDLED) {
    return G_LOG_WRITER_HANDLED;
  }
  gchar* line = g_log_writer_format_fields(level, fields, count, FALSE);
  (void)std::fprintf(stderr, "%s\n", line);
  g_free(line);
  return G_LOG_WRITER_HANDLED;
}

// Ten thousand connections need more descriptors than the usual soft limit
// of 1024: take the hard limit. Returns the limit in force.
rlim_t RaiseOpenFiles() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return 0;
  }
  if (limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    (void)setrlimit(RLIMIT_NOFILE, &limit);
    (void)getrlimit(RLIMIT_NOFILE, &limit);
  }
  return limit.rlim_cur;
}

struct Runtime {
  Daemon* daemon = nullptr;
  GMainLoop* loop = nullptr;
  std::string stats;
};

gboolean OnStop(gpointer data) {
  auto* rt = static_cast<Runtime*>(data);
  g_log_structured("dravikd", G_LOG_LEVEL_INFO, "MESSAGE",
                   "stopping after the exchanges in flight");
  sd_notify(0, "STOPPING=1");
  g_main_loop_quit(rt->loop);
  return G_SOURCE_CONTINUE;
}

gboolean OnReload(gpointer data) {
  auto* rt = static_cast<Runtime*>(data);
  sd_notify(0, "RELOADING=1");
  // A rotated output file first: the new file takes what comes next.
  rt->daemon->ReopenOutputs();
  std::string error;
  if (!rt->daemon->Reload(&error)) {
    g_log_structured("dravikd", G_LOG_LEVEL_WARNING, "MESSAGE",
                     "reload refused, the running fleet stays: %s", error.c_str());
  }
  malloc_trim(0);
  sd_notify(0, "READY=1");
  return G_SOURCE_CONTINUE;
}

gboolean OnStats(gpointer data) {
  auto* rt = static_cast<Runtime*>(data);
  std::string error;
  if (!rt->stats.empty() && !rt->daemon->WriteStats(rt->stats, &error)) {
    g_log_structured("dravikd", G_LOG_LEVEL_WARNING, "MESSAGE", "%s", error.c_str());
  }
  return G_SOURCE_CONTINUE;
}

gboolean OnWatchdog(gpointer /*data*/) {
  sd_notify(0, "WATCHDOG=1");
  return G_SOURCE_CONTINUE;
}

// A PUT's body to the write desk; its outcome back as the HTTP answer.
void SubmitHttpWrite(dravik::daemon::WriteDesk* desk, const std::string& device,
                     const std::string& point, const std::string& body, const std::string& user,
                     dravik::daemon::http::HttpServer::Answer answer) {
  using dravik::daemon::WriteOutcome;
  const auto reply = [answer = std::move(answer)](const WriteOutcome& o) {
    answer(dravik::daemon::HttpStatusOf(o.status), dravik::daemon::WriteResultJson(o));
  };
  const std::string source = "http " + user;
  dravik::daemon::WriteCommand command;
  std::string error;
  if (!dravik::daemon::ParseJsonCommand(body, &command, &error)) {
    desk->Refuse(device, point, command, source, dravik::daemon::WriteStatus::kWrongType, error,
                 reply);
    return;
  }
  desk->Submit(device, point, command, source, reply);
}

}  // namespace

int main(int argc, char** argv) {
  // Signals wait until their handlers are in place, and every thread
  // started leaves them to this one.
  sigset_t signals;
  sigemptyset(&signals);
  for (const int s : {SIGHUP, SIGTERM, SIGINT, SIGUSR1}) {
    sigaddset(&signals, s);
  }
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  Options o;
  const GOptionEntry entries[] = {
      {"check", 0, 0, G_OPTION_ARG_NONE, &o.check,
       "Check the fleet file, print the plan with its merged requests and exit", nullptr},
      {"json", 0, 0, G_OPTION_ARG_NONE, &o.json, "With --check: the plan as JSON", nullptr},
      {"once", 0, 0, G_OPTION_ARG_NONE, &o.once,
       "Poll every device once and exit: 0 when every poll succeeded, 1 when not", nullptr},
      {"shard", 0, 0, G_OPTION_ARG_STRING, &o.shard,
       "Poll only shard K of N of the fleet (by a hash of the line name)", "K/N"},
      {"instance", 0, 0, G_OPTION_ARG_STRING, &o.instance,
       "In a cluster: this instance's name (default: the fleet file's, else the host name)",
       "NAME"},
      {"stats", 0, 0, G_OPTION_ARG_FILENAME, &o.stats,
       "Write every device's counters as JSON to FILE on SIGUSR1 and at exit", "FILE"},
      {"module", 0, 0, G_OPTION_ARG_FILENAME, &o.module,
       "The protocol module (default: the fleet file's, else beside dravikd, else the "
       "installed one)",
       "PATH"},
      {"http", 0, 0, G_OPTION_ARG_STRING, &o.http,
       "Serve /metrics, the JSON API and the status page on ADDRESS:PORT (beyond loopback only "
       "with the fleet file's http credential)",
       "ADDRESS:PORT"},
      {"stack-kib", 0, 0, G_OPTION_ARG_INT, &o.stack_kib,
       "Stack of each line's thread, KiB (default 256)", "N"},
      {"engine", 0, 0, G_OPTION_ARG_STRING, &o.engine,
       "events: TCP lines as fibers on event loop threads, one per 4,000 requests a second, at "
       "most one per CPU and four (the default; serial lines and lines with instruments keep a "
       "thread); threads: a thread per line",
       "events|threads"},
      {"verbose", 'v', G_OPTION_FLAG_NO_ARG, G_OPTION_ARG_CALLBACK,
       reinterpret_cast<gpointer>(&CountVerbose), "Log the module's messages too", nullptr},
      {"version", 'V', 0, G_OPTION_ARG_NONE, &o.version, "Print the version and exit", nullptr},
      {G_OPTION_REMAINING, 0, 0, G_OPTION_ARG_FILENAME_ARRAY, &o.rest, nullptr, "FLEET"},
      {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr},
  };
  GOptionContext* context = g_option_context_new("- poll a fleet of Dravik devices");
  GOptionGroup* group = g_option_group_new(nullptr, nullptr, nullptr, &o, nullptr);
  g_option_group_add_entries(group, entries);
  g_option_context_set_main_group(context, group);
  GError* gerror = nullptr;
  const bool parsed = g_option_context_parse(context, &argc, &argv, &gerror) != 0;
  g_option_context_free(context);
  if (!parsed) {
    (void)std::fprintf(stderr, "dravikd: %s\n", gerror->message);
    g_clear_error(&gerror);
    return kExitUsage;
  }
  if (o.version) {
    (void)std::printf("dravikd %s\n", DRAVIK_VERSION);
    return kExitOk;
  }
  if (o.rest == nullptr || o.rest[0] == nullptr || o.rest[1] != nullptr) {
    (void)std::fprintf(stderr, "dravikd: give one fleet file (dravikd --help)\n");
    return kExitUsage;
  }
  DaemonOptions options;
  options.fleet_file = o.rest[0];
  options.once = o.once != 0;
  if (o.shard != nullptr && !ParseShard(o.shard, &options.shard, &options.shards)) {
    (void)std::fprintf(stderr, "dravikd: --shard takes K/N with 1 <= K <= N <= 1000, not \"%s\"\n",
                       o.shard);
    return kExitUsage;
  }
  if (o.stack_kib < 64 || o.stack_kib > 65536) {
    (void)std::fprintf(stderr, "dravikd: --stack-kib takes 64 to 65536\n");
    return kExitUsage;
  }
  options.stack_bytes = static_cast<std::size_t>(o.stack_kib) * 1024;
  // Without --engine, DaemonOptions' default; each engine named is set, so
  // that neither depends on what that default is.
  const std::string engine = o.engine != nullptr ? o.engine : "";
  if (engine == "events") {
    options.engine = dravik::daemon::DaemonOptions::Engine::kEvents;
  } else if (engine == "threads") {
    options.engine = dravik::daemon::DaemonOptions::Engine::kThreads;
  } else if (o.engine != nullptr) {
    (void)std::fprintf(stderr, "dravikd: --engine takes threads or events, not \"%s\"\n",
                       engine.c_str());
    return kExitUsage;
  }
  g_log_set_writer_func(WriteLog, GINT_TO_POINTER(o.verbose), nullptr);
  g_log_set_handler(nullptr, static_cast<GLogLevelFlags>(G_LOG_LEVEL_MASK | G_LOG_FLAG_FATAL),
                    ModuleLog, GINT_TO_POINTER(o.verbose > 0 ? 1 : 0));

  Fleet fleet;
  std::string error;
  if (!dravik::daemon::LoadFleet(options.fleet_file, &fleet, &error)) {
    (void)std::fprintf(stderr, "dravikd: %s\n", error.c_str());
    return kExitSetup;
  }
  if (fleet.cluster.enabled) {
    if (o.shard != nullptr || o.once) {
      (void)std::fprintf(stderr, "dravikd: %s: a cluster deals the lines itself: no %s\n",
                         fleet.file.c_str(), o.once ? "--once" : "--shard");
      return kExitUsage;
    }
    options.instance = o.instance != nullptr             ? o.instance
                       : !fleet.cluster.instance.empty() ? fleet.cluster.instance
                                                         : g_get_host_name();
    if (!InstanceNameOk(options.instance)) {
      (void)std::fprintf(stderr,
                         "dravikd: instance name \"%s\" may hold only letters, digits, '.', '_' "
                         "and '-' (1 to 64): give --instance\n",
                         options.instance.c_str());
      return kExitUsage;
    }
    NameMqttAfterInstance(&fleet.outputs.mqtt, options.instance);
  } else if (o.instance != nullptr) {
    (void)std::fprintf(stderr, "dravikd: --instance needs the fleet file's \"cluster\" section\n");
    return kExitUsage;
  }
  dravik::daemon::KeepShard(&fleet, options.shard, options.shards);
  if (o.http != nullptr) {
    dravik::daemon::http::HttpSettings& http = fleet.http;
    http.enabled = true;
    if (!dravik::daemon::http::ParseListenAddress(o.http, &http.host, &http.port, &error) ||
        !dravik::daemon::http::CheckHttpSettings(http, &error)) {
      (void)std::fprintf(stderr, "dravikd: --http: %s\n", error.c_str());
      return kExitUsage;
    }
  }
  if (o.check) {
    for (const std::string& warning : dravik::daemon::SharedEndpointWarnings(fleet)) {
      (void)std::fprintf(stderr, "dravikd: %s: warning: %s\n", fleet.file.c_str(), warning.c_str());
    }
    const std::string plan =
        o.json ? dravik::daemon::PlanJson(fleet) + "\n" : dravik::daemon::PlanText(fleet);
    (void)std::fputs(plan.c_str(), stdout);
    return kExitOk;
  }
  options.module = o.module != nullptr ? o.module : "";
  if (options.module.empty() && fleet.module.empty()) {
    options.module = dravik::common::FindModule(DRAVIK_BINDIR, DRAVIK_PLUGIN_RELDIR, DRAVIK_PREFIX);
  }

  const rlim_t files = RaiseOpenFiles();
  // A descriptor per TCP device (and two per event loop, withheld from the
  // devices' as the loops start); an eighth of the limit (16 to 256) stays
  // for dravikd itself: outputs, the stats file, the broker, the HTTP side.
  const bool unlimited = files == 0 || files == RLIM_INFINITY;  // 0: the limit unknown
  const auto plan = dravik::daemon::PlanDescriptors(files, unlimited, fleet.devices.size());
  const std::size_t reserve = plan.reserve;
  const std::size_t devices = fleet.devices.size();
  dravik::daemon::DeviceConnections().SetLimit(plan.device_connections);

  (void)std::signal(SIGPIPE, SIG_IGN);
  dravik::daemon::http::HttpSettings http_settings = fleet.http;
  http_settings.max_connections = dravik::daemon::http::HttpConnectionCap(reserve);
  auto daemon = Daemon::Create(options, std::move(fleet), &error);
  if (!daemon) {
    (void)std::fprintf(stderr, "dravikd: %s\n", error.c_str());
    return kExitSetup;
  }
  // The HTTP side before the first poll: a refused address or credential
  // file stops dravikd before it runs half-configured. Its thread is started
  // with the signals blocked, like the lines'.
  std::unique_ptr<dravik::daemon::http::HttpServer> http_server;
  if (http_settings.enabled && !options.once) {
    const dravik::daemon::FleetState& state = daemon->state();
    dravik::daemon::WriteDesk& desk = daemon->writes();
    http_server = dravik::daemon::http::HttpServer::Start(
        http_settings,
        [&state](const dravik::daemon::SnapshotOptions& what,
                 const dravik::daemon::DeviceFilter& which) { return state.Snapshot(what, which); },
        DRAVIK_VERSION, &error,
        [&desk](const std::string& device, const std::string& point, const std::string& body,
                const std::string& user, dravik::daemon::http::HttpServer::Answer answer) {
          SubmitHttpWrite(&desk, device, point, body, user, std::move(answer));
        });
    if (!http_server) {
      (void)std::fprintf(stderr, "dravikd: http: %s\n", error.c_str());
      return kExitSetup;
    }
    const std::string url = http_server->url();
    g_log_structured("dravikd", G_LOG_LEVEL_INFO, "MESSAGE",
                     "status page on %s (metrics on %smetrics, JSON under %sapi/v1/)", url.c_str(),
                     url.c_str(), url.c_str());
  }
  if (!daemon->Start(&error)) {
    (void)std::fprintf(stderr, "dravikd: %s\n", error.c_str());
    return kExitSetup;
  }
  // Told once the event loops are there: their descriptors count too.
  const std::size_t needed =
      plan.needed + daemon->loops() * dravik::daemon::FiberLoop::kDescriptors;
  if (!unlimited && files < needed) {
    g_log_structured("dravikd", G_LOG_LEVEL_WARNING, "MESSAGE",
                     "%zu device(s) need about %zu open files, the limit is %" PRIu64
                     ": devices past it fail with \"connect failed\" (no descriptor left) and "
                     "back off; raise LimitNOFILE",
                     devices, needed, static_cast<std::uint64_t>(files));
  }
  Runtime rt;
  rt.daemon = daemon.get();
  rt.stats = o.stats != nullptr ? o.stats : "";
  int status = kExitOk;
  rt.loop = g_main_loop_new(nullptr, FALSE);
  // Handlers first: a signal that came during the start waits for them.
  g_unix_signal_add(SIGTERM, OnStop, &rt);
  g_unix_signal_add(SIGINT, OnStop, &rt);
  g_unix_signal_add(SIGUSR1, OnStats, &rt);
  if (!options.once) {
    g_unix_signal_add(SIGHUP, OnReload, &rt);
  } else {
    (void)std::signal(SIGHUP, SIG_IGN);  // nothing to reload in one round
  }
  pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
  malloc_trim(0);  // what reading the fleet file took and gave back
  std::thread once_waiter;
  std::atomic<bool> once_ok{false};
  if (options.once) {
    // The lines end by themselves after one poll of each device.
    once_waiter = std::thread([&] {
      once_ok = daemon->WaitOnce();
      g_idle_add(
          [](gpointer loop) {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
          },
          rt.loop);
    });
  } else {
    std::uint64_t watchdog_us = 0;
    if (sd_watchdog_enabled(0, &watchdog_us) > 0 && watchdog_us > 0) {
      g_timeout_add(static_cast<guint>(std::max<std::uint64_t>(watchdog_us / 2000, 1)), OnWatchdog,
                    nullptr);
    }
    const auto& snapshot = daemon->state().Snapshot({false, false, false, ""});
    const std::string ready = "READY=1\nSTATUS=polling " +
                              std::to_string(snapshot.process.devices) + " device(s) on " +
                              std::to_string(snapshot.process.lines) + " line(s)";
    sd_notify(0, ready.c_str());
    g_log_structured("dravikd", G_LOG_LEVEL_INFO, "MESSAGE", "polling %zu device(s) on %zu line(s)",
                     snapshot.process.devices, snapshot.process.lines);
  }
  g_main_loop_run(rt.loop);
  if (options.once) {
    daemon->RequestStop();  // a signal ended the loop early: no further request
    once_waiter.join();
    status = once_ok ? kExitOk : kExitFailed;
  }
  http_server.reset();  // it reads the state: gone before the daemon
  daemon->Stop();
  g_main_loop_unref(rt.loop);
  if (!rt.stats.empty() && !daemon->WriteStats(rt.stats, &error)) {
    (void)std::fprintf(stderr, "dravikd: %s\n", error.c_str());
  }
  if (options.once) {
    (void)std::fprintf(stderr, "%s\n", daemon->OnceSummary().c_str());
  }
  daemon.reset();
  return status;
}
