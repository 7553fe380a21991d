// Fixture for the log message extractor: the shapes of call it must read,
// and the ones it must leave alone.
#include "host/log.h"
#define DRAVIK_LOG(level, ...) g_log(nullptr, (level), __VA_ARGS__)
#define LOG_FROM_MACRO() DRAVIK_LOG(G_LOG_LEVEL_CRITICAL, "%s: From a macro body", kLogPrefix)

void Calls(const char* caller, int got) {
  DRAVIK_LOG(G_LOG_LEVEL_CRITICAL, "%s: Plain", kLogPrefix);
  DRAVIK_LOG(G_LOG_LEVEL_DEBUG,
             "%s:%s: Joined "
             "across lines (%d)",
             caller, "Step", got);
  g_log(nullptr, G_LOG_LEVEL_WARNING, "%s: With \"quotes\", (parens) and, commas", caller);
  // DRAVIK_LOG(G_LOG_LEVEL_CRITICAL, "%s: Commented out");
  /* g_log(nullptr, G_LOG_LEVEL_CRITICAL, "%s: Also commented out"); */
  g_log_set_default_handler(nullptr, nullptr);
  DRAVIK_LOG(LevelOf(got), "No prefix: level by name");
  DRAVIK_LOG(G_LOG_LEVEL_CRITICAL, "%s: Plain", kLogPrefix);  // a repeat
  Use("%s: shaped like a format, so collected");
}
