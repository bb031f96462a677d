// The library through its C functions, with a hostile router on the LAN: it answers every
// search with a new location and trickles each answer a byte every 100 ms, so that one
// search would take minutes to give up. The lookup through the rendezvous server, the
// DVR's connection and the login go on meanwhile, and Uninit does not wait for the router.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/settings.h"
#include "peers/program_runner.h"
#include "strova.h"
#include "upnp_gateway/test_gateway.h"

namespace {

namespace fs = std::filesystem;
using strova::peers::testing::ProgramRunner;
using strova::test_support::GatewayBehaviour;
using strova::test_support::TestGateway;

constexpr const char* kRecording = "C:\\DVR-MPG4\\2010-08-17\\03\\15-13-12-C03-ALC.avi";

TEST(ConnectBesideASlowRouter, LookupConnectAndLoginDoNotWaitForTheRouter) {
  GatewayBehaviour behaviour;
  behaviour.trickleIntervalMs = 100;
  behaviour.newLocationEachAnswer = true;
  TestGateway gateway(behaviour);
  ASSERT_TRUE(gateway.Start());

  const fs::path folder =
      fs::temp_directory_path() / ("strova-slow-router-" + std::to_string(getpid()));
  fs::create_directories(folder);
  fs::copy_file(STROVA_PLAYBACK_FIXTURES "/qcif_3frames.m4v", folder / "ch03.m4v",
                fs::copy_options::overwrite_existing);
  std::ofstream(folder / "index.txt") << kRecording << " 25 176x144 ch03.m4v\n";
  std::ofstream(folder / "dvr.conf") << "user = admin 1234\nlookup-name = shop\n"
                                        "lookup-password = shop-pw\n";
  ProgramRunner server;
  ASSERT_TRUE(server.Start(STROVA_RENDEZVOUS_PATH, {"--host", "127.0.0.1", "--port", "0"}));
  const uint16_t serverPort = server.ListeningPort();
  ASSERT_NE(serverPort, 0);
  ProgramRunner dvr;
  ASSERT_TRUE(dvr.Start(STROVA_DVRSIM_PATH,
                        {"--folder", folder.string(), "--port", "0", "--config",
                         (folder / "dvr.conf").string(), "--server",
                         "127.0.0.1:" + std::to_string(serverPort)}));
  ASSERT_NE(dvr.WaitForLine("registration as 'shop': accepted"), "") << dvr.AllOutput();

  const std::string router = "127.0.0.1:" + std::to_string(gateway.ssdpPort());
  ASSERT_EQ(C_Strova_SetSetting("server.port", std::to_string(serverPort).c_str()), 1u);
  ASSERT_EQ(C_Strova_SetSetting("ssdp.destination.0", router.c_str()), 1u);
  ASSERT_EQ(C_Strova_SetSetting("ssdp.destination.1", router.c_str()), 1u);
  ASSERT_EQ(C_Strova_Init(0, 1), 1u);
  ASSERT_EQ(C_ConnectNATServer(), 1u) << server.AllOutput();
  // The server's acceptance started the search: the router is trickling its first answer.
  ASSERT_TRUE(gateway.WaitForTrickles(1, 20'000));

  char name[] = "shop";
  char password[] = "shop-pw";
  // Held by the router, the lookup's reply would wait behind four fetches of 5 s each and
  // the call fail with -9 after 10 s.
  EXPECT_EQ(C_ConnectUser1(name, password), 1u)
      << "last error " << C_GetNetLocalPort() << "\n"
      << server.AllOutput() << dvr.AllOutput();
  char user[] = "admin";
  char userPassword[] = "1234";
  EXPECT_EQ(C_LoginDVRServer(user, userPassword), 1u);
  EXPECT_EQ(C_Strova_GetTotalChannels(), 16);
  EXPECT_EQ(gateway.TricklesFinished(), 0) << "all of it while the router still trickled";

  // The search is cut short: no answer was read to its end, none was waited for.
  EXPECT_EQ(C_Strova_Uninit(), 1u);
  EXPECT_EQ(gateway.TricklesFinished(), 0);
  EXPECT_LE(gateway.TricklesBegun(), 4) << "at most four locations are fetched";
  gateway.Stop();
  dvr.Stop();
  server.Stop();
  strova::core::ResetSettings();
  fs::remove_all(folder);
}

}  // namespace
