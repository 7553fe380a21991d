#include "sim/rtu_instrument.h"

#include <optional>

#include "sim/log.h"
#include "wire/codes.h"
#include "wire/crc16.h"
#include "wire/mbap.h"

namespace dravik::sim {
namespace {

constexpr std::size_t kCrc = wire::kCrcSize;
// MODBUS limits of one request.
constexpr std::uint16_t kMaxRead = 125;
constexpr std::uint16_t kMaxWrite = 123;
// The longest RTU frame (the MODBUS serial line limit).
constexpr std::size_t kMaxFrame = 256;

std::vector<std::uint8_t> Exception(std::uint8_t function, std::uint8_t code) {
  return {static_cast<std::uint8_t>(function | wire::kExceptionFlag), code};
}

}  // namespace

void RtuInstrument::Configure(const InstrumentConfig& config) {
  address_ = config.address;
  holding_.Configure(config.holding);
  input_.Configure(config.input);
  faults_.Clear();
  for (const FaultRule& rule : config.faults) {
    faults_.Add(rule);
  }
  pending_.clear();
  requests_ = answers_ = bad_crc_ = 0;
}

std::size_t RtuInstrument::RequestLength() const {
  if (pending_.size() < 2) {
    return 0;
  }
  switch (pending_[1]) {
    case wire::kReadHolding:
    case wire::kReadInput:
    case wire::kWriteSingle:
      return 6 + kCrc;
    case wire::kWriteMultiple:
      return pending_.size() < 7 ? 0 : 7 + std::size_t{pending_[6]} + kCrc;
    default:
      // An unknown function: the frame is what came, as a real instrument
      // knows it by the silence after it.
      return pending_.size();
  }
}

void RtuInstrument::Feed(std::span<const std::uint8_t> bytes, const Emit& emit) {
  pending_.insert(pending_.end(), bytes.begin(), bytes.end());
  while (!pending_.empty()) {
    const std::size_t length = RequestLength();
    if (length == 0 || pending_.size() < length) {
      if (pending_.size() > kMaxFrame) {
        pending_.clear();  // garbage that never made a request
      }
      return;
    }
    const std::vector<std::uint8_t> request(pending_.begin(),
                                            pending_.begin() + static_cast<std::ptrdiff_t>(length));
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(length));
    Answer(request, emit);
  }
}

std::vector<std::uint8_t> RtuInstrument::Carry(std::span<const std::uint8_t> request) {
  const std::uint8_t function = request[1];
  const auto field = [&](std::size_t at) { return wire::GetU16(&request[at]); };
  switch (function) {
    case wire::kReadHolding:
    case wire::kReadInput: {
      const std::uint16_t start = field(2);
      const std::uint16_t count = field(4);
      if (count == 0 || count > kMaxRead) {
        return Exception(function, wire::kIllegalDataValue);
      }
      const RegisterMap& map = function == wire::kReadHolding ? holding_ : input_;
      if (!map.InRange(start, count)) {
        return Exception(function, wire::kIllegalDataAddress);
      }
      std::vector<std::uint8_t> pdu(2 + std::size_t{2} * count);
      pdu[0] = function;
      pdu[1] = static_cast<std::uint8_t>(2 * count);
      map.ReadBytes(start, count, &pdu[2]);
      return pdu;
    }
    case wire::kWriteSingle: {
      const std::uint16_t address = field(2);
      if (!holding_.InRange(address, 1)) {
        return Exception(function, wire::kIllegalDataAddress);
      }
      holding_.Set(address, field(4));
      return {request.begin() + 1, request.begin() + 6};  // the echo
    }
    case wire::kWriteMultiple: {
      const std::uint16_t start = field(2);
      const std::uint16_t count = field(4);
      if (count == 0 || count > kMaxWrite || request[6] != 2 * count) {
        return Exception(function, wire::kIllegalDataValue);
      }
      if (!holding_.InRange(start, count)) {
        return Exception(function, wire::kIllegalDataAddress);
      }
      for (std::uint16_t i = 0; i < count; ++i) {
        holding_.Set(start + i, field(7 + std::size_t{2} * i));
      }
      return {request.begin() + 1, request.begin() + 6};  // function, start, count
    }
    default:
      return Exception(function, wire::kIllegalFunction);
  }
}

void RtuInstrument::Answer(std::span<const std::uint8_t> request, const Emit& emit) {
  ++requests_;
  if (request.size() < 4 || wire::Crc16(request) != 0) {
    ++bad_crc_;
    Log(LogLevel::kInfo, "instrument: a request with a bad CRC-16, not answered");
    return;
  }
  if (request[0] != address_) {
    return;  // another instrument's request
  }
  const FaultDecision fault = faults_.Decide(request[1], Framing::kCrc);
  if (fault.silence || fault.drop) {
    return;
  }
  std::vector<std::uint8_t> frame = {address_};
  if (fault.exception.has_value()) {
    const auto pdu = Exception(request[1], *fault.exception);
    frame.insert(frame.end(), pdu.begin(), pdu.end());
  } else {
    std::optional<RegisterMap> before;  // ignore-write: answered, then undone
    if (fault.ignore_write) {
      before = holding_;
    }
    const auto pdu = Carry(request);
    if (before) {
      holding_ = *before;
    }
    frame.insert(frame.end(), pdu.begin(), pdu.end());
  }
  frame.resize(frame.size() + kCrc);
  std::uint16_t crc = wire::Crc16(std::span(frame).first(frame.size() - kCrc));
  if (fault.bad_crc) {
    crc = static_cast<std::uint16_t>(~crc);
  }
  wire::PutCrc16(&frame[frame.size() - kCrc], crc);
  if (fault.truncate.has_value() && *fault.truncate < frame.size()) {
    frame.resize(*fault.truncate);
  }
  ++answers_;
  emit(frame, fault.delay_ms / 1000.0);
}

}  // namespace dravik::sim
