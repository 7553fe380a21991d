#include "sim/serial_end.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "sim/log.h"
#include "sim/session.h"
#include "sim/stream.h"

namespace dravik::sim {
namespace {

speed_t SpeedOf(int baud) {
  switch (baud) {
    case 300:
      return B300;
    case 600:
      return B600;
    case 1200:
      return B1200;
    case 2400:
      return B2400;
    case 4800:
      return B4800;
    case 9600:
      return B9600;
    case 19200:
      return B19200;
    case 38400:
      return B38400;
    case 57600:
      return B57600;
    case 115200:
      return B115200;
    case 230400:
      return B230400;
    default:
      return B9600;
  }
}

bool MakeRaw(int fd, int baud, std::string* error) {
  termios settings{};
  if (tcgetattr(fd, &settings) != 0) {
    *error = std::string("tcgetattr: ") + std::strerror(errno);
    return false;
  }
  cfmakeraw(&settings);
  settings.c_cflag |= CLOCAL | CREAD;
  settings.c_cc[VMIN] = 1;
  settings.c_cc[VTIME] = 0;
  if (baud > 0) {
    cfsetispeed(&settings, SpeedOf(baud));
    cfsetospeed(&settings, SpeedOf(baud));
  }
  if (tcsetattr(fd, TCSANOW, &settings) != 0) {
    *error = std::string("tcsetattr: ") + std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace

bool SerialEnd::OpenPty(std::string* slave_path, std::string* error) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
    *error = std::string("pseudo-terminal: ") + std::strerror(errno);
    if (master >= 0) {
      close(master);
    }
    return false;
  }
  char path[128];
  if (ptsname_r(master, path, sizeof path) != 0) {
    *error = std::string("ptsname: ") + std::strerror(errno);
    close(master);
    return false;
  }
  const int slave = open(path, O_RDWR | O_NOCTTY | O_CLOEXEC);
  // Raw on the slave side: no echo of the answers back to the simulator,
  // no line editing, no translation of bytes.
  if (slave < 0 || !MakeRaw(slave, 0, error)) {
    if (slave < 0) {
      *error = std::string(path) + ": " + std::strerror(errno);
    } else {
      close(slave);
    }
    close(master);
    return false;
  }
  fd_ = master;
  slave_fd_ = slave;
  name_ = std::string("pty ") + path;
  *slave_path = path;
  return true;
}

bool SerialEnd::OpenTty(const std::string& path, int baud, std::string* error) {
  const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    *error = path + ": " + std::strerror(errno);
    return false;
  }
  if (isatty(fd) != 0 && !MakeRaw(fd, baud, error)) {
    close(fd);
    return false;
  }
  fd_ = fd;
  name_ = "serial " + path;
  return true;
}

void SerialEnd::Start() {
  std::thread([this] {
    TtyStream stream(fd_);
    Session session(stream, engine_, name_);
    session.Run();
    Log(LogLevel::kWarning, "%s: closed; no more requests are served there", name_.c_str());
  }).detach();
}

}  // namespace dravik::sim
