// Transit writes: the line-parameter block, the settings and their refusals,
// the state they reset and the busy retries; open and close.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/transit/transit_fixture.h"
#include "transit/transit_settings.h"

namespace dravik::testing {
namespace {

class TransitSendTest : public TransitTest {
 protected:
  // Sends `data` as one host segment with the given reserved word.
  std::int32_t Send(ByteVector data, std::uint32_t reserved = 0) {
    data_ = std::move(data);
    segment_ = Segment{data_.data(), static_cast<std::uint32_t>(data_.size()), reserved};
    return VRX5_TransitSend(host_.ctx(), &segment_, 1);
  }
  const TransitRequest& LastRequest() const { return device_.requests().back(); }

  ByteVector data_;
  Segment segment_{};
};

TEST_F(TransitSendTest, WriteWithLineSetUpFramesBlockAndData) {
  device_.Answer(Bytes("00 00"));
  EXPECT_EQ(Send(Bytes("AB CD")), 0);
  ASSERT_EQ(host_.sends().size(), 1U);
  EXPECT_EQ(host_.sends()[0].bytes, TransitFrame(1, 0, Bytes("42 05 60 AB CD")));
  EXPECT_EQ(host_.sends()[0].segment_count, 1);
  EXPECT_EQ(host_.sends()[0].answer_size, 13);
  EXPECT_EQ(host_.flushes(), std::vector<std::int32_t>{-1});
  EXPECT_TRUE(log_.lines().empty()) << Describe(log_.lines());
}

TEST_F(TransitSendTest, NoSegmentsSendJustTheBlock) {
  for (const std::int32_t count : {0, -1}) {
    host_.ClearRecords();
    device_.Answer(Bytes("00 00"));
    EXPECT_EQ(VRX5_TransitSend(host_.ctx(), nullptr, count), 0);
    ASSERT_EQ(device_.requests().size(), count == 0 ? 1U : 2U);
    EXPECT_EQ(LastRequest().function_code, 0x42);
    EXPECT_EQ(LastRequest().data, Bytes("05 60"));
  }
}

TEST_F(TransitSendTest, NonZeroReservedWordTurnsTheSetUpOffForTheWholeWrite) {
  ByteVector a = Bytes("01 02");
  ByteVector b = Bytes("03");
  Segment segments[] = {{a.data(), 2, 0}, {b.data(), 1, 9}};
  host_.SetPortSetting("dataBits", "9");  // never read without the set-up
  device_.Answer(Bytes("00 00"));
  EXPECT_EQ(VRX5_TransitSend(host_.ctx(), segments, 2), 0);
  EXPECT_EQ(LastRequest().function_code, 0x43);
  EXPECT_EQ(LastRequest().data, Bytes("01 02 03"));
  EXPECT_TRUE(log_.lines().empty()) << Describe(log_.lines());
}

struct LineCase {
  const char* bandwidth;
  const char* data_bits;  // null: absent
  const char* stop_bits;
  const char* parity;
  const char* block;
};

TEST_F(TransitSendTest, LineParameterBlock) {
  const LineCase cases[] = {
      {"9600", nullptr, nullptr, nullptr, "05 60"},
      {"115200", "7", "2", "2", "0B 4E"},
      {"0x2580", "8", "1", "0", "05 60"},
      {"300", "5", "1", "1", "00 02"},
      {"600", "6", "2", "3", "01 AA"},
      {"56000", "8", "1", "4", "0A E6"},
      {"14400", "", "", "", "06 60"},
      {"0x1C200", "010", "0x2", "04", "0B EE"},
  };
  for (const LineCase& c : cases) {
    host_.SetPortSetting("bandwidth", c.bandwidth);
    for (const auto& [key, value] :
         {std::pair{"dataBits", c.data_bits}, {"stopBits", c.stop_bits}, {"parity", c.parity}}) {
      if (value != nullptr) {
        host_.SetPortSetting(key, value);
      } else {
        host_.RemovePortSetting(key);
      }
    }
    device_.Answer(Bytes("00 00"));
    EXPECT_EQ(Send({}), 0) << c.bandwidth;
    EXPECT_EQ(Hex(LastRequest().data), c.block) << c.bandwidth;
  }
}

struct WrongCase {
  const char* key;
  const char* value;  // null: remove the member
};

TEST_F(TransitSendTest, WrongSettingsAreRefusedBeforeAnythingChanges) {
  const WrongCase cases[] = {
      {"bandwidth", nullptr}, {"bandwidth", "0"},     {"bandwidth", "9601"}, {"bandwidth", "09600"},
      {"bandwidth", "abc"},   {"bandwidth", "-9600"}, {"bandwidth", ""},     {"dataBits", "9"},
      {"dataBits", "4"},      {"stopBits", "0"},      {"stopBits", "3"},     {"parity", "5"},
      {"parity", "-1"},
  };
  for (const WrongCase& c : cases) {
    host_.SetPortSetting("bandwidth", "9600");
    for (const char* key : {"dataBits", "stopBits", "parity"}) {
      host_.RemovePortSetting(key);
    }
    if (c.value != nullptr) {
      host_.SetPortSetting(c.key, c.value);
    } else {
      host_.RemovePortSetting(c.key);
    }
    FillTransitData();
    const TransitData before = td();
    host_.ClearRecords();
    log_.Clear();
    EXPECT_EQ(Send(Bytes("01")), 3) << c.key << "=" << (c.value ? c.value : "(absent)");
    EXPECT_TRUE(host_.sends().empty());
    EXPECT_TRUE(host_.flushes().empty());
    EXPECT_TRUE(TransitDataIs(before)) << c.key;
    EXPECT_EQ(log_.lines(),
              (std::vector<LogLine>{{G_LOG_LEVEL_CRITICAL,
                                     std::string("L_Dravik: VRX5_TransitSend: Wrong ") + c.key}}))
        << Describe(log_.lines());
  }
}

TEST_F(TransitSendTest, LineSettingsAreCheckedInOrder) {
  host_.SetPortSetting("dataBits", "9");
  host_.SetPortSetting("parity", "9");
  EXPECT_EQ(Send({}), 3);
  EXPECT_EQ(
      log_.lines(),
      (std::vector<LogLine>{{G_LOG_LEVEL_CRITICAL, "L_Dravik: VRX5_TransitSend: Wrong dataBits"}}));
}

TEST_F(TransitSendTest, MissingStateIsRefused) {
  const std::string message = "L_Dravik: VRX5_TransitSend: ASSERT args";
  ByteVector byte = Bytes("01");
  Segment segment{byte.data(), 1, 0};

  host_.set_self_returns_null(true);
  EXPECT_EQ(VRX5_TransitSend(host_.ctx(), &segment, 1), 3);
  host_.set_self_returns_null(false);

  JsonObject* protocol_settings = host_.channel().protocol_settings;
  host_.channel().protocol_settings = nullptr;
  EXPECT_EQ(VRX5_TransitSend(host_.ctx(), &segment, 1), 3);
  host_.channel().protocol_settings = protocol_settings;

  JsonObject* port_settings = host_.channel().port_settings;
  host_.channel().port_settings = nullptr;
  EXPECT_EQ(VRX5_TransitSend(host_.ctx(), &segment, 1), 3);
  host_.channel().port_settings = port_settings;

  ASSERT_EQ(VRX5_TransitCloseSelf(host_.ctx()), 0);
  EXPECT_EQ(VRX5_TransitSend(host_.ctx(), &segment, 1), 3);
  EXPECT_EQ(VRX5_TransitSend(nullptr, &segment, 1), 3);

  EXPECT_EQ(log_.Count(G_LOG_LEVEL_CRITICAL, message), 5);
  EXPECT_EQ(log_.lines().size(), 5U);
  EXPECT_TRUE(host_.sends().empty());
}

TEST_F(TransitSendTest, AcceptedWriteResetsTheStateEvenWhenTheExchangeFails) {
  FillTransitData();
  device_.Exception(2);
  EXPECT_EQ(Send(Bytes("01")), 15);
  EXPECT_EQ(td().pos, 0);
  EXPECT_EQ(td().filled, 0);
  EXPECT_EQ(td().awaiting, 1);
  EXPECT_EQ(host_.sends().size(), 1U);  // ordinary failures are not repeated
  EXPECT_EQ(host_.flushes(), std::vector<std::int32_t>{-1});
}

TEST_F(TransitSendTest, FlushFailureDoesNotChangeTheStatus) {
  host_.flush_result = 42;
  device_.Answer(Bytes("00 00"));
  EXPECT_EQ(Send(Bytes("01")), 0);
  EXPECT_TRUE(
      log_.Has(G_LOG_LEVEL_CRITICAL, "L_Dravik:KernelFlush: vrx5_kernel_flush return error (42)"));
}

struct TimeoutCase {
  const char* bandwidth;
  const char* begin;  // "recBeginTimeout"; null: absent
  const char* bytes;  // "recBytesTimeout"
  double begin_timeout;
  double bytes_timeout;
};

TEST_F(TransitSendTest, TimeoutsFromSettingsOrBitRate) {
  const TimeoutCase cases[] = {
      {"9600", nullptr, nullptr, 1000.0 / 9600, 0.01},
      {"300", nullptr, nullptr, 1000.0 / 300, 64.0 / 300},
      {"9600", nullptr, "5", 1000.0 / 9600, 0.01},
      {"9600", "-1", "0", 1000.0 / 9600, 0.01},
      {"9600", "0", "-20", 1000.0 / 9600, 0.01},
      {"1200", "250", "0x20", 0.25, 0.032},
      {"115200", "", "", 1000.0 / 115200, 0.01},
      {"2400", "1", "2000", 0.001, 2.0},
  };
  for (const TimeoutCase& c : cases) {
    host_.SetPortSetting("bandwidth", c.bandwidth);
    for (const auto& [key, value] :
         {std::pair{"recBeginTimeout", c.begin}, {"recBytesTimeout", c.bytes}}) {
      if (value != nullptr) {
        host_.SetPortSetting(key, value);
      } else {
        host_.RemovePortSetting(key);
      }
    }
    device_.Answer(Bytes("00 00"));
    ASSERT_EQ(Send({}), 0);
    EXPECT_DOUBLE_EQ(td().begin_timeout, c.begin_timeout) << c.bandwidth << " " << c.begin;
    EXPECT_DOUBLE_EQ(td().bytes_timeout, c.bytes_timeout) << c.bandwidth << " " << c.bytes;
  }
}

TEST_F(TransitSendTest, BusyDeviceIsTriedAttemptsTimes) {
  host_.SetProtocolSetting("attempts", "3");
  device_.Exception(6).Exception(6).Exception(6).Answer(Bytes("00 00"));
  EXPECT_EQ(Send(Bytes("01")), 15);
  EXPECT_EQ(host_.sends().size(), 3U);
  EXPECT_EQ(FakeClock::Pauses(), (std::vector<std::uint64_t>{1000000, 1000000}));
  EXPECT_EQ(log_.Count(G_LOG_LEVEL_DEBUG, "L_Dravik:L_DRAVIK_TalkBase: Attempt talk one more"), 2);
  EXPECT_EQ(host_.flushes().size(), 1U);
}

TEST_F(TransitSendTest, OrdinaryFailuresAreNotRepeated) {
  host_.SetProtocolSetting("attempts", "0x10");
  device_.Corrupt(Bytes("00 00"), false);
  EXPECT_EQ(Send(Bytes("01")), 14);
  device_.SendFails(-4);
  EXPECT_EQ(Send(Bytes("01")), -4);
  EXPECT_EQ(host_.sends().size(), 2U);
  EXPECT_TRUE(FakeClock::Pauses().empty());
}

struct BoundCase {
  std::int32_t protocol;
  std::uint32_t reserved;  // 0: write with the 2-byte block
  std::size_t fits;        // host bytes of a 256-byte frame
};

TEST_F(TransitSendTest, RequestFrameBoundForBothFramingsAndBothWrites) {
  const BoundCase cases[] = {{1, 1, 245}, {1, 0, 243}, {5, 1, 248}, {5, 0, 246}};
  for (const BoundCase& c : cases) {
    TransitDevice device(host_, c.protocol);
    host_.SetProtocolSetting("protocol", std::to_string(c.protocol).c_str());
    host_.ClearRecords();
    log_.Clear();
    device.Answer(Bytes("00 00"));
    EXPECT_EQ(Send(ByteVector(c.fits, 0x11), c.reserved), 0) << c.protocol << "/" << c.reserved;
    ASSERT_EQ(host_.sends().size(), 1U);
    EXPECT_EQ(host_.sends()[0].bytes.size(), 256U);
    EXPECT_EQ(host_.sends()[0].answer_size, c.protocol == 5 ? 10 : 13);

    EXPECT_EQ(Send(ByteVector(c.fits + 1, 0x11), c.reserved), 3);
    EXPECT_EQ(host_.sends().size(), 1U);
    EXPECT_EQ(log_.Count(G_LOG_LEVEL_CRITICAL, "L_Dravik:CreateModBusADU: Request too big"), 1);
  }
}

TEST_F(TransitSendTest, PlainFraming) {
  TransitDevice device(host_, 5);
  host_.SetProtocolSetting("protocol", "5");
  device.Answer(Bytes("00 00"));
  EXPECT_EQ(Send(Bytes("AB"), 1), 0);
  EXPECT_EQ(Hex(host_.sends()[0].bytes), "00 00 00 00 00 03 00 43 AB");
}

TEST(TransitOpenClose, OpenCloseAndReopen) {
  LogCapture log;
  FakeHost host;
  ChannelRecord& channel = host.channel();
  EXPECT_EQ(VRX5_TransitCloseSelf(host.ctx()), 0);  // nothing open
  ASSERT_EQ(VRX5_TransitOpenSelf(host.ctx()), 0);
  auto* td = static_cast<TransitData*>(channel.transit);
  ASSERT_NE(td, nullptr);
  EXPECT_EQ(td->pos, 0);
  EXPECT_EQ(td->filled, 0);
  EXPECT_EQ(td->begin_timeout, 0.0);
  EXPECT_EQ(td->bytes_timeout, 0.0);
  EXPECT_EQ(td->awaiting, 1);

  // Opening again starts afresh in the same record: nothing is lost.
  td->pos = 7;
  td->filled = 9;
  td->begin_timeout = 2.0;
  td->awaiting = 0;
  ASSERT_EQ(VRX5_TransitOpenSelf(host.ctx()), 0);
  EXPECT_EQ(channel.transit, td);
  EXPECT_EQ(td->pos, 0);
  EXPECT_EQ(td->filled, 0);
  EXPECT_EQ(td->begin_timeout, 0.0);
  EXPECT_EQ(td->awaiting, 1);

  EXPECT_EQ(VRX5_TransitCloseSelf(host.ctx()), 0);
  EXPECT_EQ(channel.transit, nullptr);
  EXPECT_EQ(VRX5_TransitFlushSelf(host.ctx()), 0);
  EXPECT_EQ(VRX5_TransitFlushSelf(nullptr), 0);
  EXPECT_TRUE(log.lines().empty());
  EXPECT_TRUE(host.sends().empty());
  EXPECT_TRUE(host.flushes().empty());
}

TEST(TransitOpenClose, NoChannelRecord) {
  LogCapture log;
  FakeHost host;
  host.set_self_returns_null(true);
  EXPECT_EQ(VRX5_TransitOpenSelf(host.ctx()), 3);
  EXPECT_EQ(VRX5_TransitCloseSelf(host.ctx()), 3);
  EXPECT_EQ(VRX5_TransitOpenSelf(nullptr), 3);
  EXPECT_EQ(log.lines(),
            (std::vector<LogLine>{
                {G_LOG_LEVEL_CRITICAL, "L_Dravik: VRX5_TransitOpenSelf: ASSERT args"},
                {G_LOG_LEVEL_CRITICAL, "L_Dravik: VRX5_TransitCloseSelf: ASSERT args"},
                {G_LOG_LEVEL_CRITICAL, "L_Dravik: VRX5_TransitOpenSelf: ASSERT args"}}));
  EXPECT_EQ(host.channel().transit, nullptr);
}

TEST(TransitSettings, BaudTable) {
  EXPECT_EQ(BaudIndex(300), 0);
  EXPECT_EQ(BaudIndex(9600), 5);
  EXPECT_EQ(BaudIndex(115200), 11);
  EXPECT_FALSE(BaudIndex(0).has_value());
  EXPECT_FALSE(BaudIndex(57600).has_value());
}

}  // namespace
}  // namespace dravik::testing
