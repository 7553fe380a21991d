#include "sim/faults.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <limits>

#include "sim/function_codes.h"
#include "sim/log.h"

namespace dravik::sim {
namespace {

struct KindName {
  const char* name;
  FaultKind kind;
  bool needs_value;
  bool takes_value;
};

constexpr KindName kKinds[] = {
    {"exception", FaultKind::kException, true, true},
    {"silence", FaultKind::kSilence, false, false},
    {"drop", FaultKind::kDrop, false, false},
    {"delay", FaultKind::kDelay, true, true},
    {"split", FaultKind::kSplit, false, true},
    {"bad-crc", FaultKind::kBadCrc, false, false},
    {"bad-tid", FaultKind::kBadTid, false, false},
    {"truncate", FaultKind::kTruncate, true, true},
    {"ignore-write", FaultKind::kIgnoreWrite, false, false},
};

const KindName& NameOf(FaultKind kind) {
  for (const KindName& entry : kKinds) {
    if (entry.kind == kind) {
      return entry;
    }
  }
  return kKinds[0];
}

// Unsigned number in base 0 (0x.. hexadecimal), the whole text.
std::optional<std::uint64_t> Number(std::string_view text) {
  if (text.empty() || text[0] == '-' || text[0] == '+') {
    return std::nullopt;
  }
  const std::string copy(text);
  char* end = nullptr;
  errno = 0;
  const unsigned long long value = std::strtoull(copy.c_str(), &end, 0);
  if (errno != 0 || end == copy.c_str() || *end != '\0') {
    return std::nullopt;
  }
  return value;
}

bool Fail(std::string* error, const std::string& text) {
  if (error != nullptr) {
    *error = text;
  }
  return false;
}

bool ParseKind(std::string_view token, FaultRule* rule, std::string* error) {
  const std::size_t colon = token.find(':');
  const std::string_view name = token.substr(0, colon);
  const std::optional<std::string_view> value =
      colon == std::string_view::npos ? std::nullopt
                                      : std::optional<std::string_view>(token.substr(colon + 1));
  if (name == "busy") {
    if (value.has_value()) {
      return Fail(error, "busy takes no value (use count=N)");
    }
    rule->kind = FaultKind::kException;
    rule->value = kDeviceBusy;
    return true;
  }
  for (const KindName& entry : kKinds) {
    if (name != entry.name) {
      continue;
    }
    rule->kind = entry.kind;
    if (!value.has_value()) {
      return entry.needs_value
                 ? Fail(error, std::string(name) + " needs a value, as " + std::string(name) + ":N")
                 : true;
    }
    if (!entry.takes_value) {
      return Fail(error, std::string(name) + " takes no value");
    }
    const auto number = Number(*value);
    const std::uint64_t limit = entry.kind == FaultKind::kException  ? 255
                                : entry.kind == FaultKind::kTruncate ? 65535
                                                                     : 600000;
    if (!number.has_value() || *number > limit) {
      return Fail(error, "bad value '" + std::string(*value) + "' for " + std::string(name) +
                             " (0 to " + std::to_string(limit) + ")");
    }
    rule->value = static_cast<int>(*number);
    return true;
  }
  return Fail(error, "unknown fault '" + std::string(name) +
                         "' (exception, busy, silence, drop, delay, split, bad-crc, bad-tid, "
                         "truncate, ignore-write)");
}

bool ParseOption(std::string_view token, FaultRule* rule, std::string* error) {
  const std::size_t equals = token.find('=');
  if (equals == std::string_view::npos) {
    return Fail(error, "expected KEY=VALUE, got '" + std::string(token) + "'");
  }
  const std::string_view key = token.substr(0, equals);
  const auto number = Number(token.substr(equals + 1));
  if (!number.has_value()) {
    return Fail(error, "bad number in '" + std::string(token) + "'");
  }
  if (key == "fn" || key == "function") {
    if (*number > 255) {
      return Fail(error, "function code above 255 in '" + std::string(token) + "'");
    }
    rule->function = static_cast<std::uint8_t>(*number);
  } else if (key == "after") {
    rule->after = *number;
  } else if (key == "count") {
    rule->count = *number;
  } else {
    return Fail(error, "unknown option '" + std::string(key) + "' (fn, after, count)");
  }
  return true;
}

}  // namespace

bool IsWriteFunction(std::uint8_t function) {
  return function == kWriteSingle || function == kWriteMultiple || function == kWriteFileRecord ||
         function == kFunction100;
}

bool ReplacesAnswer(FaultKind kind) {
  return kind == FaultKind::kException || kind == FaultKind::kSilence || kind == FaultKind::kDrop;
}

std::optional<FaultRule> ParseFaultRule(std::string_view rule_text, std::string* error) {
  FaultRule rule;
  std::size_t start = 0;
  bool first = true;
  while (start <= rule_text.size()) {
    const std::size_t comma = rule_text.find(',', start);
    const std::string_view token = rule_text.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (token.empty()) {
      Fail(error, "empty field in fault '" + std::string(rule_text) + "'");
      return std::nullopt;
    }
    if (!(first ? ParseKind(token, &rule, error) : ParseOption(token, &rule, error))) {
      return std::nullopt;
    }
    first = false;
    if (comma == std::string_view::npos) {
      break;
    }
    start = comma + 1;
  }
  return rule;
}

std::string FormatFaultRule(const FaultRule& rule) {
  std::string text;
  if (rule.kind == FaultKind::kException && rule.value == kDeviceBusy) {
    text = "busy";
  } else {
    text = NameOf(rule.kind).name;
    if (rule.kind == FaultKind::kException || rule.kind == FaultKind::kDelay ||
        rule.kind == FaultKind::kTruncate || (rule.kind == FaultKind::kSplit && rule.value != 0)) {
      text += ':' + std::to_string(rule.value);
    }
  }
  if (rule.function.has_value()) {
    text += ",fn=" + std::to_string(*rule.function);
  }
  if (rule.after != 0) {
    text += ",after=" + std::to_string(rule.after);
  }
  if (rule.count.has_value()) {
    text += ",count=" + std::to_string(*rule.count);
  }
  return text;
}

FaultPlan::FaultPlan(const std::vector<FaultRule>& rules) {
  for (const FaultRule& rule : rules) {
    rules_.push_back(RuleState{rule, 0, 0});
  }
  empty_ = rules_.empty();
}

void FaultPlan::Add(const FaultRule& rule) {
  const std::lock_guard<std::mutex> lock(mutex_);
  rules_.push_back(RuleState{rule, 0, 0});
  empty_ = false;
}

void FaultPlan::Clear() {
  const std::lock_guard<std::mutex> lock(mutex_);
  rules_.clear();
  empty_ = true;
}

FaultDecision FaultPlan::Decide(std::uint8_t function, Framing framing) {
  FaultDecision decision;
  if (empty()) {
    return decision;
  }
  const std::lock_guard<std::mutex> lock(mutex_);
  // Every rule whose filter matches counts the request; which of them may
  // act on it is settled before any does.
  for (RuleState& state : rules_) {
    const FaultRule& rule = state.rule;
    state.eligible = false;
    if ((rule.function.has_value() && *rule.function != function) ||
        (rule.kind == FaultKind::kBadCrc && framing != Framing::kCrc) ||
        (rule.kind == FaultKind::kIgnoreWrite && !IsWriteFunction(function))) {
      continue;
    }
    ++state.seen;
    state.eligible =
        state.seen > rule.after && (!rule.count.has_value() || state.applied < *rule.count);
  }
  // The first replacing rule decides whether there is an answer at all;
  // shaping rules are spent only on answers that go out.
  bool answered = true;
  for (RuleState& state : rules_) {
    if (!state.eligible || !ReplacesAnswer(state.rule.kind)) {
      continue;
    }
    Apply(state, &decision);
    answered = !decision.silence && !decision.drop;
    break;
  }
  if (!answered) {
    return decision;
  }
  for (RuleState& state : rules_) {
    if (state.eligible && !ReplacesAnswer(state.rule.kind)) {
      Apply(state, &decision);
    }
  }
  return decision;
}

void FaultPlan::Apply(RuleState& state, FaultDecision* decision) {
  const FaultRule& rule = state.rule;
  ++state.applied;
  switch (rule.kind) {
    case FaultKind::kException:
      decision->exception = static_cast<std::uint8_t>(rule.value);
      break;
    case FaultKind::kSilence:
      decision->silence = true;
      break;
    case FaultKind::kDrop:
      decision->drop = true;
      break;
    case FaultKind::kDelay:
      decision->delay_ms += rule.value;
      break;
    case FaultKind::kSplit:
      decision->split = true;
      decision->split_gap_ms = std::max(decision->split_gap_ms, rule.value);
      break;
    case FaultKind::kBadCrc:
      decision->bad_crc = true;
      break;
    case FaultKind::kBadTid:
      decision->bad_tid = true;
      break;
    case FaultKind::kIgnoreWrite:
      decision->ignore_write = true;
      break;
    case FaultKind::kTruncate:
      decision->truncate = std::min<std::size_t>(
          decision->truncate.value_or(std::numeric_limits<std::size_t>::max()),
          static_cast<std::size_t>(rule.value));
      break;
  }
  Log(LogLevel::kDebug, "fault %s applied (%llu so far)", FormatFaultRule(rule).c_str(),
      static_cast<unsigned long long>(state.applied));
}

std::vector<FaultPlan::RuleState> FaultPlan::Snapshot() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return rules_;
}

}  // namespace dravik::sim
