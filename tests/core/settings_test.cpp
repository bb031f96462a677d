/*
 * Checks the settings that are changed by name and text: their defaults, which values SetSetting
 * takes, and how the decode thread count is worked out. SetSetting parses a text and stores the
 * result in one process-wide set, which CurrentSettings reports. The tests keep that report in a
 * Settings object of their own, which later changes do not reach, so they ask again after each
 * change they want to see.
 */
#include "core/settings.h"

#include <gtest/gtest.h>

namespace strova::core {
namespace {

// Resetting before a test removes what earlier code stored; resetting after it keeps this test's
// port, passwords and modes out of other suites in the same process.
class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetSettings(); }
  void TearDown() override { ResetSettings(); }
};

TEST_F(SettingsTest, DefaultsAreInPlace) {
  const Settings s = CurrentSettings();
  EXPECT_EQ(s.serverPort, 5191);
  EXPECT_EQ(s.ssdpDestinations[0].address, "255.255.255.255");
  EXPECT_EQ(s.ssdpDestinations[0].port, 1900);
  EXPECT_EQ(s.ssdpDestinations[1].address, "239.255.255.250");
  EXPECT_EQ(s.ssdpDestinations[1].port, 1900);
  // Compared with DefaultSettings rather than a literal, so the default address can change without
  // touching this test.
  EXPECT_EQ(s.serverAddresses[0], DefaultSettings().serverAddresses[0]);
  EXPECT_NE(s.serverPassword, s.peerPassword);
  EXPECT_EQ(s.framesInFlight, kDefaultFramesInFlight);
  EXPECT_GT(s.framesInFlight, 1u) << "the window, not lock-step";
  EXPECT_FALSE(s.literalTransport) << "adaptive sending";
  EXPECT_EQ(s.decodeThreads, 0u) << "from the processors";
}

TEST_F(SettingsTest, DecodeThreadCountIsTheSettingOrOnePerUsableProcessorWithinTheLimit) {
  // A local object is enough here, because both functions under test take the settings as an
  // argument; the process-wide set stays as it is.
  Settings s = DefaultSettings();
  const uint32_t automatic = DecodeThreadCount(s);
  EXPECT_GE(automatic, 1u);
  EXPECT_LE(automatic, kMaxDecodeThreadsSetting);
  EXPECT_TRUE(DecodeThreadsFollowLoad(s)) << "auto: as many as the load needs";
  for (const uint32_t wanted : {1u, 4u, kMaxDecodeThreadsSetting}) {
    s.decodeThreads = wanted;
    EXPECT_EQ(DecodeThreadCount(s), wanted);
    EXPECT_FALSE(DecodeThreadsFollowLoad(s)) << "an explicit count shares among all";
  }
  // Assigning the field goes around SetSetting's range check, so the limit has to be applied a
  // second time where the count is worked out.
  s.decodeThreads = kMaxDecodeThreadsSetting + 1;  // not through SetSetting, still bounded
  EXPECT_EQ(DecodeThreadCount(s), kMaxDecodeThreadsSetting);
}

struct SettingCase {
  const char* name;
  const char* value;
  bool accepted;
};

TEST_F(SettingsTest, AcceptsWellFormedValuesAndRefusesTheRest) {
  // Rows sit on both sides of each limit. Ports run from 1 to 65535, and frames in flight and
  // decode threads from 1 to 32. A password is 32 hex digits in either case, so 31 and 33 digits
  // fail. Indexed names stop at 1, so index 2 is an unknown name. Numbers must use up the whole
  // text, which is why "51a" and "4x" fail, and mode names are case-sensitive. "auto" is the only
  // way to ask for automatic threads by text, although it is stored as 0.
  const SettingCase cases[] = {
      {"server.address.0", "10.1.2.3", true},
      {"server.address.1", "192.168.0.1", true},
      {"server.address.0", "10.1.2", false},
      {"server.address.0", "example.com", false},
      {"server.address.2", "10.1.2.3", false},
      {"server.port", "1", true},
      {"server.port", "65535", true},
      {"server.port", "0", false},
      {"server.port", "65536", false},
      {"server.port", "51a", false},
      {"server.port", "", false},
      {"server.password", "00112233445566778899aabbccddeeff", true},
      {"server.password", "00112233445566778899AABBCCDDEEFF", true},
      {"server.password", "00112233445566778899aabbccddeef", false},
      {"server.password", "00112233445566778899aabbccddeeffa", false},
      {"peer.password", "zz112233445566778899aabbccddeeff", false},
      {"peer.password", "ffeeddccbbaa99887766554433221100", true},
      {"ssdp.destination.0", "127.0.0.1:19000", true},
      {"ssdp.destination.1", "127.0.0.1:1900", true},
      {"ssdp.destination.0", "127.0.0.1", false},
      {"ssdp.destination.0", "127.0.0.1:", false},
      {"ssdp.destination.0", "127.0.0.1:0", false},
      {"ssdp.destination.0", "127.0.0:1900", false},
      {"ssdp.destination.2", "127.0.0.1:1900", false},
      {"playback.frames_in_flight", "1", true},
      {"playback.frames_in_flight", "5", true},
      {"playback.frames_in_flight", "32", true},
      {"playback.frames_in_flight", "0", false},
      {"playback.frames_in_flight", "33", false},
      {"playback.frames_in_flight", "-1", false},
      {"playback.frames_in_flight", "", false},
      {"playback.decode_threads", "1", true},
      {"playback.decode_threads", "32", true},
      {"playback.decode_threads", "auto", true},
      {"playback.decode_threads", "0", false},
      {"playback.decode_threads", "33", false},
      {"playback.decode_threads", "4x", false},
      {"playback.decode_threads", "", false},
      {"transport.mode", "literal", true},
      {"transport.mode", "adaptive", true},
      {"transport.mode", "Literal", false},
      {"transport.mode", "", false},
      {"no.such.setting", "1", false},
      {"", "", false},
  };
  for (const SettingCase& c : cases) {
    // Each row starts from the defaults, so no row depends on its place in the table.
    ResetSettings();
    EXPECT_EQ(SetSetting(c.name, c.value), c.accepted) << c.name << " = " << c.value;
  }
  EXPECT_FALSE(SetSetting(nullptr, "1"));
  EXPECT_FALSE(SetSetting("server.port", nullptr));
}

TEST_F(SettingsTest, AcceptedValuesAreStored) {
  // Index 1 is set and index 0 left alone, so a mix-up of the two would show below.
  ASSERT_TRUE(SetSetting("server.address.1", "10.9.8.7"));
  ASSERT_TRUE(SetSetting("server.port", "6000"));
  // Each pair of digits spells its own index, so byte i must equal i; swapped digits or a reversed
  // order would fail the loop below.
  ASSERT_TRUE(SetSetting("peer.password", "009e604a6e419cd6a010ed980eea3d8a"));
  ASSERT_TRUE(SetSetting("ssdp.destination.1", "127.0.0.1:4321"));
  ASSERT_TRUE(SetSetting("playback.frames_in_flight", "1"));
  ASSERT_TRUE(SetSetting("transport.mode", "literal"));
  ASSERT_TRUE(SetSetting("playback.decode_threads", "3"));
  Settings s = CurrentSettings();
  EXPECT_EQ(s.decodeThreads, 3u);
  ASSERT_TRUE(SetSetting("playback.decode_threads", "auto"));
  EXPECT_EQ(CurrentSettings().decodeThreads, 0u);
  // The object read before "auto" was set still holds 3 threads, so it is read again.
  s = CurrentSettings();
  EXPECT_EQ(s.framesInFlight, 1u);
  EXPECT_TRUE(s.literalTransport);
  EXPECT_EQ(s.serverAddresses[1], "10.9.8.7");
  EXPECT_EQ(s.serverAddresses[0], DefaultSettings().serverAddresses[0]);
  EXPECT_EQ(s.serverPort, 6000);
  for (int i = 0; i < kPasswordBytes; ++i) EXPECT_EQ(s.peerPassword[i], i);
  // The peer password was set, and the server's must not have moved with it.
  EXPECT_EQ(s.serverPassword, DefaultSettings().serverPassword);
  EXPECT_EQ(s.ssdpDestinations[1].address, "127.0.0.1");
  EXPECT_EQ(s.ssdpDestinations[1].port, 4321);
}

TEST_F(SettingsTest, RefusedValueChangesNothing) {
  // A value other than the default comes first, so a refusal that fell back to 5191 would show, as
  // would 70000 cut to 16 bits, which is 4464.
  ASSERT_TRUE(SetSetting("server.port", "7000"));
  EXPECT_FALSE(SetSetting("server.port", "70000"));
  EXPECT_FALSE(SetSetting("server.password", "0011"));
  // The address part is well formed and only the port is bad, so nothing may be stored until both
  // parts have been parsed.
  EXPECT_FALSE(SetSetting("ssdp.destination.0", "1.2.3.4:x"));
  const Settings s = CurrentSettings();
  EXPECT_EQ(s.serverPort, 7000);
  EXPECT_EQ(s.serverPassword, DefaultSettings().serverPassword);
  EXPECT_EQ(s.ssdpDestinations[0].address, "255.255.255.255");
}

}  // namespace
}  // namespace strova::core
