// The serial end: the same protocol over a tty, or over a pseudo-terminal
// the simulator creates (its slave side is what a client opens). One
// session, on a thread of its own.
#pragma once

#include <string>

#include "sim/engine.h"

namespace dravik::sim {

class SerialEnd {
 public:
  explicit SerialEnd(Engine& engine) : engine_(engine) {}
  SerialEnd(const SerialEnd&) = delete;
  SerialEnd& operator=(const SerialEnd&) = delete;

  // Creates a pty pair in raw mode; `slave_path` is the path to open.
  bool OpenPty(std::string* slave_path, std::string* error);
  // Opens a tty (raw, at `baud` when it is a real one) or any byte device.
  bool OpenTty(const std::string& path, int baud, std::string* error);
  void Start();

 private:
  Engine& engine_;
  int fd_ = -1;
  int slave_fd_ = -1;  // held open so the master never reads end-of-file
  std::string name_;
};

}  // namespace dravik::sim
