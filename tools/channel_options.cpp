// The channel of a run: the channel file, then the flags over it, every
// value checked against what the host and the module accept, so that a
// setting the module would refuse is refused here, before anything is sent.
#include <glib.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "common/endpoint.h"
#include "hostlib/parity.h"
#include "hostlib/transport.h"
#include "tools/module_limits.h"
#include "tools/options.h"
#include "wire/mbap.h"

namespace dravik::cli {
namespace {

constexpr std::uint8_t kCommandUnit = wire::kCommandUnit;
constexpr std::uint8_t kTransitUnit = 0x00;  // the transit entry points' address
constexpr char kDefaultProtocol[] = "5";

// Where a value came from, for the messages: the option as typed, or the
// channel file's member.
struct Origin {
  std::string name;  // "--bandwidth" or "channel file F: port_settings.bandwidth"
  bool from_file = false;
};

class Checker {
 public:
  Checker(const Options& o, std::string* error, std::string* file_error)
      : o_(o), error_(error), file_error_(file_error) {}

  bool Fail(const Origin& origin, const std::string& value, const std::string& why) {
    if (origin.from_file) {
      *file_error_ = origin.name + " \"" + value + "\": " + why;
    } else {
      *error_ = origin.name + " " + value + ": " + why;
    }
    return false;
  }
  bool Usage(const std::string& message) {
    *error_ = message;
    return false;
  }

  [[nodiscard]] Origin Flag(const std::string& field, const char* long_name) const {
    return {o_.Given(field, long_name), false};
  }
  [[nodiscard]] Origin File(const char* object, const char* key) const {
    return {"channel file " + o_.channel_file + ": " + object + "." + key, true};
  }

  // A whole decimal or 0x number within [low, high].
  bool Whole(const Origin& origin, const std::string& text, long long low, long long high,
             long long* out) {
    std::string error;
    if (!ParseNumber(text, origin.name.c_str(), low, high, 0, out, &error)) {
      if (origin.from_file) {
        *file_error_ = error;
      } else {
        *error_ = error;
      }
      return false;
    }
    return true;
  }

  // A number as the module reads a transit setting: base 0 (0x hex, a
  // leading 0 octal), the whole text.
  bool Base0(const Origin& origin, const std::string& text, long long* out) {
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(text.c_str(), &end, 0);
    if (text.empty() || end == nullptr || *end != '\0' || errno != 0) {
      return Fail(origin, text, "not a whole number");
    }
    *out = value;
    return true;
  }

 private:
  const Options& o_;
  std::string* error_;
  std::string* file_error_;
};

// "plain", "crc" or a "protocol" number -> the module's text.
bool FramingText(const std::string& text, std::string* out) {
  if (text == "plain") {
    *out = '5';
    return true;
  }
  if (text == "crc") {
    *out = '1';
    return true;
  }
  if (text == "1" || text == "3" || text == "4" || text == "5") {
    *out = text;
    return true;
  }
  return false;
}

// "HOST", "HOST:PORT", "[V6]", "[V6]:PORT", or a bare IPv6 address.
bool SplitTcp(const std::string& text, std::string* host, std::string* port) {
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string::npos) {
      return false;
    }
    *host = text.substr(1, close - 1);
    if (close + 1 == text.size()) {
      return !host->empty();
    }
    if (text[close + 1] != ':') {
      return false;
    }
    *port = text.substr(close + 2);
    return !host->empty() && !port->empty();
  }
  const std::size_t colon = text.rfind(':');
  if (colon == std::string::npos || text.find(':') != colon) {
    *host = text;  // no port, or a bare IPv6 address
    return !host->empty();
  }
  *host = text.substr(0, colon);
  *port = text.substr(colon + 1);
  return !host->empty() && !port->empty();
}

bool Transport(const Options& o, Checker& check, host::TransportConfig* t) {
  if (!o.tcp.empty() && !o.serial.empty()) {
    return check.Usage("give either --tcp or --serial, not both");
  }
  long long n = 0;
  bool tcp_port = false;  // --tcp HOST:PORT named one
  if (!o.tcp.empty()) {
    std::string host;
    std::string port;
    if (!SplitTcp(o.tcp, &host, &port)) {
      return check.Fail(check.Flag(o.tcp, "tcp"), o.tcp, "want HOST, HOST:PORT or [IPV6]:PORT");
    }
    // Without a port, MODBUS/TCP's own.
    tcp_port = !port.empty();
    std::string text = o.tcp;
    if (!tcp_port) {
      const bool bare_v6 = o.tcp.front() != '[' && o.tcp.find(':') != std::string::npos;
      text = (bare_v6 ? "[" + o.tcp + "]" : o.tcp) + ":" + std::to_string(kModbusTcpPort);
    }
    common::Endpoint endpoint;
    std::string error;
    if (!common::ParseEndpoint(text, common::PortZero::kRefused, &endpoint, &error)) {
      return check.Usage("--tcp " + o.tcp + ": " + error);
    }
    t->kind = host::TransportConfig::Kind::kTcp;
    t->host = endpoint.host;
    t->port = endpoint.port;
  }
  if (!o.serial.empty()) {
    t->kind = host::TransportConfig::Kind::kSerial;
    t->path = o.serial;
  }
  if (t->kind == host::TransportConfig::Kind::kNone) {
    return check.Usage("no device: give --tcp HOST[:PORT], --serial PATH or --channel FILE");
  }
  if (!o.port.empty()) {
    const Origin port = check.Flag(o.port, "port");
    if (t->kind != host::TransportConfig::Kind::kTcp) {
      return check.Fail(port, o.port, "a TCP port, and this channel is a serial line");
    }
    if (!check.Whole(port, o.port, 1, 65535, &n)) {
      return false;
    }
    // A "protocol" number given with the letter the framing once had.
    if (n <= 5 && port.name == "-p") {
      return check.Fail(port, o.port,
                        "-p is the TCP port, as in mbpoll; the framing is --framing plain|crc");
    }
    if (tcp_port && t->port != n) {
      return check.Usage(port.name + " " + o.port + " and --tcp " + o.tcp +
                         ": two different ports");
    }
    t->port = static_cast<std::uint16_t>(n);
  }
  if (!o.mode.empty()) {
    const Origin mode = check.Flag(o.mode, "mode");
    if (o.mode == "rtu") {
      return check.Fail(mode, o.mode,
                        "the device does not speak MODBUS RTU: on a serial line it takes the "
                        "same frames as over TCP (give --serial PATH, and --framing crc if it "
                        "wants the CRC-16); an RTU instrument behind it is transit-modbus");
    }
    if (o.mode != "tcp") {
      return check.Fail(mode, o.mode, "want tcp or rtu");
    }
    if (t->kind != host::TransportConfig::Kind::kTcp) {
      return check.Fail(mode, o.mode, "this channel is a serial line");
    }
  }
  return true;
}

bool SerialLine(const Options& o, Checker& check, host::TransportConfig* t) {
  const std::pair<const std::string*, const char*> serial_only[] = {
      {&o.baud, "baud"},
      {&o.line, "line"},
      {&o.serial_data_bits, "serial-data-bits"},
      {&o.serial_stop_bits, "serial-stop-bits"},
      {&o.serial_parity, "serial-parity"}};
  for (const auto& [value, name] : serial_only) {
    if (!value->empty() && t->kind != host::TransportConfig::Kind::kSerial) {
      std::string why = "sets the serial line to the device, and this channel is TCP";
      if (std::string(name) == "baud") {
        why += "; the line behind the device is --bandwidth";
      }
      if (std::string(name) == "serial-stop-bits") {
        why += "; the first register is --start ADDR (from 0) or -r REF (from 1)";
      }
      return check.Fail(check.Flag(*value, name), *value, why);
    }
  }
  long long n = 0;
  if (!o.baud.empty()) {
    if (!check.Whole(check.Flag(o.baud, "baud"), o.baud, 1, 4000000, &n)) {
      return false;
    }
    if (!host::IsStandardBitRate(static_cast<std::uint32_t>(n))) {
      return check.Fail(check.Flag(o.baud, "baud"), o.baud,
                        "not a standard bit rate (50 ... 4000000: 9600, 19200, 38400, 57600, "
                        "115200, ...)");
    }
    t->baud = static_cast<std::uint32_t>(n);
  }
  std::string error;
  if (!o.line.empty() && !host::ParseSerialLine(o.line, t, &error)) {
    return check.Usage(o.Given(o.line, "line") + " " + o.line + ": " + error);
  }
  // --line 8E1 sets the data bits, the parity and the stop bits: each of
  // them given again in its own option is a setting given twice.
  if (!o.line.empty()) {
    const std::pair<const std::string*, const char*> in_line[] = {
        {&o.serial_data_bits, "serial-data-bits"},
        {&o.serial_parity, "serial-parity"},
        {&o.serial_stop_bits, "serial-stop-bits"}};
    for (const auto& [value, name] : in_line) {
      if (!value->empty()) {
        return check.Usage(o.GivenWith(o.line, "line") + " and " + o.GivenWith(*value, name) +
                           ": --line already sets the data bits, parity and stop bits; give "
                           "each setting once");
      }
    }
  }
  if (!o.serial_data_bits.empty()) {
    if (!check.Whole(check.Flag(o.serial_data_bits, "serial-data-bits"), o.serial_data_bits, 5, 8,
                     &n)) {
      return false;
    }
    t->data_bits = static_cast<int>(n);
  }
  if (!o.serial_stop_bits.empty()) {
    if (!check.Whole(check.Flag(o.serial_stop_bits, "serial-stop-bits"), o.serial_stop_bits, 1, 2,
                     &n)) {
      return false;
    }
    t->stop_bits = static_cast<int>(n);
  }
  if (!o.serial_parity.empty()) {
    host::Parity parity = host::Parity::kNone;
    if (!host::ParseParity(o.serial_parity, host::ParityLine::kDevice, &parity, &error)) {
      return check.Fail(check.Flag(o.serial_parity, "serial-parity"), o.serial_parity, error);
    }
    t->parity = host::ParityLetter(parity);
  }
  return true;
}

bool Timing(const Options& o, Checker& check, host::TransportConfig* t) {
  long long n = 0;
  if (!o.timeout.empty() && !o.timeout_seconds.empty()) {
    return check.Usage(o.GivenWith(o.timeout, "timeout") + " and " +
                       o.GivenWith(o.timeout_seconds, "timeout-seconds") +
                       ": give the receive timeout once");
  }
  if (!o.timeout.empty()) {
    if (!check.Whole(check.Flag(o.timeout, "timeout"), o.timeout, 1, 3600000, &n)) {
      return false;
    }
    t->timeout_ms = static_cast<int>(n);
  }
  if (!o.timeout_seconds.empty()) {
    const Origin origin = check.Flag(o.timeout_seconds, "timeout-seconds");
    char* end = nullptr;
    const double seconds = g_ascii_strtod(o.timeout_seconds.c_str(), &end);
    if (end == nullptr || *end != '\0' || !std::isfinite(seconds) || seconds < 0.001 ||
        seconds > 3600) {
      return check.Fail(origin, o.timeout_seconds, "must be 0.001 to 3600 seconds");
    }
    t->timeout_ms = static_cast<int>(std::lround(seconds * 1000));
  }
  if (!o.connect_timeout.empty()) {
    if (!check.Whole(check.Flag(o.connect_timeout, "connect-timeout"), o.connect_timeout, 1,
                     3600000, &n)) {
      return false;
    }
    t->connect_timeout_ms = static_cast<int>(n);
  }
  if (!o.deadline.empty()) {
    if (!check.Whole(check.Flag(o.deadline, "deadline"), o.deadline, 1, host::kMaxDeadlineMs, &n)) {
      return false;
    }
    t->deadline_ms = static_cast<int>(n);
  }
  return true;
}

void Note(std::vector<SettingSource>* sources, const std::string& key, const std::string& value,
          const std::string& from) {
  if (sources != nullptr) {
    sources->push_back({key, value, from});
  }
}

// "protocol" and "attempts" of the commands and of the transit.
bool ProtocolSettings(const Options& o, bool transit, Checker& check, host::ChannelConfig* c,
                      std::vector<SettingSource>* sources) {
  std::string protocol;
  if (!o.framing.empty()) {
    if (!FramingText(o.framing, &protocol)) {
      return check.Fail(check.Flag(o.framing, "framing"), o.framing,
                        "want plain, crc, or the \"protocol\" number 1, 3, 4 or 5");
    }
    c->params["protocol"] = protocol;
    c->protocol_settings["protocol"] = protocol;
    Note(sources, "protocol", protocol, o.Given(o.framing, "framing"));
  } else {
    const bool from_file = (transit ? c->protocol_settings : c->params).count("protocol") > 0;
    for (auto [settings, object] :
         {std::pair{&c->params, "params"}, std::pair{&c->protocol_settings, "protocol_settings"}}) {
      const auto it = settings->find("protocol");
      if (it == settings->end()) {
        (*settings)["protocol"] = kDefaultProtocol;
        continue;
      }
      if (!FramingText(it->second, &protocol)) {
        return check.Fail(check.File(object, "protocol"), it->second,
                          "must be 1, 3, 4 (CRC-16) or 5 (plain)");
      }
    }
    Note(sources, "protocol", (transit ? c->protocol_settings : c->params)["protocol"],
         from_file ? "channel file" : "default");
  }
  long long n = 0;
  if (!o.attempts.empty()) {
    if (!check.Whole(check.Flag(o.attempts, "attempts"), o.attempts, 0, 2147483647, &n)) {
      return false;
    }
    c->params["attempts"] = std::to_string(n);
    c->protocol_settings["attempts"] = std::to_string(n);
    Note(sources, "attempts", std::to_string(n), o.Given(o.attempts, "attempts"));
  } else {
    for (auto [settings, object] :
         {std::pair{&c->params, "params"}, std::pair{&c->protocol_settings, "protocol_settings"}}) {
      const auto it = settings->find("attempts");
      if (it != settings->end() &&
          !check.Whole(check.File(object, "attempts"), it->second, 0, 2147483647, &n)) {
        return false;
      }
    }
    const host::Settings& used = transit ? c->protocol_settings : c->params;
    const auto it = used.find("attempts");
    if (it != used.end()) {
      Note(sources, "attempts", it->second, "channel file");
    } else {
      Note(sources, "attempts", transit ? "0" : "3",
           transit ? "module default: one try while the device is busy" : "module default");
    }
  }
  return true;
}

// The fixed unit identifier of the frames: -a is accepted with that value
// alone (transit-modbus takes -a as its instrument's address instead).
bool Unit(const Options& o, bool transit, Checker& check) {
  if (o.unit.empty()) {
    return true;
  }
  const Origin origin = check.Flag(o.unit, "unit");
  long long n = -1;
  std::string ignored;
  if (!ParseNumber(o.unit, "-a", 0, 255, 0, &n, &ignored)) {
    n = -1;
  }
  const int fixed = transit ? kTransitUnit : kCommandUnit;
  if (n != fixed) {
    return check.Fail(origin, o.unit,
                      transit ? "the transit exchanges always carry unit 0; the module sets it"
                              : "this protocol always addresses unit 247 (0xF7); the module "
                                "puts it in every command frame, so a MODBUS/TCP server that "
                                "serves only another unit does not answer");
  }
  return true;
}

struct PortSetting {
  const std::string Options::*field;
  const char* option;
  const char* key;
  const char* module_default;
};

constexpr PortSetting kPortSettings[] = {
    {&Options::bandwidth, "bandwidth", "bandwidth", "none: required for a line set-up"},
    {&Options::data_bits, "data-bits", "dataBits", "8"},
    {&Options::stop_bits, "stop-bits", "stopBits", "1"},
    {&Options::parity, "parity", "parity", "0 (none)"},
    {&Options::rec_begin_timeout, "rec-begin-timeout", "recBeginTimeout", "1000 bit times"},
    {&Options::rec_bytes_timeout, "rec-bytes-timeout", "recBytesTimeout",
     "64 bit times, at least 10 ms"},
};

// Whether `value` of the transit setting `key` is one the module takes.
std::string PortSettingProblem(const std::string& key, long long value) {
  if (key == "bandwidth") {
    const auto& rates = limits::kLineBitRates;
    return std::find(rates.begin(), rates.end(), value) != rates.end()
               ? ""
               : "must be one of " + limits::LineBitRateList() + " bit/s";
  }
  if (key == "dataBits") {
    return value >= 5 && value <= 8 ? "" : "must be 5 to 8";
  }
  if (key == "stopBits") {
    return value == 1 || value == 2 ? "" : "must be 1 or 2";
  }
  if (key == "parity") {
    return value >= 0 && value <= 4 ? ""
                                    : "must be 0 (none), 1 (odd), 2 (even), 3 (mark) or 4 (space)";
  }
  return value >= 1 && value <= 86400000 ? "" : "must be 1 to 86400000 ms";
}

bool PortSettings(const Options& o, bool writes, Checker& check, host::ChannelConfig* c,
                  std::vector<SettingSource>* sources) {
  // The module reads "bandwidth" for every transit write, line set-up or not.
  if (writes && o.bandwidth.empty() && c->port_settings.count("bandwidth") == 0) {
    return check.Usage("--bandwidth is required for a transit write: the line's bit rate, one of " +
                       limits::LineBitRateList() +
                       " (or \"bandwidth\" in the channel file's port_settings)");
  }
  for (const PortSetting& s : kPortSettings) {
    const std::string& flag = o.*s.field;
    long long value = 0;
    if (!flag.empty()) {
      const Origin origin = check.Flag(flag, s.option);
      if (&flag == &o.parity) {
        // The words of -P, or the module's number.
        host::Parity parity = host::Parity::kNone;
        std::string problem;
        if (!host::ParseParity(flag, host::ParityLine::kTransit, &parity, &problem)) {
          return check.Fail(origin, flag, problem);
        }
        value = host::ParityNumber(parity);
      } else if (std::string ignored; !ParseNumber(flag, origin.name.c_str(), -2147483647,
                                                   2147483647, 0, &value, &ignored)) {
        // The range the setting has, not the parser's.
        return check.Fail(origin, flag, "not a whole number; " + PortSettingProblem(s.key, -1));
      }
      if (const std::string problem = PortSettingProblem(s.key, value); !problem.empty()) {
        return check.Fail(origin, flag, problem);
      }
      c->port_settings[s.key] = std::to_string(value);
      Note(sources, s.key, std::to_string(value), origin.name);
      continue;
    }
    const auto it = c->port_settings.find(s.key);
    if (it == c->port_settings.end()) {
      Note(sources, s.key, "", std::string("module default ") + s.module_default);
      continue;
    }
    const Origin origin = check.File("port_settings", s.key);
    if (!check.Base0(origin, it->second, &value)) {
      return false;
    }
    if (const std::string problem = PortSettingProblem(s.key, value); !problem.empty()) {
      return check.Fail(origin, it->second, problem);
    }
    Note(sources, s.key, it->second, "channel file");
  }
  return true;
}

}  // namespace

bool BuildChannel(const Options& o, unsigned sets, host::ChannelConfig* config, std::string* error,
                  std::string* file_error, std::vector<SettingSource>* sources) {
  const bool transit = (sets & (kTransitData | kTransitWanted | kInstrument)) != 0;
  host::ChannelConfig c;
  if (!o.channel_file.empty() && !host::LoadChannelFile(o.channel_file, &c, file_error)) {
    return false;
  }
  Checker check(o, error, file_error);
  const bool deadline_in_file = c.transport.deadline_ms > 0;
  if (!Transport(o, check, &c.transport) || !SerialLine(o, check, &c.transport) ||
      !Timing(o, check, &c.transport) || !ProtocolSettings(o, transit, check, &c, sources) ||
      ((sets & kInstrument) == 0 && !Unit(o, transit, check)) ||
      (transit &&
       !PortSettings(o, (sets & (kTransitData | kInstrument)) != 0, check, &c, sources))) {
    return false;
  }
  Note(sources, "deadline", std::to_string(host::EffectiveDeadlineMs(c)) + " ms",
       !o.deadline.empty() ? o.Given(o.deadline, "deadline")
       : deadline_in_file  ? "channel file"
                           : "default: the receive timeout x (attempts + 2)");
  *config = std::move(c);
  return true;
}

}  // namespace dravik::cli
