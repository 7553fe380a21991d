// The byte pipe behind a channel's send, receive and flush services.
//
// Sending writes all pieces of a request with one gathering system call;
// the connection is opened on the first send and opened again on the send
// after any failure. Receiving reads through a buffer of the channel's own:
// every read from the line takes whatever has arrived (up to the buffer's
// room), so a frame that has arrived whole costs one read however many
// receive calls the module splits it into. A transport whose reads can wait
// by themselves (TCP: a blocking socket with a receive timeout) makes the
// first wait of a receive one read; later waits, and every wait on a serial
// line, are a poll for input followed by one read.
//
// A flush that can know nothing is pending costs no system call: when the
// request's answer came in exactly as long as announced, the module took all
// of it, the line reported its queue empty after the last byte (TCP) and
// that read is less than kQuietFlushUs old. Otherwise it drains the line.
//
// Receive modes: 1 waits up to the receive timeout for exactly the bytes
// asked; 0 waits up to the timeout for the first byte and then returns what
// has arrived. Either returns kReceiveTimeout when the request has brought
// no answer byte at all, and 0 with the shorter count (possibly 0) once its
// answer has begun; the module decides what a short answer means.
//
// Every request starts on a clean line: before it is written, what an
// earlier exchange left (in the buffer or on the line) is dropped and
// counted. Every exchange ends by its deadline (TransportConfig::deadline_ms
// after the request left): past it, every receive answers kReceiveTimeout.
// A TCP line is opened anew after a request without an answer, after a
// deadline and on RenewBeforeNextSend, so a late answer reaches nobody.
// With a waiter that watches the line (an event loop), the clean-line read
// before a request is skipped when nothing has come since a read found the
// line empty.
#pragma once

#include <sys/uio.h>
#include <termios.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "hostlib/channel_config.h"

namespace dravik::host {

// Where a transport's waits go when it has one: instead of blocking the
// calling thread, every wait for a descriptor to become readable or
// writable (connect, send, receive) is handed to it, so that an event loop
// can run other work meanwhile; a TCP host name is then looked up on a
// thread of its own and its answer waited for the same way. `events` is
// POLLIN or POLLOUT; the deadline is on g_get_monotonic_time's clock.
// Returns 1 when ready, 0 at the deadline, -1 with errno on a failure.
class Waiter {
 public:
  virtual ~Waiter() = default;
  virtual int WaitReady(int fd, short events, std::int64_t deadline_us) = 0;
  // Optional, for a line kept open between exchanges: from Watch (true when
  // the waiter can) to Unwatch, `fd` stays registered with the waiter, so
  // that its waits register nothing, and the waiter tells whether input (or
  // a hang-up) may have come since a read last found the line empty
  // (ReadEmpty): a request can then skip the read that would only find the
  // line clean. Unwatch comes before the descriptor is closed.
  virtual bool Watch(int fd) {
    (void)fd;
    return false;
  }
  virtual void Unwatch(int fd) { (void)fd; }
  [[nodiscard]] virtual bool InputSince(int fd) {
    (void)fd;
    return true;
  }
  virtual void ReadEmpty(int fd) { (void)fd; }
};

// Told about every byte that comes off the line, in order.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual void OnBytesRead(std::span<const std::uint8_t> bytes) = 0;
};

class Transport {
 public:
  // How old the read that found the line empty may be for a flush to trust it.
  static constexpr std::int64_t kQuietFlushUs = 10000;

  explicit Transport(TransportConfig config);
  virtual ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // 0, kConnectFailed or kSendFailed. `answer_size` (-1 when unknown) makes
  // room in the receive buffer for the whole answer.
  std::int32_t Send(std::span<const iovec> pieces, std::int32_t answer_size);
  // 0, kReceiveFailed or kReceiveTimeout; *got is always written.
  std::int32_t Recv(std::uint8_t* out, std::int32_t max, std::int32_t mode, std::int32_t* got);
  // Discards every byte received and not yet taken, buffered or pending on
  // the line. A peer found closed here is reopened on the next send.
  std::int32_t Flush();
  void Close();
  // Where the line can be renewed (TCP), the next send opens it anew.
  void RenewBeforeNextSend() { reopen_ = reopen_ || renewable(); }

  [[nodiscard]] bool is_open() const { return fd_ >= 0; }
  // How often the line has been opened successfully.
  [[nodiscard]] int opens() const { return opens_; }
  // How many flushes had to read the line (the others knew it was empty).
  [[nodiscard]] int flush_drains() const { return flush_drains_; }
  // The reason of the last failure, for the user: "connect to 127.0.0.1:502
  // failed: Connection refused".
  [[nodiscard]] const std::string& last_error() const { return last_error_; }
  void set_sink(ByteSink* sink) { sink_ = sink; }
  // Set before the line is first opened. With a waiter the descriptor never
  // blocks: no read waits by itself, every wait goes to the waiter.
  void set_waiter(Waiter* waiter) { waiter_ = waiter; }
  [[nodiscard]] Waiter* waiter() const { return waiter_; }
  [[nodiscard]] const TransportConfig& config() const { return config_; }
  // The exchange deadline, milliseconds after a request has left; 0: none.
  void set_deadline_ms(int milliseconds) { config_.deadline_ms = milliseconds; }
  // The bytes dropped before requests because an earlier exchange left them.
  [[nodiscard]] std::uint64_t dropped() const { return dropped_; }
  // Whether the last failure to open the line was one of its setup rather
  // than of the line: a serial device that does not exist, is no tty or
  // cannot take the settings (a TCP connection that fails is the line's).
  [[nodiscard]] bool setup_failed() const { return setup_failed_; }

 protected:
  // Opens the line and returns a non-blocking descriptor, or -1 with *error;
  // *setup (false on entry) tells a failure of the setup from one of the line.
  virtual int Open(std::string* error, bool* setup) = 0;
  // Whether opening the line anew leaves behind what the peer still sends
  // (TCP; a serial line keeps it): then it is renewed after a request that
  // brought no answer or ran past its deadline, and on request
  // (RenewBeforeNextSend), so that a late or out-of-step answer cannot
  // reach the next request.
  [[nodiscard]] virtual bool renewable() const { return false; }
  // One gathering write that does not block.
  virtual ssize_t Write(int fd, const iovec* pieces, int count) = 0;
  // One read of what has arrived, up to `room` bytes. With `wait` (only
  // asked of a transport whose reads_wait() is true) it waits up to the
  // receive timeout for the first byte and fails with EAGAIN after it.
  // *queued gets the bytes still waiting on the line after this read, or
  // -1 when the line cannot tell.
  virtual ssize_t Read(int fd, std::uint8_t* out, std::size_t room, bool wait, int* queued);
  // Whether Read can wait by itself.
  [[nodiscard]] virtual bool reads_wait() const { return false; }
  // Waits for `events` on `fd` up to `deadline_us`, through the waiter if
  // there is one, else with ppoll: 1 ready, 0 timed out, -1 with errno.
  int WaitReady(int fd, short events, std::int64_t deadline_us);

 private:
  enum class Fill { kData, kTimeout, kClosed, kError };
  enum class WriteResult { kOk, kBrokenBeforeAnyByte, kFailed };

  bool Reopen();
  // Drops the buffer and drains the line; the count of bytes dropped.
  std::size_t DropStale();
  std::int32_t DeadlinePassed(std::size_t taken);
  WriteResult WriteAll(std::span<const iovec> pieces);
  WriteResult WriteRest(std::span<const iovec> pieces, std::size_t written);
  // `first`: the first wait of a receive, which may be left to Read.
  Fill FillBuffer(std::int64_t deadline_us, bool first);
  std::size_t Take(std::uint8_t* out, std::size_t want);
  void MakeRoom(std::size_t bytes);
  // After a read that brought nothing: tells a watching waiter the line is
  // empty when the read said so (EAGAIN).
  void NoteEmpty(ssize_t n, int error_number);
  void Failed(const std::string& what, int error_number);

  TransportConfig config_;
  std::vector<std::uint8_t> in_;
  std::string last_error_;
  ByteSink* sink_ = nullptr;
  Waiter* waiter_ = nullptr;
  std::int64_t last_io_us_ = 0;
  std::size_t head_ = 0;  // first byte not yet taken
  std::size_t tail_ = 0;  // one past the last byte read
  // What tells a flush whether the line may hold input (see above).
  std::int64_t announced_ = -1;  // the answer size of the last request
  std::uint64_t read_since_send_ = 0;
  std::int64_t line_empty_us_ = 0;  // when the read that found the line empty was
  std::int64_t exchange_deadline_us_ = std::numeric_limits<std::int64_t>::max();
  std::uint64_t dropped_ = 0;
  int fd_ = -1;
  int opens_ = 0;
  int flush_drains_ = 0;
  bool answer_begun_ = false;  // a byte of the current request's answer has been taken
  bool line_empty_ = false;    // the last read left nothing queued
  bool reopen_ = false;        // the next send opens the line anew
  bool setup_failed_ = false;
  bool watched_ = false;  // fd_ is registered with the waiter (Waiter::Watch)
};

// A TCP or serial transport for `config`; null for Kind::kNone.
std::unique_ptr<Transport> MakeTransport(const TransportConfig& config);
std::unique_ptr<Transport> MakeTcpTransport(const TransportConfig& config);
std::unique_ptr<Transport> MakeSerialTransport(const TransportConfig& config);

// The raw-mode line settings for a serial transport's speed and framing.
bool ConfigureTermios(const TransportConfig& config, termios* tio, std::string* error);

// Whether a serial line can run at `baud` bit/s (the termios rates, 50 to
// 4000000).
bool IsStandardBitRate(std::uint32_t baud);

}  // namespace dravik::host
