#include "frame/exceptions.h"

#include <array>

#include "dravik.h"

namespace dravik {
namespace {

constexpr GLogLevelFlags kCritical = G_LOG_LEVEL_CRITICAL;
constexpr GLogLevelFlags kWarning = G_LOG_LEVEL_WARNING;

constexpr ExceptionInfo kUnknown{"%s%s: Unknown status", kCritical, DRAVIK_E_EXCEPTION,
                                 "Unknown exception", kCritical};

// Indexed by exception code; 0 and 12..255 fall back to kUnknown.
constexpr std::array<ExceptionInfo, 12> kTable{{
    kUnknown,
    {"%s%s: Illegal function", kCritical, DRAVIK_E_EXCEPTION, "ILLEGAL FUNCTION", kCritical},
    {"%s%s: Illegal data address", kCritical, DRAVIK_E_EXCEPTION, "ILLEGAL DATA ADDRESS",
     kCritical},
    {"%s%s: Illegal data value", kCritical, DRAVIK_E_EXCEPTION, "ILLEGAL DATA VALUE", kCritical},
    {"%s%s: Slave device failure", kCritical, DRAVIK_E_EXCEPTION, "SLAVE DEVICE FAILURE", kWarning},
    {"%s%s: Acknowledge", kCritical, DRAVIK_E_EXCEPTION, "ACKNOWLEDGE", kCritical},
    {"%s%s: Slave device Busy", kWarning, DRAVIK_E_BUSY, "SLAVE DEVICE BUSY", kWarning},
    kUnknown,
    {"%s%s: Memory parity error", kCritical, DRAVIK_E_EXCEPTION, "MEMORY PARITY ERROR", kCritical},
    kUnknown,
    {"%s%s: Unknown status", kCritical, DRAVIK_E_EXCEPTION, "GATEWAY PATH UNAVAILABLE", kCritical},
    {"%s%s: Unknown status", kCritical, DRAVIK_E_EXCEPTION,
     "GATEWAY TARGET DEVICE FAILED TO RESPOND", kCritical},
}};

}  // namespace

const ExceptionInfo& LookupException(std::uint8_t code) {
  return code < kTable.size() ? kTable[code] : kUnknown;
}

}  // namespace dravik
