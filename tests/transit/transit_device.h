// A device for the transit tests, behind the FakeHost's send hook: every
// request sent takes the next scripted reply, which is built from the
// request itself (its transaction identifier and function code), so that
// answers stay right across retries.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>

#include "tests/support/fake_host.h"

namespace dravik::testing {

// A transit frame as the device would send it: MBAP header with `unit`,
// for any protocol but 5 the device address byte (`unit` too) and the
// CRC-16; `pdu` is the function code and what follows it.
ByteVector TransitFrame(std::int32_t protocol, std::uint16_t tid, const ByteVector& pdu,
                        std::uint8_t unit = 0);

// A request as it went out.
struct TransitRequest {
  std::uint16_t tid = 0;
  std::uint8_t function_code = 0;
  ByteVector data;  // what follows the function code (CRC excluded)
};
TransitRequest ParseRequest(std::int32_t protocol, const ByteVector& frame);

class TransitDevice {
 public:
  // Given the request, returns the bytes to queue (nothing for std::nullopt)
  // and may set the host's send_result for this send.
  using Reply = std::function<std::optional<ByteVector>(FakeHost&, const TransitRequest&)>;

  TransitDevice(FakeHost& host, std::int32_t protocol);
  ~TransitDevice();
  TransitDevice(const TransitDevice&) = delete;
  TransitDevice& operator=(const TransitDevice&) = delete;

  // A normal answer: the request's function code, then `body`.
  TransitDevice& Answer(const ByteVector& body);
  // The request's function code with bit 7 set, then `code`.
  TransitDevice& Exception(std::uint8_t code);
  // A normal or exception answer whose CRC is spoilt.
  TransitDevice& Corrupt(const ByteVector& pdu_after_code, bool exception);
  // The send service fails with `status`; nothing is queued.
  TransitDevice& SendFails(std::int32_t status);
  // Nothing is queued for this request.
  TransitDevice& Silent();
  TransitDevice& Then(Reply reply);
  // Forgets the replies not yet used.
  void ClearScript() { script_.clear(); }
  // Used once the script has run out (by default: silence).
  void set_otherwise(Reply reply) { otherwise_ = std::move(reply); }
  // Before each reply, drop whatever an earlier answer left unread, as if
  // every request met an empty line.
  void set_drop_stale(bool value) { drop_stale_ = value; }

  [[nodiscard]] std::int32_t protocol() const { return protocol_; }
  [[nodiscard]] const std::vector<TransitRequest>& requests() const { return requests_; }

 private:
  static void OnSend(FakeHost& host, const SentFrame& frame, void* self);

  FakeHost& host_;
  std::int32_t protocol_;
  std::deque<Reply> script_;
  Reply otherwise_;
  bool drop_stale_ = false;
  std::vector<TransitRequest> requests_;
};

}  // namespace dravik::testing
