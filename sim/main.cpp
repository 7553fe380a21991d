// dravik-sim: a simulated device for the L-Dravik module and for MODBUS/TCP
// clients. See docs/simulator.md.
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <memory>
#include <vector>

#include "sim/arrivals.h"
#include "sim/control.h"
#include "sim/device.h"
#include "sim/engine.h"
#include "sim/faults.h"
#include "sim/log.h"
#include "sim/options.h"
#include "sim/serial_end.h"
#include "sim/tcp_server.h"

using dravik::sim::Device;
using dravik::sim::Engine;
using dravik::sim::FaultPlan;
using dravik::sim::Log;
using dravik::sim::LogLevel;
using dravik::sim::ParseResult;
using dravik::sim::SerialEnd;
using dravik::sim::SimOptions;
using dravik::sim::TcpServer;

namespace {

// The startup lines scripts wait for: one line each, flushed at once.
void Announce(const char* what, const std::string& where) {
  std::printf("%s %s\n", what, where.c_str());
  (void)std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (std::signal(SIGPIPE, SIG_IGN) == SIG_ERR) {
    std::perror("dravik-sim: SIGPIPE");
    return 1;
  }
  // Every thread inherits the mask; the main thread takes the signals with
  // sigwait, so no handler runs in the middle of a request.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  SimOptions options;
  std::string error;
  switch (dravik::sim::ParseOptions(argc, argv, &options, &error)) {
    case ParseResult::kExit:
      return 0;
    case ParseResult::kError:
      (void)std::fprintf(stderr, "dravik-sim: %s (see --help)\n", error.c_str());
      return 2;
    case ParseResult::kInputError:
      std::fprintf(stderr, "dravik-sim: %s\n", error.c_str());
      return 3;
    case ParseResult::kRun:
      break;
  }
  dravik::sim::SetVerbose(options.verbose);
  // Each connection takes a descriptor: allow as many as the hard limit does.
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }

  Device device(options.device);
  FaultPlan faults(options.device.faults);
  Engine engine(device, faults, options.state_path);

  std::unique_ptr<dravik::sim::ArrivalLog> arrivals;
  if (!options.arrivals_path.empty()) {
    arrivals =
        std::make_unique<dravik::sim::ArrivalLog>(options.arrivals_path, options.arrivals_gap_ms);
    if (!arrivals->Open(&error)) {
      Log(LogLevel::kError, "%s", error.c_str());
      return 1;
    }
  }
  std::vector<std::unique_ptr<TcpServer>> servers;
  for (const auto& address : options.listen) {
    auto server = std::make_unique<TcpServer>(engine, options.connections, arrivals.get());
    if (!server->Listen(address, &error)) {
      Log(LogLevel::kError, "cannot listen: %s", error.c_str());
      return 1;
    }
    servers.push_back(std::move(server));
  }
  std::unique_ptr<SerialEnd> pty;
  std::string pty_path;
  if (options.pty) {
    pty = std::make_unique<SerialEnd>(engine);
    if (!pty->OpenPty(&pty_path, &error)) {
      Log(LogLevel::kError, "%s", error.c_str());
      return 1;
    }
  }
  std::unique_ptr<SerialEnd> serial;
  if (!options.serial_path.empty()) {
    serial = std::make_unique<SerialEnd>(engine);
    if (!serial->OpenTty(options.serial_path, options.serial_baud, &error)) {
      Log(LogLevel::kError, "%s", error.c_str());
      return 1;
    }
  }
  for (const FaultPlan::RuleState& state : faults.Snapshot()) {
    Log(LogLevel::kInfo, "fault rule: %s", dravik::sim::FormatFaultRule(state.rule).c_str());
  }
  engine.WriteState();

  // Every listening socket already queues connections; each has a thread
  // of its own that accepts them.
  for (const auto& server : servers) {
    server->Start();
  }
  for (const auto& server : servers) {
    Announce("listening on", server->bound());
  }
  if (pty) {
    pty->Start();
    Announce("pty", pty_path);
  }
  if (serial) {
    serial->Start();
    Announce("serial", options.serial_path);
  }
  // After the startup lines: its replies share standard output.
  if (options.control) {
    dravik::sim::StartControl(engine);
  }

  for (;;) {
    int signal = 0;
    if (sigwait(&signals, &signal) != 0) {
      continue;
    }
    if (signal == SIGUSR1) {
      engine.WriteState();
      continue;
    }
    Log(LogLevel::kDebug, "signal %d: stopping", signal);
    break;
  }
  engine.WriteState();
  if (arrivals) {
    arrivals->WriteOpen();
  }
  (void)std::fflush(stdout);
  // Connection threads may be inside a request: leave without running
  // destructors under them.
  _exit(0);
}
