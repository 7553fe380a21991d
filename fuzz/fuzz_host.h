// The fuzz targets' host: the test suite's FakeHost (context, settings
// objects, channel record) with its services and buffer operations replaced
// by fuzzer-driven ones.
//
// - receive: hands out the script's bytes in pieces no larger than asked,
//   reports fuzzer-chosen counts (negative, zero, larger than asked, left at
//   the caller's preset) and host error codes, or builds a well-formed
//   answer to the last request around fuzzer-chosen bytes;
// - send and flush: fuzzer-chosen results, every frame sent kept;
// - the three exchange buffers: exact-size blocks, reallocated on every
//   resize, so that a write one byte past what the module asked for is an
//   AddressSanitizer report; resizes can be refused after a fuzzer-chosen
//   number of them;
// - every service call counted: a call of an entry point that makes more
//   than kMaxServiceCalls of them is reported as an endless loop.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "dravik.h"
#include "fuzz/fuzz_input.h"
#include "tests/support/fake_host.h"

namespace dravik::fuzz {

using testing::ByteVector;

inline constexpr std::size_t kMaxServiceCalls = 100000;
// No resize of a host buffer asked by the module can be larger than this:
// the largest answer is 65541 bytes (a plain frame's length field of
// 65535), the largest request 267.
inline constexpr std::uint32_t kMaxHostResize = 1U << 20;

enum class StepKind : std::uint8_t {
  kData,        // the bytes, at most the size asked each call; the rest stays
  kCount,       // up to the size asked, with a fuzzer-chosen count reported
  kLeaveCount,  // up to the size asked, the caller's preset count left alone
  kHostError,   // up to the size asked, then a host error code (and a count)
  kAnswer,      // a well-formed answer to the last request around the bytes
  kException,   // an exception answer to the last request, code = first byte
};

struct Step {
  StepKind kind = StepKind::kData;
  ByteVector bytes;
  std::size_t offset = 0;       // bytes already handed out
  std::uint8_t count_form = 0;  // kCount
  std::int32_t code = 0;        // kHostError
  bool built = false;           // kAnswer, kException: framed yet
};

// What the receive service does once the script has run out.
enum class EndMode : std::uint8_t {
  kSilence,    // 0 bytes, status 0, forever
  kHostError,  // a host error code, forever
  kDevice,     // transit: a well-formed empty answer to every request
};

// How answers built by the host are framed.
struct AnswerFraming {
  bool crc = true;            // MODBUS RTU CRC-16 at the end
  bool address_byte = false;  // transit CRC frames: device address after the header
};

// Everything one call of an entry point made the host do.
struct CallRecord {
  std::size_t recvs = 0;
  std::size_t sends = 0;
  std::size_t flushes = 0;
  std::vector<std::int32_t> host_values;   // non-zero results of send and receive
  std::vector<std::int32_t> flush_values;  // non-zero results of flush
  std::vector<ByteVector> frames;          // the bytes of each send
  std::vector<std::int32_t> answer_sizes;  // the answer size of each send
  std::vector<std::int32_t> recv_counts;   // the count each receive left behind
  std::vector<std::int32_t> recv_results;  // the result of each receive
  ByteVector received;                     // the bytes the module was told arrived
  bool received_exact = true;              // false once a count covered bytes not written
};

class FuzzHost {
 public:
  FuzzHost();
  ~FuzzHost();
  FuzzHost(const FuzzHost&) = delete;
  FuzzHost& operator=(const FuzzHost&) = delete;

  DeviceContext* ctx() { return fake_.ctx(); }
  testing::FakeHost& fake() { return fake_; }
  ChannelRecord& channel() { return fake_.channel(); }

  // Send and flush results, resize refusals and the end mode, from `in`.
  // `allow_device` lets the end mode be kDevice (transit targets).
  void ReadBehaviour(FuzzInput& in, bool allow_device);
  // The receive script: steps until the input ends.
  void ReadScript(FuzzInput& in);
  [[nodiscard]] bool script_empty() const { return script_.empty(); }
  [[nodiscard]] EndMode end_mode() const { return end_mode_; }
  // Upper bound of the bytes the receive service can ever hand out.
  [[nodiscard]] std::size_t script_bytes() const { return script_bytes_; }

  void set_answer_framing(AnswerFraming framing) { framing_ = framing; }

  // Whether resizes of the buffer (0 result, 1 request, 2 response) are
  // refused at some point.
  [[nodiscard]] bool refuses_resizes(int which) const { return refuse_after_[which] >= 0; }

  // Replaces the manager's block with an exact-size copy of `bytes` (none
  // when empty) and sets count and size as given.
  void SetBlock(MemoryManager& manager, const ByteVector& bytes, std::int32_t count,
                std::int32_t size);

  // Starts the record of a new entry point call.
  void BeginCall() { call_ = CallRecord{}; }
  [[nodiscard]] const CallRecord& call() const { return call_; }

  // A documented status, or a value one of the host's services returned
  // during the call.
  [[nodiscard]] bool StatusAllowed(std::int32_t status) const;
  // The module changed the host's buffers only through their resize.
  void CheckBuffers() const;

  // The last frame sent in the session (empty before the first send).
  [[nodiscard]] const ByteVector& last_request() const { return last_request_; }

 private:
  static FuzzHost& From(DeviceContext* ctx);
  static std::int32_t Send(DeviceContext* ctx, Segment* segments, std::int32_t count,
                           std::int32_t answer_size);
  static std::int32_t Recv(DeviceContext* ctx, void* buf, std::int32_t max, std::int32_t mode,
                           std::int32_t* got);
  std::int32_t Receive(void* buf, std::int32_t max, std::int32_t* got);
  static std::int32_t Flush(DeviceContext* ctx, std::int32_t what);
  template <std::size_t kOffset>
  static std::int32_t ExactResize(MemoryManager* manager, std::uint32_t new_size,
                                  std::int32_t clear);
  static std::int32_t RefuseFree(MemoryManager* manager);

  std::int32_t Resize(MemoryManager* manager, int which, std::uint32_t new_size,
                      std::int32_t clear);
  void CountServiceCall(std::size_t calls, const char* service) const;
  void BuildAnswer(Step& step) const;
  std::int32_t ReceiveEnd(std::int32_t* got);
  void Received(const std::uint8_t* written, std::int32_t n, std::int32_t reported);

  testing::FakeHost fake_;
  std::deque<Step> script_;
  std::size_t script_bytes_ = 0;
  EndMode end_mode_ = EndMode::kSilence;
  std::int32_t end_code_ = 0;
  std::deque<std::int32_t> send_results_;
  std::deque<std::int32_t> flush_results_;
  // Per buffer (result, request, response): resizes accepted before the
  // next is refused; -1 never refuses.
  std::int32_t refuse_after_[3] = {-1, -1, -1};
  std::int32_t resizes_[3] = {0, 0, 0};
  AnswerFraming framing_;
  ByteVector last_request_;
  CallRecord call_;
};

}  // namespace dravik::fuzz
