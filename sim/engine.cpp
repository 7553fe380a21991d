#include "sim/engine.h"

#include <chrono>
#include <optional>

#include "sim/describe.h"
#include "sim/function_codes.h"
#include "sim/handlers.h"
#include "sim/log.h"
#include "sim/state_file.h"
#include "wire/names.h"

namespace dravik::sim {

double MonotonicNow() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

Engine::Engine(Device& device, FaultPlan& faults, std::string state_path)
    : device_(device), faults_(faults), state_path_(std::move(state_path)) {}

Outcome Engine::Handle(const Request& request, Answer& answer, const char* peer) {
  Outcome outcome;
  device_.CountRequest(request.function);
  if (Verbose()) {
    Log(LogLevel::kDebug, "%s < tid %u %s unit 0x%02X: %s | %s", peer, request.transaction_id,
        FramingName(request.framing), request.unit_id, DescribeRequest(request).c_str(),
        HexString(request.frame).c_str());
  }
  if (!device_.AnswersUnit(request.unit_id)) {
    Log(LogLevel::kDebug, "%s: unit 0x%02X is not this device's: no answer", peer, request.unit_id);
    outcome.action = Outcome::Action::kSilence;
    return outcome;
  }
  const FaultDecision fault = faults_.Decide(request.function, request.framing);
  if (fault.drop) {
    Log(LogLevel::kDebug, "%s: fault: closing the connection instead of answering", peer);
    outcome.action = Outcome::Action::kDrop;
    return outcome;
  }
  if (fault.silence) {
    Log(LogLevel::kDebug, "%s: fault: no answer", peer);
    outcome.action = Outcome::Action::kSilence;
    return outcome;
  }
  answer.Begin(request);
  if (fault.exception.has_value()) {
    answer.SetException(*fault.exception);
  } else {
    const std::lock_guard<std::mutex> lock(device_.mutex());
    // ignore-write: the write is answered as carried out, and then undone.
    std::optional<RegisterMap> holding;
    std::optional<FileStore> files;
    if (fault.ignore_write) {
      holding = device_.holding();
      files = device_.files();
    }
    bool changed = Dispatch(request, device_, answer, MonotonicNow());
    if (fault.ignore_write) {
      device_.holding() = *holding;
      device_.files() = *files;
      changed = false;
      Log(LogLevel::kInfo, "%s: fault: function 0x%02X answered, its write not carried out", peer,
          request.function);
    }
    if (changed && !state_path_.empty()) {
      // Before the answer goes out, so whoever got the answer sees the file.
      WriteStateLocked();
    }
  }
  if (answer.is_exception() && !fault.exception.has_value()) {
    const bool routine =
        request.function == kTransitPoll && answer.exception_code() == kDeviceFailure;
    Log(routine ? LogLevel::kDebug : LogLevel::kInfo,
        "%s: function 0x%02X answered exception %u (%s): %s", peer, request.function,
        answer.exception_code(), wire::ExceptionName(answer.exception_code()),
        answer.exception_reason() != nullptr ? answer.exception_reason() : "refused");
  }
  answer.Finish(fault.bad_tid ? std::optional<std::uint16_t>(
                                    static_cast<std::uint16_t>(request.transaction_id + 1))
                              : std::nullopt);
  if (fault.bad_crc) {
    answer.CorruptCrc();
  }
  outcome.delay_ms = fault.delay_ms;
  outcome.split = fault.split;
  outcome.split_gap_ms = fault.split_gap_ms;
  outcome.truncate = fault.truncate;
  if (Verbose()) {
    Log(LogLevel::kDebug, "%s > %s%s%s%s%s | %s", peer, DescribeAnswer(request, answer).c_str(),
        fault.bad_tid ? " [fault: wrong transaction id]" : "",
        fault.bad_crc ? " [fault: wrong CRC]" : "",
        fault.split ? " [fault: one byte per write]" : "",
        fault.truncate ? " [fault: truncated]" : "", HexString(answer.bytes()).c_str());
  }
  return outcome;
}

void Engine::WriteState() {
  if (state_path_.empty()) {
    return;
  }
  const std::lock_guard<std::mutex> lock(device_.mutex());
  WriteStateLocked();
}

void Engine::WriteStateLocked() {
  std::string error;
  if (!WriteStateFile(device_, faults_, state_path_, &error)) {
    Log(LogLevel::kWarning, "state file %s: %s", state_path_.c_str(), error.c_str());
  }
}

}  // namespace dravik::sim
