// The library through its C functions, with a hostile router on the LAN: it answers every
// search with a new location and trickles each answer a byte every 100 ms, so that one
// search would take minutes to give up. The lookup through the rendezvous server, the
// DVR's connection and the login go on meanwhile, and Uninit does not wait for the router.
#include <gtest/gtest.h>

#include <string>

#include "core/settings.h"
#include "peers/program_runner.h"
#include "peers/registered_dvr.h"
#include "strova.h"
#include "upnp_gateway/test_gateway.h"

namespace {

using strova::peers::testing::ProgramRunner;
using strova::peers::testing::RegisteredDvr;
using strova::test_support::GatewayBehaviour;
using strova::test_support::TestGateway;

constexpr const char* kRecording = "C:\\DVR-MPG4\\2010-08-17\\03\\15-13-12-C03-ALC.avi";

TEST(ConnectBesideASlowRouter, LookupConnectAndLoginDoNotWaitForTheRouter) {
  GatewayBehaviour behaviour;
  behaviour.trickleIntervalMs = 100;
  behaviour.newLocationEachAnswer = true;
  TestGateway gateway(behaviour);
  ASSERT_TRUE(gateway.Start());

  RegisteredDvr peers;
  std::string error;
  ASSERT_TRUE(peers.Start("strova-slow-router-", kRecording, &error)) << error;
  const uint16_t serverPort = peers.serverPort();
  ProgramRunner& server = peers.server();
  ProgramRunner& dvr = peers.dvr();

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
  peers.Stop();
  strova::core::ResetSettings();
}

}  // namespace
