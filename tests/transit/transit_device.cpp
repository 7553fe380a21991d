/*
 * Plays the device end of the line: every frame the host sends is parsed, and a reply built from
 * it is queued for the host to receive. The scripting methods wrap their reply in a closure and
 * append it through Then, returning the device so that calls can be chained. OnSend, hooked into
 * the host for the device's lifetime, uses up one scripted reply per send, so a retry meets the
 * next one, and falls back to the standing reply when the script is empty. The host must outlive
 * the device, whose destructor still calls it.
 */
#include "tests/transit/transit_device.h"

#include "frame/mbap.h"

namespace dravik::testing {

ByteVector TransitFrame(std::int32_t protocol, std::uint16_t tid, const ByteVector& pdu,
                        std::uint8_t unit) {
  const bool plain = protocol == kPlainProtocol;
  // The MBAP length counts what follows the length field: the unit byte and the PDU, plus the
  // address byte and two CRC bytes outside the plain framing. A one-byte PDU gives 2 in the plain
  // framing and 5 otherwise.
  const auto length = static_cast<std::uint16_t>(pdu.size() + (plain ? 1 : 4));
  const MbapHeader header = MakeMbapHeader(tid, length, unit);
  ByteVector frame(header.begin(), header.end());
  if (!plain) {
    frame.push_back(unit);
  }
  frame.insert(frame.end(), pdu.begin(), pdu.end());
  return plain ? frame : WithCrc(frame);
}

TransitRequest ParseRequest(std::int32_t protocol, const ByteVector& frame) {
  const bool plain = protocol == kPlainProtocol;
  // The function code follows the 7-byte header directly in the plain framing and comes after the
  // address byte otherwise.
  const std::size_t code_at = plain ? 7 : 8;
  TransitRequest request;
  // Needs at least 8 bytes in the plain framing and 11 with a CRC; anything shorter yields a
  // zeroed request. The check also keeps the data range below from running backwards; at the
  // minimum size it is empty.
  if (frame.size() < code_at + (plain ? 1 : 3)) {
    return request;
  }
  request.tid = GetU16(frame.data());
  request.function_code = frame[code_at];
  request.data.assign(frame.begin() + static_cast<std::ptrdiff_t>(code_at + 1),
                      frame.end() - (plain ? 0 : 2));
  return request;
}

TransitDevice::TransitDevice(FakeHost& host, std::int32_t protocol)
    : host_(host), protocol_(protocol) {
  host_.set_send_hook(&TransitDevice::OnSend, this);
}

// Unhooks, so that a later send by the host does not call into a destroyed device.
TransitDevice::~TransitDevice() { host_.set_send_hook(nullptr, nullptr); }

TransitDevice& TransitDevice::Then(Reply reply) {
  script_.push_back(std::move(reply));
  return *this;
}

TransitDevice& TransitDevice::Answer(const ByteVector& body) {
  const std::int32_t protocol = protocol_;
  return Then([protocol, body](FakeHost&, const TransitRequest& request) {
    ByteVector pdu{request.function_code};
    pdu.insert(pdu.end(), body.begin(), body.end());
    return std::optional<ByteVector>(TransitFrame(protocol, request.tid, pdu));
  });
}

TransitDevice& TransitDevice::Exception(std::uint8_t code) {
  const std::int32_t protocol = protocol_;
  return Then([protocol, code](FakeHost&, const TransitRequest& request) {
    const ByteVector pdu{static_cast<std::uint8_t>(request.function_code | 0x80), code};
    return std::optional<ByteVector>(TransitFrame(protocol, request.tid, pdu));
  });
}

TransitDevice& TransitDevice::Corrupt(const ByteVector& pdu_after_code, bool exception) {
  const std::int32_t protocol = protocol_;
  return Then([protocol, pdu_after_code, exception](FakeHost&, const TransitRequest& request) {
    ByteVector pdu{static_cast<std::uint8_t>(request.function_code | (exception ? 0x80 : 0))};
    pdu.insert(pdu.end(), pdu_after_code.begin(), pdu_after_code.end());
    ByteVector frame = TransitFrame(protocol, request.tid, pdu);
    // One flipped bit in the last byte, which in the CRC framing belongs to the CRC, leaves the
    // length and all other fields intact.
    frame.back() ^= 0x01;
    return std::optional<ByteVector>(frame);
  });
}

TransitDevice& TransitDevice::SendFails(std::int32_t status) {
  return Then([status](FakeHost& host, const TransitRequest&) {
    host.send_result = status;
    return std::optional<ByteVector>();
  });
}

TransitDevice& TransitDevice::Silent() {
  return Then([](FakeHost&, const TransitRequest&) { return std::optional<ByteVector>(); });
}

void TransitDevice::OnSend(FakeHost& host, const SentFrame& frame, void* self) {
  auto* device = static_cast<TransitDevice*>(self);
  const TransitRequest request = ParseRequest(device->protocol_, frame.bytes);
  device->requests_.push_back(request);
  // Clears a failure set by an earlier reply, so that SendFails affects a single send; this reply
  // may set it again.
  host.send_result = 0;
  if (device->drop_stale_) {
    host.DropPendingSteps();
  }
  Reply reply;
  if (!device->script_.empty()) {
    // Taken off the queue before it runs, so a reply can change the script itself. The standing
    // reply is copied instead, because it must serve again.
    reply = std::move(device->script_.front());
    device->script_.pop_front();
  } else {
    reply = device->otherwise_;
  }
  // With no script and no standing reply the device stays silent; calling an empty std::function
  // would throw.
  if (!reply) {
    return;
  }
  if (std::optional<ByteVector> bytes = reply(host, request)) {
    host.QueueAnswer(*bytes);
  }
}

}  // namespace dravik::testing
