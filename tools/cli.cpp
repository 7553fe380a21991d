#include "tools/cli.h"

#include <glib.h>
#include <unistd.h>

#include <csignal>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "hostlib/host_status.h"
#include "hostlib/interruptible_waiter.h"
#include "hostlib/module.h"
#include "tools/answer_diagnosis.h"
#include "tools/change_filter.h"
#include "tools/commands.h"
#include "tools/help_text.h"
#include "tools/lib_id_text.h"
#include "tools/options.h"
#include "tools/poll_schedule.h"
#include "tools/report.h"
#include "tools/value_view.h"

#ifndef DRAVIK_VERSION
#define DRAVIK_VERSION "unknown"
#endif
#ifndef DRAVIK_PLUGIN_RELDIR
#define DRAVIK_PLUGIN_RELDIR "lib/dravik"
#endif
#ifndef DRAVIK_BINDIR
#define DRAVIK_BINDIR "bin"
#endif
#ifndef DRAVIK_PREFIX
#define DRAVIK_PREFIX "/usr/local"
#endif

namespace dravik::cli {
namespace {

constexpr char kModuleName[] = "L-Dravik.so";

// The waits of the run, which Ctrl-C (or SIGTERM) interrupts: the exchange
// in progress ends at once, and so does the sleep before the next poll.
host::InterruptibleWaiter* g_waiter = nullptr;
volatile sig_atomic_t g_stop = 0;

void OnSignal(int /*signal*/) {
  if (g_waiter != nullptr) {
    g_waiter->Interrupt();
  }
  if (g_stop == 0) {
    static constexpr char kStopping[] = "stopping: the exchange in progress ends now...\n";
    // write(2) is safe in a handler; what it returns changes nothing here.
    const ssize_t written = write(STDERR_FILENO, kStopping, sizeof(kStopping) - 1);
    (void)written;
  }
  g_stop = 1;
}

// While a run polls, Ctrl-C and SIGTERM interrupt its waiter. A second
// Ctrl-C finds the same handler: the run is already ending within one wait,
// and it ends with its summary all the same. On every way out of the run
// the signals lose their handler before the waiter goes: their default
// action comes back, except after a stop was asked, when they are ignored
// until the program ends, so that a second Ctrl-C arriving after the
// summary cannot turn a clean end into a death by the signal.
class CaughtSignals {
 public:
  explicit CaughtSignals(host::InterruptibleWaiter* waiter) {
    g_waiter = waiter;
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
  }
  ~CaughtSignals() {
    struct sigaction action {};
    action.sa_handler = g_stop != 0 ? SIG_IGN : SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    g_waiter = nullptr;
  }
  CaughtSignals(const CaughtSignals&) = delete;
  CaughtSignals& operator=(const CaughtSignals&) = delete;
};

void Usage(FILE* out) {
  (void)std::fprintf(out,
                     "Usage: dravik COMMAND [OPTION...]\n\n"
                     "Talk to a device through the Dravik Logical Protocol module.\n\nCommands:\n");
  for (const Command& c : Commands()) {
    (void)std::fprintf(out, "  %-16s %-9s %s\n", c.name, c.alias != nullptr ? c.alias : "",
                       c.summary);
  }
  (void)std::fprintf(out,
                     "\n'dravik COMMAND --help' (or 'dravik help COMMAND') shows a command's "
                     "options and examples; 'dravik --version' the version.\n\n%s",
                     GeneralDescription().c_str());
}

// The module beside the executable (a build tree), else where an install
// beside this executable put it (so an installed tree may move), else under
// the configured prefix.
std::string ModulePath(const std::string& given) {
  if (!given.empty()) {
    return given;
  }
  std::vector<std::string> candidates;
  if (gchar* exe = g_file_read_link("/proc/self/exe", nullptr); exe != nullptr) {
    gchar* dir = g_path_get_dirname(exe);
    gchar* beside = g_build_filename(dir, kModuleName, nullptr);
    candidates.emplace_back(beside);
    // <prefix>/bin/dravik -> <prefix>/<plugin dir>/L-Dravik.so
    const std::string bindir = DRAVIK_BINDIR;
    const std::string dirname = dir;
    if (dirname.size() > bindir.size() &&
        dirname.compare(dirname.size() - bindir.size(), bindir.size(), bindir) == 0 &&
        dirname[dirname.size() - bindir.size() - 1] == '/') {
      const std::string prefix = dirname.substr(0, dirname.size() - bindir.size() - 1);
      candidates.push_back(prefix + "/" DRAVIK_PLUGIN_RELDIR "/" + kModuleName);
    }
    g_free(beside);
    g_free(dir);
    g_free(exe);
  }
  candidates.push_back(std::string(DRAVIK_PREFIX "/" DRAVIK_PLUGIN_RELDIR "/") + kModuleName);
  for (const std::string& path : candidates) {
    if (g_file_test(path.c_str(), G_FILE_TEST_EXISTS)) {
      return path;
    }
  }
  return candidates.back();
}

// The module's log lines go to the report (shown with -v) and are kept per
// poll, so that a status the module explains in its log is printed with its
// own words.
struct LogSink {
  Report* report = nullptr;
  std::string first_problem;  // the poll's first critical or warning line
  std::string last_debug;     // its last debug line but the closing flush's

  void Clear() {
    first_problem.clear();
    last_debug.clear();
  }
  [[nodiscard]] std::string Reason() const {
    return first_problem.empty() ? last_debug : first_problem;
  }
};

void OnLog(const gchar* /*domain*/, GLogLevelFlags level, const gchar* message, gpointer data) {
  auto* sink = static_cast<LogSink*>(data);
  const std::string text = message != nullptr ? message : "";
  sink->report->Log(level, text.c_str());
  if ((level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING)) != 0) {
    if (sink->first_problem.empty()) {
      sink->first_problem = text;
    }
  } else if (text.find("Flushing") == std::string::npos) {
    sink->last_debug = text;
  }
}

// The "protocol" that frames of this run use, for the trace.
long FrameProtocol(const host::ChannelConfig& config, FrameKind kind) {
  const host::Settings& settings =
      kind == FrameKind::kCommand ? config.params : config.protocol_settings;
  const auto it = settings.find("protocol");
  if (it == settings.end()) {
    return 0;
  }
  return std::strtol(it->second.c_str(), nullptr, kind == FrameKind::kCommand ? 10 : 0);
}

class Program {
 public:
  int Main(int argc, char** argv) {
    if (argc < 2) {
      Usage(stderr);
      return kExitUsage;
    }
    std::string name = argv[1];
    // "dravik help read-holding" is "dravik read-holding --help".
    std::vector<char*> help_args;
    std::string help_flag = "--help";
    if (name == "help" && argc >= 3) {
      help_args = {argv[0], argv[2], help_flag.data()};
      argc = 3;
      argv = help_args.data();
      name = argv[1];
    }
    if (name == "--help" || name == "-h" || name == "help") {
      Usage(stdout);
      return kExitOk;
    }
    if (name == "--version" || name == "-V") {
      (void)std::printf("dravik %s\n", DRAVIK_VERSION);
      return kExitOk;
    }
    command_ = FindCommand(name);
    if (command_ == nullptr) {
      (void)std::fprintf(stderr, "dravik: unknown command \"%s\" (see dravik --help)\n",
                         name.c_str());
      return kExitUsage;
    }
    std::string help_text;
    std::string error;
    const std::string title = std::string("dravik ") + command_->name;
    // The addressing and the unit head the help of every register command,
    // where nobody can miss them.
    std::string summary = command_->summary;
    if ((command_->options & kRegisterRange) != 0) {
      summary +=
          "\n\nAddresses: --start ADDR counts from 0 (the PDU address, as in the trace); -r REF "
          "counts from 1\nas mbpoll's -r does (-r 1 is address 0), or from 0 with -0.";
      summary += (command_->options & kInstrument) != 0
                     ? " -a is the instrument's RTU address."
                     : " The unit identifier is always\n247 (0xF7): the protocol fixes it.";
    }
    if (command_->poll != nullptr && std::string(command_->name) == "write-file") {
      summary +=
          "\n\nWarning: the records of one write are numbered --record, --record + 1, ...; on a "
          "standard\nMODBUS device a file is one run of registers, so several records of more "
          "than one register\noverlap (dravik-sim --file-model registers shows it). Write one "
          "record at a time there.";
    }
    const std::string description = CommandDescription(command_->name);
    const OptionsHelp help{command_->parameters, summary.c_str(), description.c_str()};
    if (!ParseOptions(argc - 1, argv + 1, command_->options, help, &options_, &help_text, &error)) {
      return Fail(kExitUsage, error + " (see " + title + " --help)");
    }
    if (options_.help) {
      (void)std::printf("%s", help_text.c_str());
      return kExitOk;
    }
    if (options_.version) {
      (void)std::printf("dravik %s\n", DRAVIK_VERSION);
      return kExitOk;
    }
    host::ChannelConfig config;
    std::string file_error;
    const bool uses_channel = (command_->options & kChannel) != 0;
    std::vector<SettingSource> sources;
    if (uses_channel &&
        !BuildChannel(options_, command_->options, &config, &error, &file_error, &sources)) {
      return file_error.empty() ? Fail(kExitUsage, error) : Fail(kExitSetup, file_error);
    }
    protocol_ = FrameProtocol(config, command_->kind);
    if (!PrepareSession(*command_, options_, protocol_, &session_, &error)) {
      return Fail(kExitUsage, error);
    }
    if (options_.json && options_.csv) {
      return Fail(kExitUsage, "--json and --csv: give one output format");
    }
    if (uses_channel && options_.verbose > 0) {
      ShowSettings(config, sources);
    }
    report_ = Make(command_->kind, protocol_);
    log_.report = report_.get();
    g_log_set_default_handler(OnLog, &log_);
    const int code = uses_channel ? Poll(config) : Identity();
    g_log_set_default_handler(g_log_default_handler, nullptr);
    return code;
  }

 private:
  [[nodiscard]] std::unique_ptr<Report> Make(FrameKind kind, long protocol) const {
    if (options_.json) {
      return MakeJsonReport(kind, protocol, options_.verbose);
    }
    return options_.csv ? MakeCsvReport(kind, protocol, options_.verbose)
                        : MakeTextReport(kind, protocol, options_.verbose);
  }

  // -v: what goes to the module, and where each setting came from.
  static void ShowSettings(const host::ChannelConfig& config,
                           const std::vector<SettingSource>& sources) {
    std::string line = "settings: " + config.transport.Describe();
    for (const SettingSource& s : sources) {
      line += "; ";
      line += s.key;
      line += s.value.empty() ? " (" : " " + s.value + " (";
      if (s.key == "protocol") {
        line += s.value == "5" ? "plain MODBUS/TCP framing, " : "CRC-16 framing, ";
      }
      line += s.from;
      line += ")";
    }
    (void)std::fprintf(stderr, "%s\n", line.c_str());
  }

  int Fail(int code, const std::string& message) {
    if (!report_) {
      report_ = Make(FrameKind::kCommand, 0);
    }
    report_->Error(command_ != nullptr ? std::string("dravik ") + command_->name : "dravik",
                   message, code);
    return code;
  }

  bool LoadModule() {
    std::string error;
    module_ = host::Module::Load(ModulePath(options_.module), &error);
    if (!module_) {
      Fail(kExitSetup, error);
      return false;
    }
    for (const char* entry : command_->entry_points) {
      if (!module_->Require(entry, &error)) {
        Fail(kExitSetup, error);
        return false;
      }
    }
    return true;
  }

  int Identity() {
    if (!LoadModule()) {
      return kExitSetup;
    }
    LibId* id = module_->api().GetLibID();
    report_->Identity(DescribeLibId(*id), *id);
    g_free(id);
    return kExitOk;
  }

  int Poll(const host::ChannelConfig& config) {
    long long polls = 0;
    long long interval = -1;
    std::string error;
    if (!ParseNumber(options_.polls, options_.Given(options_.polls, "polls").c_str(), 1, 1LL << 40,
                     0, &polls, &error) ||
        !ParseNumber(options_.interval, options_.Given(options_.interval, "interval").c_str(), 0,
                     86400000, -1, &interval, &error)) {
      return Fail(kExitUsage, error);
    }
    if (options_.once) {
      if (polls > 1) {
        return Fail(kExitUsage, "-1 and " + options_.GivenWith(options_.polls, "polls") +
                                    ": poll once or that many times");
      }
      polls = 1;
    }
    if (polls == 0) {
      polls = interval >= 0 ? -1 : 1;  // -1: until stopped
    }
    const bool looping = polls != 1;
    if (!LoadModule()) {
      return kExitSetup;
    }
    std::unique_ptr<host::Channel> channel = host::Channel::Create(config, &error);
    if (!channel) {
      return Fail(kExitSetup, error);
    }
    host::InterruptibleWaiter waiter;
    channel->transport()->set_waiter(&waiter);
    session_.api = &module_->api();
    session_.channel = channel.get();
    if (module_->api().GetLibID != nullptr) {
      g_free(module_->api().GetLibID());  // the next request carries transaction 0
    }
    const double start = static_cast<double>(g_get_monotonic_time()) / 1e6;
    // Every frame is kept for the poll's diagnosis; --trace also shows it.
    channel->set_trace_hook([this, start](const host::TraceEvent& e) {
      if (e.direction == host::TraceEvent::Direction::kSent) {
        exchanges_.push_back({e.bytes, {}});
      } else if (!exchanges_.empty()) {
        auto& received = exchanges_.back().received;
        received.insert(received.end(), e.bytes.begin(), e.bytes.end());
      }
      if (options_.trace) {
        report_->Trace(e, e.time - start);
      }
    });
    const CaughtSignals caught(&waiter);
    int exit_code = kExitOk;
    std::uint64_t errors = 0;
    if (command_->transit) {
      const std::int32_t status = module_->api().VRX5_TransitOpenSelf(channel->ctx());
      if (status != 0) {
        return Fail(ExitCodeFor(status), "transit open failed: " + host::StatusText(status));
      }
    }
    PollSchedule schedule(std::max<long long>(interval, 0) * 1000);
    for (long long i = 1; (polls < 0 || i <= polls) && g_stop == 0; ++i) {
      PollInfo info;
      info.index = static_cast<int>(i);
      info.wall = g_date_time_new_now_local();
      const std::int64_t began = g_get_monotonic_time();
      schedule.Started(began);
      exchanges_.clear();
      log_.Clear();
      PollResult result = command_->poll(session_);
      channel->EndCall(result.status);
      info.elapsed_ms = static_cast<double>(g_get_monotonic_time() - began) / 1000.0;
      // A failure after Ctrl-C is the interruption's, not the line's.
      result.interrupted = result.status != 0 && waiter.interrupted();
      Explain(&result);
      Show(&result);
      if (!options_.changes || changes_.Keep(&result)) {
        report_->Poll(command_->name, info, result);
      }
      g_date_time_unref(info.wall);
      if (result.status != 0) {
        ++errors;
      }
      if (result.status != 0 && !result.interrupted) {
        // A serial device that is missing or no tty is the setup's fault.
        exit_code = result.status == host::kConnectFailed && channel->setup_failed()
                        ? kExitSetup
                        : ExitCodeFor(result.status);
      }
      if (polls >= 0 && i == polls) {
        break;
      }
      waiter.SleepUntil(schedule.Next(g_get_monotonic_time()));
    }
    if (command_->transit) {
      module_->api().VRX5_TransitCloseSelf(channel->ctx());
      channel->EndExchange();
    }
    if (looping || waiter.interrupted()) {
      Summary summary;
      summary.transmitted = channel->stats().frames_sent;
      summary.received = channel->stats().answers;
      summary.errors = errors;
      summary.skipped = schedule.skipped();
      summary.channel = config.transport.Describe();
      report_->Finish(summary);
    }
    return exit_code;
  }

  // How the poll's values read (one rule for every output), and each hint
  // once in a run: a slow device's every failed poll needs no repetition.
  void Show(PollResult* result) {
    result->signed_view = session_.signed_view;
    ViewValues(&result->values);
    for (Record& record : result->records) {
      ViewValues(&record.values);
    }
    if (!result->hint.empty() && !hints_shown_.insert(result->hint).second) {
      result->hint.clear();
    }
  }

  // What the frames and the module's log add to a failed poll.
  void Explain(PollResult* result) const {
    if (result->status == 0) {
      return;
    }
    if (result->interrupted) {
      result->detail = "interrupted: Ctrl-C ended the exchange without its answer";
      return;
    }
    if (result->judged_here) {
      return;  // transit-modbus judged the instrument's answer itself
    }
    const Diagnosis d = Diagnose(exchanges_, command_->kind, protocol_, result->status);
    if (d.exception >= 0) {
      result->exception = d.exception;
      result->exception_name = d.exception_name;
    }
    result->hint = d.hint;
    if (!host::IsHostStatus(result->status)) {
      result->module_message = log_.Reason();
    }
  }

  const Command* command_ = nullptr;
  Options options_;
  Session session_;
  std::unique_ptr<Report> report_;
  std::unique_ptr<host::Module> module_;
  long protocol_ = 0;
  LogSink log_;
  ChangeFilter changes_;
  std::vector<Exchange> exchanges_;  // the poll under way
  std::set<std::string> hints_shown_;
};

}  // namespace

int ExitCodeFor(std::int32_t status) {
  if (status == 0) {
    return kExitOk;
  }
  return host::IsHostStatus(status) ? kExitTransport : kExitStatus;
}

int Run(int argc, char** argv) {
  Program program;
  return program.Main(argc, argv);
}

}  // namespace dravik::cli
