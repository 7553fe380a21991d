// The transit settings of a channel: the talk parameters from the protocol
// object and the line settings (bit rate, line-control byte, timeouts) from
// the port object. Every value is a JSON string read in base 0.
#pragma once

#include <json-glib/json-glib.h>

#include <array>
#include <cstdint>
#include <optional>

#include "transit/talk_engine.h"

namespace dravik {

// Position in the table = the baud index sent to the device.
inline constexpr std::array<std::uint32_t, 12> kBaudTable{
    300, 600, 1200, 2400, 4800, 9600, 14400, 19200, 28800, 38400, 56000, 115200};

inline constexpr double kMinBeginTimeout = 0.001;
inline constexpr double kMinBytesTimeout = 0.01;

// Address 0, "protocol", one try for ordinary failures and "attempts" tries
// while the device is busy.
TalkParams ReadTransitTalkParams(JsonObject* protocol_settings);

// "bandwidth", read whether or not the member is there (absent reads 0).
std::uint32_t ReadBitRate(JsonObject* port_settings);

// The baud index of a table value; empty for any other bit rate.
std::optional<std::uint8_t> BaudIndex(std::uint32_t bit_rate);

// The setting a line-control byte could not be built from.
struct LineControl {
  std::uint8_t byte = 0;
  const char* wrong_key = nullptr;  // set when a present value is refused
};

// "dataBits", "stopBits" and "parity", checked in this order; absent ones
// take 8, 1 and 0.
LineControl ReadLineControl(JsonObject* port_settings);

struct Timeouts {
  double begin;
  double bytes;
};

// "recBeginTimeout" and "recBytesTimeout" in milliseconds (0 or less means
// absent), else 1000 and 64 bit times; then at least the minimums.
Timeouts ReadTimeouts(JsonObject* port_settings, std::uint32_t bit_rate);

}  // namespace dravik
