#include "sim/answer.h"

#include "frame/crc16.h"
#include "frame/mbap.h"

namespace dravik::sim {

void Answer::Begin(const Request& request) {
  buffer_.clear();
  framing_ = request.framing;
  finished_ = false;
  exception_.reset();
  reason_ = nullptr;
  // Written in place (resize, then the fields): GCC 12 misjudges an insert
  // of the header array into a cleared vector as an overflow.
  buffer_.resize(kMbapSize);
  PutU16(&buffer_[MbapOffsets::kTransaction], request.transaction_id);
  PutU16(&buffer_[MbapOffsets::kProtocol], 0);
  PutU16(&buffer_[MbapOffsets::kLength], 0);
  buffer_[MbapOffsets::kUnit] = request.unit_id;
  if (request.has_address) {
    buffer_.push_back(request.address);
  }
  function_offset_ = buffer_.size();
  buffer_.push_back(request.function);
}

std::uint8_t* Answer::Extend(std::size_t count) {
  const std::size_t at = buffer_.size();
  buffer_.resize(at + count);
  return buffer_.data() + at;
}

void Answer::SetException(std::uint8_t code, const char* reason) {
  reason_ = reason;
  buffer_.resize(function_offset_ + 1);
  buffer_[function_offset_] = static_cast<std::uint8_t>(buffer_[function_offset_] | 0x80);
  buffer_.push_back(code);
  exception_ = code;
}

void Answer::Finish(std::optional<std::uint16_t> transaction_override) {
  if (transaction_override.has_value()) {
    PutU16(&buffer_[MbapOffsets::kTransaction], *transaction_override);
  }
  const std::size_t crc_size = framing_ == Framing::kCrc ? 2 : 0;
  PutU16(&buffer_[MbapOffsets::kLength],
         static_cast<std::uint16_t>(buffer_.size() + crc_size - MbapOffsets::kUnit));
  if (framing_ == Framing::kCrc) {
    const std::uint16_t crc = Crc16(buffer_);
    buffer_.push_back(0);
    buffer_.push_back(0);
    PutCrc16(&buffer_[buffer_.size() - 2], crc);
  }
  finished_ = true;
}

void Answer::CorruptCrc() {
  if (framing_ != Framing::kCrc || !finished_) {
    return;
  }
  buffer_[buffer_.size() - 1] ^= 0xFF;
  buffer_[buffer_.size() - 2] ^= 0xFF;
}

std::span<const std::uint8_t> Answer::payload() const {
  const std::size_t end =
      finished_ && framing_ == Framing::kCrc ? buffer_.size() - 2 : buffer_.size();
  return std::span<const std::uint8_t>(buffer_).subspan(function_offset_ + 1,
                                                        end - function_offset_ - 1);
}

}  // namespace dravik::sim
