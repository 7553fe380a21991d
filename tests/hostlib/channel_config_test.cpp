// Channel files: what a good one yields and what a bad one is told.
#include "hostlib/channel_config.h"

#include <glib.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>

#include <string>

namespace dravik::host {
namespace {

TEST(ChannelFile, TcpChannelWithEverySettingsObject) {
  const char* text = R"({
    "transport": {"type": "tcp", "host": "127.0.0.1", "port": "1502", "timeout": 250,
                  "connectTimeout": "900"},
    "params": {"protocol": "5", "attempts": "3"},
    "protocol_settings": {"protocol": "1", "attempts": "2"},
    "port_settings": {"bandwidth": "9600", "dataBits": "8", "stopBits": "1", "parity": "0",
                      "recBeginTimeout": "200", "recBytesTimeout": "20"}
  })";
  ChannelConfig config;
  std::string error;
  ASSERT_TRUE(ParseChannelJson(text, "test", &config, &error)) << error;
  EXPECT_EQ(config.transport.kind, TransportConfig::Kind::kTcp);
  EXPECT_EQ(config.transport.host, "127.0.0.1");
  EXPECT_EQ(config.transport.port, 1502);
  EXPECT_EQ(config.transport.timeout_ms, 250);
  EXPECT_EQ(config.transport.connect_timeout_ms, 900);
  EXPECT_EQ(config.params, (Settings{{"protocol", "5"}, {"attempts", "3"}}));
  EXPECT_EQ(config.protocol_settings, (Settings{{"protocol", "1"}, {"attempts", "2"}}));
  EXPECT_EQ(config.port_settings.at("bandwidth"), "9600");
  EXPECT_EQ(config.port_settings.at("recBytesTimeout"), "20");
  EXPECT_EQ(config.transport.Describe(), "tcp 127.0.0.1:1502");
}

TEST(ChannelFile, SerialChannelAndProtocolSettingsTakenFromParams) {
  const char* text = R"({
    "transport": {"type": "serial", "path": "/dev/ttyUSB0", "baud": "19200", "dataBits": "7",
                  "parity": "even", "stopBits": "2"},
    "params": {"protocol": "3"}
  })";
  ChannelConfig config;
  std::string error;
  ASSERT_TRUE(ParseChannelJson(text, "test", &config, &error)) << error;
  EXPECT_EQ(config.transport.kind, TransportConfig::Kind::kSerial);
  EXPECT_EQ(config.transport.Describe(), "serial /dev/ttyUSB0 19200 7E2");
  EXPECT_EQ(config.transport.timeout_ms, 1000);
  EXPECT_EQ(config.protocol_settings, (Settings{{"protocol", "3"}}));
  EXPECT_TRUE(config.port_settings.empty());
}

TEST(ChannelFile, BadFilesNameTheFileAndTheMember) {
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"{", "f: not valid JSON: "},
      {"[1, 2]", "f: must hold one JSON object"},
      {R"({"parms": {}})", R"(f: unknown member "parms" (known: transport, params, )"},
      {R"({"params": "5"})", R"(f: "params" must be a JSON object)"},
      {R"({"params": {"protocol": 5}})",
       R"(f: "params.protocol" must be a JSON string, as the module reads it (write "5"))"},
      {R"({"params": {"protocl": "5"}})",
       R"(f: unknown member "params.protocl" (known: protocol, attempts))"},
      {R"({"port_settings": {"databits": "8"}})", R"(unknown member "port_settings.databits")"},
      {R"({"port_settings": {"bandwidth": true}})", R"("port_settings.bandwidth" must be a JSON)"},
      {R"({"transport": {"host": "h"}})", R"(f: "transport.type" is missing)"},
      {R"({"transport": {"type": "udp"}})", R"("transport.type" must be "tcp" or "serial")"},
      {R"({"transport": {"type": "tcp", "port": "502"}})", R"("transport.host" is missing)"},
      {R"({"transport": {"type": "tcp", "host": "h"}})", R"("transport.port" is missing)"},
      {R"({"transport": {"type": "tcp", "host": "h", "port": "70000"}})",
       R"("transport.port" must be a number from 1 to 65535, not "70000")"},
      {R"({"transport": {"type": "tcp", "host": "h", "port": [1]}})",
       R"("transport.port" must be a string or a whole number)"},
      {R"({"transport": {"type": "tcp", "host": "h", "port": "1", "timeout": "1s"}})",
       R"("transport.timeout" must be a number)"},
      {R"({"transport": {"type": "serial"}})", R"("transport.path" is missing)"},
      {R"({"transport": {"type": "serial", "path": "p", "parity": "mark"}})",
       R"("transport.parity" "mark": mark parity is for the line behind the device)"},
      {R"({"transport": {"type": "serial", "path": "p", "parity": "2"}})",
       R"("transport.parity" "2": want none, even or odd (N, E, O))"},
      {R"({"transport": {"type": "serial", "path": "p", "dataBits": "9"}})",
       R"("transport.dataBits" must be a number from 5 to 8)"},
      {R"({"transport": {"type": "tcp", "host": "h", "port": "1", "speed": "1"}})",
       R"(unknown member "transport.speed")"},
  };
  for (const auto& c : cases) {
    ChannelConfig config;
    std::string error;
    EXPECT_FALSE(ParseChannelJson(c.text, "f", &config, &error)) << c.text;
    EXPECT_NE(error.find(c.message), std::string::npos) << c.text << "\n  got: " << error;
  }
}

TEST(ChannelFile, LoadingReadsTheFileAndReportsAMissingOne) {
  gchar* path = nullptr;
  const int fd = g_file_open_tmp("channel-XXXXXX.json", &path, nullptr);
  ASSERT_GE(fd, 0);
  close(fd);
  const std::string text = R"({"params": {"protocol": "5"}})";
  ASSERT_TRUE(g_file_set_contents(path, text.c_str(), -1, nullptr));
  ChannelConfig config;
  std::string error;
  EXPECT_TRUE(LoadChannelFile(path, &config, &error)) << error;
  EXPECT_EQ(config.params.at("protocol"), "5");
  EXPECT_EQ(config.transport.kind, TransportConfig::Kind::kNone);
  g_remove(path);
  EXPECT_FALSE(LoadChannelFile(path, &config, &error));
  EXPECT_EQ(error.rfind(std::string("cannot read channel file ") + path + ": ", 0), 0U) << error;
  g_free(path);
}

TEST(ChannelFile, TheShippedExamplesLoad) {
  for (const char* name : {"channel-tcp.json", "channel-serial.json", "channel-transit.json"}) {
    ChannelConfig config;
    std::string error;
    EXPECT_TRUE(LoadChannelFile(std::string(DRAVIK_EXAMPLES_DIR) + "/" + name, &config, &error))
        << error;
    EXPECT_NE(config.transport.kind, TransportConfig::Kind::kNone) << name;
    EXPECT_EQ(config.params.count("protocol"), 1U) << name;
  }
}

TEST(ChannelFile, SerialLineNotation) {
  TransportConfig t;
  std::string error;
  ASSERT_TRUE(ParseSerialLine("7e2", &t, &error));
  EXPECT_EQ(t.data_bits, 7);
  EXPECT_EQ(t.parity, 'E');
  EXPECT_EQ(t.stop_bits, 2);
  for (const char* bad : {"9N1", "8X1", "8N3", "8N", "8N11"}) {
    EXPECT_FALSE(ParseSerialLine(bad, &t, &error)) << bad;
  }
}

}  // namespace
}  // namespace dravik::host
