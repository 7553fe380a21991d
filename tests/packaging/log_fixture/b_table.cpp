// Formats kept in a table and logged by name.
struct Entry {
  const char* format;
  int level;
};
constexpr Entry kEntries[] = {{"%s%s: From a table", 8}, {"%s:%s: Also from a table", 16}};
constexpr const char* kNotAFormat = "ILLEGAL FUNCTION";

void LogEntry(const Entry& e) { g_log(nullptr, e.level, e.format, "L", ""); }
