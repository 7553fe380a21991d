// Fault injection: rules that change how the device answers.
//
// Rule syntax (flag --fault, or a string in the configuration's "faults"):
//   KIND[:VALUE][,fn=F][,after=M][,count=N]
// KIND is one of
//   exception:CODE  answer MODBUS exception CODE (0..255) instead
//   busy            answer exception 6 (device busy) instead
//   silence         send no answer
//   drop            close the connection instead of answering
//   delay:MS        wait MS milliseconds before answering
//   split[:MS]      send the answer one byte per write, MS ms apart
//   bad-crc         invert both CRC bytes (CRC-framed requests only)
//   bad-tid         answer with transaction identifier + 1
//   truncate:N      send only the first N bytes of the answer
//   ignore-write    answer a write (functions 6, 16, 21, 100) as if carried
//                   out and change nothing: a write that does not take
//                   (reads pass it by, uncounted)
// fn=F limits the rule to function F (decimal or 0x..); after=M lets the
// first M matching requests pass; count=N applies it N times, then the rule
// is spent (no count: always). Counts are shared by all connections.
// exception, busy, silence and drop replace the answer: the request is not
// carried out, and only the first such rule that may act does. The others
// shape the answer, combine, and are spent only on answers that go out.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/request.h"

namespace dravik::sim {

enum class FaultKind : std::uint8_t {
  kException,
  kSilence,
  kDrop,
  kDelay,
  kSplit,
  kBadCrc,
  kBadTid,
  kTruncate,
  kIgnoreWrite,
};

struct FaultRule {
  FaultKind kind = FaultKind::kException;
  int value = 0;  // exception code, or milliseconds for delay and split
  std::optional<std::uint8_t> function;
  std::uint64_t after = 0;
  std::optional<std::uint64_t> count;  // nullopt: no limit
};

std::optional<FaultRule> ParseFaultRule(std::string_view rule_text, std::string* error);
// The rule in the syntax above, e.g. "exception:2,fn=3,count=1".
std::string FormatFaultRule(const FaultRule& rule);
// Whether the kind replaces the answer rather than shaping it.
bool ReplacesAnswer(FaultKind kind);

struct FaultDecision {
  std::optional<std::uint8_t> exception;
  bool silence = false;
  bool drop = false;
  int delay_ms = 0;
  bool split = false;
  int split_gap_ms = 0;
  bool bad_crc = false;
  bool bad_tid = false;
  std::optional<std::size_t> truncate;  // bytes of the answer that go out
  bool ignore_write = false;            // answer the write, change nothing
};

// Functions that change the device: what ignore-write acts on.
bool IsWriteFunction(std::uint8_t function);

class FaultPlan {
 public:
  struct RuleState {
    FaultRule rule;
    std::uint64_t seen = 0;     // matching requests so far
    std::uint64_t applied = 0;  // answers it changed
    bool eligible = false;      // may act on the request being decided
  };

  FaultPlan() = default;
  explicit FaultPlan(const std::vector<FaultRule>& rules);

  bool empty() const { return empty_.load(std::memory_order_acquire); }
  // Rules added or removed while requests are served (the control channel).
  void Add(const FaultRule& rule);
  void Clear();
  // Counts the request against every rule that matches it and returns what
  // the rules that apply do to its answer.
  FaultDecision Decide(std::uint8_t function, Framing framing);
  std::vector<RuleState> Snapshot() const;

 private:
  static void Apply(RuleState& state, FaultDecision* decision);

  mutable std::mutex mutex_;
  std::vector<RuleState> rules_;
  std::atomic<bool> empty_{true};
};

}  // namespace dravik::sim
