#include "fuzz/fuzz_session.h"

#include <glib.h>

#include <cstdlib>
#include <cstring>

#include "dravik.h"
#include "fuzz/fuzz_check.h"
#include "host/transaction_counter.h"
#include "tests/support/fake_clock.h"

namespace dravik::fuzz {
namespace {

int g_problems = 0;  // NOLINT: one fuzz input at a time

bool StartsWith(const char* text, const char* prefix) {
  return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// The module logs on the NULL domain, always led by its prefix or by the
// name of one of its I/O routines. A line on any other domain at WARNING or
// above is GLib or json-glib objecting to how the module called it.
void CheckLogLine(const gchar* domain, GLogLevelFlags level, const gchar* message,
                  gpointer /*unused*/) {
  const char* text = message != nullptr ? message : "";
  const bool problem =
      (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING)) != 0;
  if (std::getenv("DRAVIK_FUZZ_LOG") != nullptr) {
    std::fprintf(stderr, "[%s %d] %s\n", domain != nullptr ? domain : "-", level, text);
  }
  FUZZ_CHECK(domain == nullptr || !problem, "a library complained: [%s] %s", domain, text);
  FUZZ_CHECK(StartsWith(text, "L_Dravik") || StartsWith(text, "WYN6_"),
             "log line without the module's prefix: %s", text);
  if (problem) {
    ++g_problems;
  }
}

void CheckLibId() {
  LibId* id = GetLibID();
  FUZZ_CHECK(id != nullptr, "GetLibID returned null");
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(id);
  FUZZ_CHECK(id->record_size == 106 && bytes[4] == 0x02 && id->library_number == 114 &&
                 bytes[11] == 0x20 && id->date_stamp == 4122012 && id->word16 == 1 &&
                 id->word18 == 3 && std::strcmp(id->name, "Dravik Logical Protocol") == 0 &&
                 std::strcmp(id->short_name, "Dravik") == 0 && bytes[84] == 0,
             "GetLibID record differs");
  g_free(id);
  FUZZ_CHECK(PeekTransactionId() == 0, "GetLibID left the counter at %u", PeekTransactionId());
}

}  // namespace

Session::Session() {
  static const bool installed = [] {
    g_log_set_default_handler(&CheckLogLine, nullptr);
    return true;
  }();
  (void)installed;
  g_problems = 0;
  testing::FakeClock::Reset();
  testing::FakeClock::SetStepPerReading(kClockStepMicroseconds);
  CheckLibId();
}

Session::~Session() { UnloadLib(); }

int LoggedProblems() { return g_problems; }

}  // namespace dravik::fuzz
