// The talk engine: one framed request/answer exchange with the device for
// the transit entry points, with the answer checked field by field as it
// arrives and the exchange repeated under two counters, one for ordinary
// failures and one for a busy device (exception 6).
#pragma once

#include <cstdint>

#include "dravik.h"

namespace dravik {

struct TalkParams {
  std::int32_t address;        // unit identifier (and device address); low byte sent
  std::int32_t protocol;       // 5: plain MBAP frame; other: device address and CRC-16
  std::int32_t attempts;       // tries for ordinary failures
  std::int32_t busy_attempts;  // tries while the device answers exception 6
};

struct TalkResult {
  std::int32_t status;          // 0, a module status or a host code
  std::int32_t exception_code;  // -1: no function code read; 0: normal answer; else the code
};

// The longest request frame; it is assembled in a buffer of this size.
inline constexpr std::int32_t kMaxRequestFrame = 256;

inline constexpr std::uint8_t kTransitPoll = 0x41;
inline constexpr std::uint8_t kTransitWriteWithSetup = 0x42;
inline constexpr std::uint8_t kTransitWrite = 0x43;

// Vector mode (`into_vector`): the answer's data fills the answer segments
// by their lengths. Buffer mode: the body, sized by the answer's header,
// goes into `answer_buffer` (at most `buffer_capacity` bytes) and its length
// to *body_length_out. Allocates nothing.
TalkResult TalkBase(DeviceContext* ctx, const TalkParams* talk_params, std::uint8_t function_code,
                    const Segment* request_segments, std::int32_t request_count, bool into_vector,
                    const Segment* answer_segments, std::int32_t answer_count,
                    std::uint8_t* answer_buffer, std::int32_t buffer_capacity,
                    std::int32_t* body_length_out);

TalkResult TalkVector(DeviceContext* ctx, const TalkParams* talk_params, std::uint8_t function_code,
                      const Segment* request_segments, std::int32_t request_count,
                      const Segment* answer_segments, std::int32_t answer_count);

TalkResult TalkBuffer(DeviceContext* ctx, const TalkParams* talk_params, std::uint8_t function_code,
                      const Segment* request_segments, std::int32_t request_count,
                      std::uint8_t* answer_buffer, std::int32_t buffer_capacity,
                      std::int32_t* body_length_out);

// Receives exactly n bytes into `destination` and, when that worked and `crc`
// is given, folds them into the running CRC in order.
std::int32_t ReceiveWithCrc(DeviceContext* ctx, std::uint8_t* destination, std::int32_t n,
                            std::uint16_t* crc);

// Reports the first mismatch of an attempt only: when *status is still 0 and
// the values differ, logs "Wrong <field>" and stores `code` in *status.
void CheckField(const char* field, std::int32_t want, std::int32_t read, const char* step,
                std::int32_t* status, std::int32_t code);

}  // namespace dravik
