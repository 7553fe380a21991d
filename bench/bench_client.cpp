// The clients of the loopback benchmark, each reading 125 holding registers
// from address 0 in a loop:
//
//   raw        one blocking send of the 12-byte (plain) or 14-byte (CRC)
//              request and one blocking recv of the 259- or 261-byte answer
//   module     x03 through L-Dravik.so and the project's host (hostlib)
//   libmodbus  modbus_read_registers (plain framing only)
//
//   dravik-bench-client MODE --port PORT [--framing plain|crc]
//       [--module PATH] [--threads N] [--seconds S] [--warmup-ms MS]
//       [--count N]
//
// Each thread has a connection of its own. Timed runs (the default) let
// every thread run for the warm-up, then count the exchanges completed in
// the next S seconds. --count N makes each thread do exactly N exchanges
// (for counting system calls). Prints one line:
//
//   mode=module framing=plain threads=1 exchanges=N seconds=S rate=R errors=E
//
// and exits 1 when any exchange failed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <glib.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "hostlib/channel.h"
#include "hostlib/module.h"
#include "wire/crc16.h"

#ifdef DRAVIK_BENCH_LIBMODBUS
#include <modbus.h>
#endif

namespace {

constexpr int kRegisters = 125;

struct Options {
  std::string mode;
  std::uint16_t port = 0;
  bool crc = false;
  std::string module;
  int threads = 1;
  double seconds = 2.0;
  int warmup_ms = 200;
  long count = 0;  // 0: timed run
};

// One connection's loop body: one exchange, true when it succeeded.
using Exchange = std::function<bool()>;

// Registers i hold i on every server of the benchmark.
bool RegistersAreIndex(const std::uint8_t* bytes, int count) {
  for (std::size_t i = 0; i < static_cast<std::size_t>(count); ++i) {
    if (((bytes[2 * i] << 8) | bytes[2 * i + 1]) != static_cast<int>(i)) {
      return false;
    }
  }
  return true;
}

class RawClient {
 public:
  RawClient(std::uint16_t port, bool crc) : crc_(crc) {
    request_ = {0x00, 0x00, 0x00, 0x00, 0x00, 0x06, 0xF7, 0x03, 0x00, 0x00, 0x00, kRegisters};
    if (crc_) {
      request_[5] = 0x08;
      request_.resize(14);
    }
    answer_.resize(2 * kRegisters + (crc_ ? 11 : 9));
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      std::perror("connect");
      close(fd_);
      fd_ = -1;
      return;
    }
    const int on = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // A server that stops answering ends the run instead of blocking it.
    const timeval limit{2, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  }
  ~RawClient() {
    if (fd_ >= 0) {
      close(fd_);
    }
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool Exchange() {
    if (fd_ < 0) {
      return false;
    }
    ++tid_;
    request_[0] = static_cast<std::uint8_t>(tid_ >> 8);
    request_[1] = static_cast<std::uint8_t>(tid_);
    if (crc_) {
      dravik::wire::PutCrc16(&request_[12], dravik::wire::Crc16({request_.data(), 12}));
    }
    if (send(fd_, request_.data(), request_.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request_.size())) {
      return false;
    }
    return recv(fd_, answer_.data(), answer_.size(), MSG_WAITALL) ==
               static_cast<ssize_t>(answer_.size()) &&
           answer_[0] == request_[0] && answer_[1] == request_[1];
  }

 private:
  bool crc_;
  int fd_ = -1;
  std::uint16_t tid_ = 0;
  std::vector<std::uint8_t> request_;
  std::vector<std::uint8_t> answer_;
};

class ModuleClient {
 public:
  ModuleClient(const dravik::host::Module& module, std::uint16_t port, bool crc) : module_(module) {
    dravik::host::ChannelConfig config;
    config.transport.kind = dravik::host::TransportConfig::Kind::kTcp;
    config.transport.host = "127.0.0.1";
    config.transport.port = port;
    config.params["protocol"] = crc ? '1' : '5';
    config.params["attempts"] = '3';
    std::string error;
    channel_ = dravik::host::Channel::Create(config, &error);
    if (!channel_) {
      std::fprintf(stderr, "dravik-bench-client: %s\n", error.c_str());
    }
  }

  bool Exchange() {
    if (!channel_ || module_.api().x03(channel_->ctx(), 0, kRegisters) != 0) {
      if (channel_ && !reported_) {
        reported_ = true;
        std::fprintf(stderr, "dravik-bench-client: x03 failed: %s\n",
                     channel_->last_error().c_str());
      }
      return false;
    }
    if (!checked_) {
      const auto result = channel_->Result();
      checked_ = true;
      return result.size() == 2 * std::size_t{kRegisters} &&
             RegistersAreIndex(result.data(), kRegisters);
    }
    return true;
  }

 private:
  const dravik::host::Module& module_;
  std::unique_ptr<dravik::host::Channel> channel_;
  bool checked_ = false;
  bool reported_ = false;
};

#ifdef DRAVIK_BENCH_LIBMODBUS
class LibmodbusClient {
 public:
  explicit LibmodbusClient(std::uint16_t port) {
    context_ = modbus_new_tcp("127.0.0.1", port);
    if (context_ == nullptr || modbus_set_slave(context_, 0xF7) != 0 ||
        modbus_connect(context_) != 0) {
      std::fprintf(stderr, "dravik-bench-client: libmodbus: %s\n", modbus_strerror(errno));
      connected_ = false;
    }
  }
  ~LibmodbusClient() {
    if (context_ != nullptr) {
      modbus_close(context_);
      modbus_free(context_);
    }
  }
  LibmodbusClient(const LibmodbusClient&) = delete;
  LibmodbusClient& operator=(const LibmodbusClient&) = delete;

  bool Exchange() {
    if (!connected_ || modbus_read_registers(context_, 0, kRegisters, registers_) != kRegisters) {
      return false;
    }
    if (!checked_) {
      checked_ = true;
      for (int i = 0; i < kRegisters; ++i) {
        if (registers_[i] != i) {
          return false;
        }
      }
    }
    return true;
  }

 private:
  modbus_t* context_ = nullptr;
  bool connected_ = true;
  bool checked_ = false;
  std::uint16_t registers_[kRegisters] = {};
};
#endif

struct alignas(64) Counter {
  std::atomic<std::uint64_t> done{0};
  std::atomic<std::uint64_t> failed{0};
};

void Usage() {
  std::fprintf(stderr,
               "usage: dravik-bench-client raw|module|libmodbus --port PORT [--framing plain|crc]\n"
               "       [--module PATH] [--threads N] [--seconds S] [--warmup-ms MS] [--count N]\n");
}

bool Parse(int argc, char** argv, Options* options) {
  if (argc < 2) {
    return false;
  }
  options->mode = argv[1];
  for (int i = 2; i < argc; ++i) {
    const std::string flag = argv[i];
    if (i + 1 >= argc) {
      return false;
    }
    const char* value = argv[++i];
    if (flag == "--port") {
      options->port = static_cast<std::uint16_t>(std::strtoul(value, nullptr, 10));
    } else if (flag == "--framing") {
      options->crc = std::strcmp(value, "crc") == 0;
    } else if (flag == "--module") {
      options->module = value;
    } else if (flag == "--threads") {
      options->threads = static_cast<int>(std::strtol(value, nullptr, 10));
    } else if (flag == "--seconds") {
      options->seconds = std::strtod(value, nullptr);
    } else if (flag == "--warmup-ms") {
      options->warmup_ms = static_cast<int>(std::strtol(value, nullptr, 10));
    } else if (flag == "--count") {
      options->count = std::strtol(value, nullptr, 10);
    } else {
      return false;
    }
  }
  return options->port != 0 && options->threads > 0 &&
         (options->mode == "raw" || options->mode == "libmodbus" ||
          (options->mode == "module" && !options->module.empty()));
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!Parse(argc, argv, &options)) {
    Usage();
    return 2;
  }
  std::unique_ptr<dravik::host::Module> module;
  if (options.mode == "module") {
    std::string error;
    module = dravik::host::Module::Load(options.module, &error);
    if (!module || !module->Require("x03", &error)) {
      std::fprintf(stderr, "dravik-bench-client: %s\n", error.c_str());
      return 2;
    }
    g_free(module->api().GetLibID());
  }
#ifndef DRAVIK_BENCH_LIBMODBUS
  if (options.mode == "libmodbus") {
    std::fprintf(stderr, "dravik-bench-client: built without libmodbus\n");
    return 2;
  }
#endif

  std::vector<Counter> counters(static_cast<std::size_t>(options.threads));
  std::atomic<bool> stop{false};
  std::atomic<int> ready{0};
  auto run = [&](int index) {
    Exchange exchange;
    std::unique_ptr<RawClient> raw;
    std::unique_ptr<ModuleClient> host;
#ifdef DRAVIK_BENCH_LIBMODBUS
    std::unique_ptr<LibmodbusClient> libmodbus;
#endif
    if (options.mode == "raw") {
      raw = std::make_unique<RawClient>(options.port, options.crc);
      exchange = [&] { return raw->Exchange(); };
    } else if (options.mode == "module") {
      host = std::make_unique<ModuleClient>(*module, options.port, options.crc);
      exchange = [&] { return host->Exchange(); };
    } else {
#ifdef DRAVIK_BENCH_LIBMODBUS
      libmodbus = std::make_unique<LibmodbusClient>(options.port);
      exchange = [&] { return libmodbus->Exchange(); };
#endif
    }
    Counter& counter = counters[static_cast<std::size_t>(index)];
    ready.fetch_add(1);
    for (long n = 0; !stop.load(std::memory_order_relaxed); ++n) {
      if (options.count > 0 && n >= options.count) {
        break;
      }
      if (exchange()) {
        counter.done.fetch_add(1, std::memory_order_relaxed);
      } else {
        counter.failed.fetch_add(1, std::memory_order_relaxed);
        if (counter.failed.load(std::memory_order_relaxed) > 100) {
          break;  // the server is gone
        }
      }
    }
  };
  auto total = [&] {
    std::uint64_t sum = 0;
    for (const Counter& c : counters) {
      sum += c.done.load(std::memory_order_relaxed);
    }
    return sum;
  };

  using Clock = std::chrono::steady_clock;
  std::vector<std::thread> threads;
  threads.reserve(static_cast<std::size_t>(options.threads));
  const Clock::time_point started = Clock::now();
  for (int i = 0; i < options.threads; ++i) {
    threads.emplace_back(run, i);
  }
  std::uint64_t exchanges = 0;
  double seconds = 0.0;
  if (options.count > 0) {
    for (std::thread& t : threads) {
      t.join();
    }
    exchanges = total();
    seconds = std::chrono::duration<double>(Clock::now() - started).count();
  } else {
    while (ready.load() < options.threads) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(options.warmup_ms));
    const std::uint64_t first = total();
    const Clock::time_point begin = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(options.seconds));
    const std::uint64_t last = total();
    const Clock::time_point end = Clock::now();
    stop.store(true);
    for (std::thread& t : threads) {
      t.join();
    }
    exchanges = last - first;
    seconds = std::chrono::duration<double>(end - begin).count();
  }
  std::uint64_t errors = 0;
  for (const Counter& c : counters) {
    errors += c.failed.load();
  }
  std::printf("mode=%s framing=%s threads=%d exchanges=%llu seconds=%.3f rate=%.0f errors=%llu\n",
              options.mode.c_str(), options.crc ? "crc" : "plain", options.threads,
              static_cast<unsigned long long>(exchanges), seconds,
              seconds > 0 ? static_cast<double>(exchanges) / seconds : 0.0,
              static_cast<unsigned long long>(errors));
  return errors == 0 ? 0 : 1;
}
