// Logging conventions shared by every subsystem: the GLib log with a NULL
// domain and the module's prefix as the first field of every message.
#pragma once

#include <glib.h>

namespace dravik {

inline constexpr const char* kLogPrefix = "L_Dravik";

}  // namespace dravik

// g_log with the NULL domain; a macro so that the compiler checks each
// literal format against its arguments.
#define DRAVIK_LOG(level, ...) g_log(nullptr, (level), __VA_ARGS__)
