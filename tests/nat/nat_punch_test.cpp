// The library reaching a DVR through real Linux NAT: network namespaces with nftables
// masquerade routers, the rendezvous server on the public side, strova-dvrsim behind one
// router and the library (in nat_library_client) behind another or the same one.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "nat/nat_topology.h"
#include "nat/network_namespaces.h"
#include "peers/program_runner.h"

namespace {

namespace fs = std::filesystem;
using strova::nat::testing::FfmpegPath;
using strova::nat::testing::CommandResult;
using strova::nat::testing::IpPath;
using strova::nat::testing::kServerAddress;
using strova::nat::testing::NatTopology;
using strova::nat::testing::NetworkNamespaces;
using strova::nat::testing::PortChoice;
using strova::nat::testing::RunCommand;
using strova::nat::testing::WanInput;
using strova::nat::testing::WhyNamespacesCannotBeBuilt;
using strova::peers::testing::ProgramRunner;

constexpr const char* kRecording = "C:\\DVR-MPG4\\2010-08-17\\03\\15-13-12-C03-ALC.avi";
constexpr const char* kServerPort = "5191";
// Eight pairs' worth, on the server's address.
constexpr const char* kRelayPorts = "5300-5315";
// Worst case of C_ConnectUser1: 10,000 ms for the lookup reply, the public entry's
// 300 + 5,000 ms, then 1,000 + 10,000 ms of waiting on the peer status; a little slack on top.
constexpr long long kConnectUser1LimitMs = 10'000 + 16'300 + 1'500;
// A query's own time-out (10 s) with slack.
constexpr long long kQueryLimitMs = 10'000 + 1'500;

// "call key=value ..." lines of nat_library_client, by call.
using CallResults = std::map<std::string, std::map<std::string, std::string>>;

CallResults ParseResults(const std::string& output) {
  CallResults results;
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string call, word;
    words >> call;
    while (words >> word) {
      const size_t equals = word.find('=');
      if (equals != std::string::npos) {
        results[call][word.substr(0, equals)] = word.substr(equals + 1);
      }
    }
  }
  return results;
}

std::string RawValue(const CallResults& results, const std::string& call, const std::string& key) {
  const auto c = results.find(call);
  if (c == results.end()) return "?";
  const auto k = c->second.find(key);
  return k == c->second.end() ? "?" : k->second;
}

long long Number(const CallResults& results, const std::string& call, const std::string& key) {
  const auto c = results.find(call);
  if (c == results.end()) return -999'999;
  const auto k = c->second.find(key);
  return k == c->second.end() ? -999'999 : std::stoll(k->second);
}

class NatPunch : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = WhyNamespacesCannotBeBuilt();
    if (!why.empty()) GTEST_SKIP() << "NAT test skipped: " << why;
    folder_ = fs::temp_directory_path() / ("strova-nat-" + std::to_string(getpid()));
    fs::create_directories(folder_);
    fs::copy_file(STROVA_PLAYBACK_FIXTURES "/qcif_3frames.m4v", folder_ / "ch03.m4v",
                  fs::copy_options::overwrite_existing);
    std::ofstream(folder_ / "index.txt") << kRecording << " 25 176x144 ch03.m4v\n";
    std::ofstream(folder_ / "dvr.conf") << "user = admin 1234\nlookup-name = shop\n"
                                           "lookup-password = shop-pw\n";
    std::ofstream(folder_ / "client.secrets") << "shop\nshop-pw\nadmin\n1234\n";
  }

  void TearDown() override {
    client_.Stop(SIGKILL);
    dvr_.Stop();
    server_.Stop();
    if (!folder_.empty()) fs::remove_all(folder_);
  }

  // Starts the server on the public side and the DVR in its namespace, registered.
  // `scheduleLeadMs`: how far ahead the server schedules a punch; 0 for its default.
  // `relay`: the server relays what cannot be punched through.
  void StartServerAndDvr(const std::string& dvrNamespace, int scheduleLeadMs = 0,
                         bool relay = false) {
    std::vector<std::string> serverArgs{"netns",        "exec",         topology_.PublicNamespace(),
                                        STROVA_RENDEZVOUS_PATH, "--host", kServerAddress,
                                        "--port",       kServerPort};
    if (scheduleLeadMs > 0) {
      serverArgs.insert(serverArgs.end(), {"--schedule-lead", std::to_string(scheduleLeadMs)});
    }
    if (relay) serverArgs.insert(serverArgs.end(), {"--relay-ports", kRelayPorts});
    ASSERT_TRUE(server_.Start(IpPath(), serverArgs));
    ASSERT_NE(server_.ListeningPort(), 0) << server_.AllOutput();
    ASSERT_TRUE(
        dvr_.Start(IpPath(), {"netns", "exec", dvrNamespace, STROVA_DVRSIM_PATH, "--folder",
                              folder_.string(), "--config", (folder_ / "dvr.conf").string(),
                              "--server", std::string(kServerAddress) + ":" + kServerPort}));
    ASSERT_NE(dvr_.WaitForLine("registration as 'shop': accepted", 10'000), "") << dvr_.AllOutput();
  }

  // The DVR's recording becomes a CIF one of `frames` frames at 25 fps, long enough to see
  // the rate that channels keep. Before the DVR starts.
  bool MakeCifRecording(int frames) {
    const CommandResult made = RunCommand(
        {FfmpegPath(), "-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
         "testsrc2=size=352x288:rate=25", "-frames:v", std::to_string(frames), "-pix_fmt",
         "yuv420p", "-c:v", "mpeg4", "-threads", "1", "-bf", "0", "-g", "12", "-q:v", "5", "-f",
         "m4v", "file:" + (folder_ / "cif.m4v").string()},
        60'000);
    if (made.status != 0) {
      ADD_FAILURE() << "ffmpeg: " << made.output;
      return false;
    }
    std::ofstream(folder_ / "index.txt") << kRecording << " 25 352x288 cif.m4v\n";
    return true;
  }

  // Runs the library's calls in `clientNamespace` to their end; `extra`: the client's
  // CHANNELS and RECORDING, to play.
  CallResults RunLibrary(const std::string& clientNamespace,
                         const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args{"netns",        "exec",       clientNamespace,
                                  STROVA_NAT_CLIENT_PATH, kServerAddress, kServerPort,
                                  (folder_ / "client.secrets").string()};
    args.insert(args.end(), extra.begin(), extra.end());
    if (!client_.Start(IpPath(), args)) return {};
    // Every call has its bound; together well under this.
    const int status = client_.Wait(120'000);
    EXPECT_EQ(status, 0) << "the client ended with " << status;
    return ParseResults(client_.AllOutput());
  }

  std::string Everything() {
    return "--- client\n" + client_.AllOutput() + "--- dvr\n" + dvr_.AllOutput() + "--- server\n" +
           server_.AllOutput() + topology_.Diagnostics() + namespaces_.Log();
  }

  void ExpectLoggedInAndQueried(const CallResults& r) {
    EXPECT_EQ(Number(r, "login", "result"), 1) << Everything();
    EXPECT_EQ(Number(r, "channels", "result"), 16);
    EXPECT_EQ(Number(r, "days", "result"), 1);
    EXPECT_EQ(Number(r, "first-day", "value"), 20100817);
    EXPECT_EQ(Number(r, "recordings", "result"), 1);
    EXPECT_EQ(Number(r, "first-recording", "disk"), 2);
    EXPECT_EQ(Number(r, "first-recording", "channel"), 3);
    EXPECT_EQ(Number(r, "first-recording", "type"), 9);
    EXPECT_EQ(Number(r, "uninit", "result"), 1);
  }

  void ReportTime(const char* name, const CallResults& r) {
    std::printf(
        "[nat] %s: C_ConnectNATServer %lld ms, C_ConnectUser1 %lld ms (result %lld), lookup to "
        "logged in %lld ms\n",
        name, Number(r, "connect-nat-server", "ms"), Number(r, "connect-user1", "ms"),
        Number(r, "connect-user1", "result"),
        Number(r, "connect-user1", "ms") + Number(r, "login", "ms"));
    const std::string punch = dvr_.WaitForLine("hole punching with", 0);
    std::printf("[nat] DVR: %s\n", punch.empty() ? "(no punch result)" : punch.c_str());
  }

  // Declared first so that it goes last: the programs inside are stopped before their
  // namespaces are removed.
  NetworkNamespaces namespaces_{"strova-nat-" + std::to_string(getpid())};
  NatTopology topology_{&namespaces_};
  fs::path folder_;
  ProgramRunner server_;
  ProgramRunner dvr_;
  ProgramRunner client_;
};

// On the plain wire and with the first datagram of each router-to-router flow lost.
class NatPunchWire : public NatPunch, public ::testing::WithParamInterface<bool> {};

TEST_P(NatPunchWire, TwoRoutersHolePunchingReachesTheDvr) {
  ASSERT_TRUE(topology_.AddPublic(GetParam()) && topology_.AddRouter(1, PortChoice::kKeepPorts) &&
              topology_.AddRouter(2, PortChoice::kKeepPorts))
      << namespaces_.Log();
  const std::string library = topology_.AddHost(1, 0);
  const std::string dvr = topology_.AddHost(2, 0);
  ASSERT_FALSE(library.empty() || dvr.empty()) << namespaces_.Log();
  // The server could relay; a punch that works is not relayed.
  StartServerAndDvr(dvr, 0, true);
  if (HasFatalFailure()) return;

  const CallResults r = RunLibrary(library);
  ReportTime("two routers", r);
  ASSERT_EQ(Number(r, "connect-nat-server", "result"), 1) << Everything();
  ASSERT_EQ(Number(r, "connect-user1", "result"), 1) << Everything();
  EXPECT_NE(server_.WaitForLine("relay offered at", 0), "") << Everything();
  EXPECT_EQ(Number(r, "relayed", "value"), 0) << Everything();
  // The DVR's router lets nothing in that the DVR did not send out first, and the DVR sends
  // toward the library only its probes: a connection from the library's router exists only
  // through the hole they made. Which side's answer comes first (the DVR logs its punch result
  // only then) is a race on one machine and not asserted.
  EXPECT_NE(server_.WaitForLine("punch attempt 1: schedules sent", 0), "") << Everything();
  EXPECT_NE(dvr_.WaitForLine("connection from 10.200.1.2:", 0), "") << Everything();
  ExpectLoggedInAndQueried(r);
}

INSTANTIATE_TEST_SUITE_P(Wires, NatPunchWire, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& wire) {
                           return wire.param ? "FirstCrossingDropped" : "Plain";
                         });

// Routers that take what comes unasked to their own address, as many home routers do: conntrack
// confirms it. Anything of the library's reaching the DVR's router before the DVR's first probe
// left would hold the DVR's port toward the library, and the probe would leave from another.
TEST_F(NatPunch, RoutersThatConfirmUnaskedDatagramsArePunchedThrough) {
  ASSERT_TRUE(topology_.AddPublic(true) &&
              topology_.AddRouter(1, PortChoice::kKeepPorts, WanInput::kAccept) &&
              topology_.AddRouter(2, PortChoice::kKeepPorts, WanInput::kAccept))
      << namespaces_.Log();
  const std::string library = topology_.AddHost(1, 0);
  const std::string dvr = topology_.AddHost(2, 0);
  ASSERT_FALSE(library.empty() || dvr.empty()) << namespaces_.Log();
  // The probes start a second after the lookup rather than half of one: whatever the library
  // would send the DVR's public address early reaches the DVR's router well before the DVR's
  // first probe, instead of racing it by a few milliseconds.
  StartServerAndDvr(dvr, 600);
  if (HasFatalFailure()) return;

  const CallResults r = RunLibrary(library);
  ReportTime("routers taking unasked datagrams", r);
  ASSERT_EQ(Number(r, "connect-nat-server", "result"), 1) << Everything();
  ASSERT_EQ(Number(r, "connect-user1", "result"), 1) << Everything();
  // The first attempt punched through, and the DVR's connection came from the very address the
  // server saw the library at: neither router gave the punch's flow a new port.
  EXPECT_EQ(server_.WaitForLine("punch attempt 2:", 0), "") << Everything();
  const std::string lookup = server_.WaitForLine("lookup of DVR 'shop' from ", 0);
  const size_t from = lookup.find(" from ");
  const size_t end = lookup.find(": online");
  ASSERT_TRUE(from != std::string::npos && end != std::string::npos && end > from)
      << Everything();
  const std::string libraryAddress = lookup.substr(from + 6, end - from - 6);
  EXPECT_EQ(libraryAddress.rfind("10.200.1.2:", 0), 0u) << libraryAddress;
  const std::string connection = dvr_.WaitForLine("connection from " + libraryAddress, 0);
  EXPECT_TRUE(connection.size() >= libraryAddress.size() &&
              connection.compare(connection.size() - libraryAddress.size(),
                                 libraryAddress.size(), libraryAddress) == 0)
      << Everything();
  ExpectLoggedInAndQueried(r);
}

TEST_F(NatPunch, OneRouterReachesTheDvrByItsPrivateAddress) {
  ASSERT_TRUE(topology_.AddPublic(true) && topology_.AddRouter(1, PortChoice::kKeepPorts))
      << namespaces_.Log();
  const std::string library = topology_.AddHost(1, 0);
  const std::string dvr = topology_.AddHost(1, 1);
  ASSERT_FALSE(library.empty() || dvr.empty()) << namespaces_.Log();
  StartServerAndDvr(dvr);
  if (HasFatalFailure()) return;

  const CallResults r = RunLibrary(library);
  ReportTime("one router", r);
  ASSERT_EQ(Number(r, "connect-nat-server", "result"), 1) << Everything();
  ASSERT_EQ(Number(r, "connect-user1", "result"), 1) << Everything();
  // The DVR saw the library's own LAN address, not the router's.
  EXPECT_NE(dvr_.WaitForLine("connection from " + NatTopology::HostAddress(1, 0) + ":", 0), "")
      << Everything();
  ExpectLoggedInAndQueried(r);
}

// A router that gives every flow a new random port defeats the punch (the DVR probes the
// port the server saw, which leads nowhere). Whatever the punch does, the calls end within
// their time-outs with the library's failure results.
TEST_F(NatPunch, RandomPortRouterFailsCleanlyOrConnects) {
  ASSERT_TRUE(topology_.AddPublic(true) && topology_.AddRouter(1, PortChoice::kRandomPorts) &&
              topology_.AddRouter(2, PortChoice::kKeepPorts))
      << namespaces_.Log();
  const std::string library = topology_.AddHost(1, 0);
  const std::string dvr = topology_.AddHost(2, 0);
  ASSERT_FALSE(library.empty() || dvr.empty()) << namespaces_.Log();
  StartServerAndDvr(dvr);
  if (HasFatalFailure()) return;

  const CallResults r = RunLibrary(library);
  ReportTime("random-port router", r);
  ASSERT_EQ(Number(r, "connect-nat-server", "result"), 1) << Everything();
  const long long connected = Number(r, "connect-user1", "result");
  ASSERT_TRUE(connected == 0 || connected == 1) << Everything();
  EXPECT_LT(Number(r, "connect-user1", "ms"), kConnectUser1LimitMs) << Everything();
  if (connected == 1) {
    ExpectLoggedInAndQueried(r);
    return;
  }
  EXPECT_EQ(Number(r, "connect-user1", "error"), -8) << "no DVR connection in time";
  EXPECT_EQ(Number(r, "relayed", "value"), 0) << "a server without a relay";
  for (const char* call : {"login", "channels", "days", "recordings"}) {
    EXPECT_EQ(Number(r, call, "result"), 0) << call << "\n" << Everything();
    EXPECT_LT(Number(r, call, "ms"), kQueryLimitMs) << call;
  }
  EXPECT_EQ(Number(r, "uninit", "result"), 1);
}

// The DVR's router gives every flow a new port (as carrier-grade NAT does): nothing the two
// sides send each other directly gets through, in either direction. The server's relay
// carries the punch and then the connection; the library reports it relayed, logs in and
// plays four CIF channels through it to the end.
class NatRelay : public NatPunch, public ::testing::WithParamInterface<PortChoice> {};

TEST_P(NatRelay, RouterThatGivesEveryFlowANewPortIsReachedThroughTheRelay) {
  if (FfmpegPath().empty()) GTEST_SKIP() << "ffmpeg is needed for the recording";
  ASSERT_TRUE(MakeCifRecording(250));
  ASSERT_TRUE(topology_.AddPublic(true) && topology_.AddRouter(1, PortChoice::kKeepPorts) &&
              topology_.AddRouter(2, GetParam()))
      << namespaces_.Log();
  const std::string library = topology_.AddHost(1, 0);
  const std::string dvr = topology_.AddHost(2, 0);
  ASSERT_FALSE(library.empty() || dvr.empty()) << namespaces_.Log();
  StartServerAndDvr(dvr, 0, true);
  if (HasFatalFailure()) return;

  const CallResults r = RunLibrary(library, {"4", kRecording});
  ReportTime("relayed", r);
  std::printf("[nat] relayed play: 4 CIF channels %lld ms, %s to %s fps\n",
              Number(r, "play", "ms"), RawValue(r, "play", "min-fps").c_str(),
              RawValue(r, "play", "max-fps").c_str());
  ASSERT_EQ(Number(r, "connect-nat-server", "result"), 1) << Everything();
  ASSERT_EQ(Number(r, "connect-user1", "result"), 1) << Everything();
  EXPECT_EQ(Number(r, "relayed", "value"), 1) << Everything();
  EXPECT_LT(Number(r, "connect-user1", "ms"), kConnectUser1LimitMs) << Everything();
  EXPECT_NE(server_.WaitForLine("relay offered at", 0), "") << Everything();
  // The DVR's connection comes from the relay, on the server's address.
  EXPECT_NE(dvr_.WaitForLine(std::string("connection from ") + kServerAddress + ":", 0), "")
      << Everything();
  ExpectLoggedInAndQueried(r);
  EXPECT_EQ(Number(r, "play", "result"), 1) << Everything();
  EXPECT_EQ(Number(r, "play", "ended"), 4) << "every channel played to its end";
}

INSTANTIATE_TEST_SUITE_P(SymmetricRouters, NatRelay,
                         ::testing::Values(PortChoice::kRandomPorts,
                                           PortChoice::kFullyRandomPorts),
                         [](const ::testing::TestParamInfo<PortChoice>& choice) {
                           return choice.param == PortChoice::kRandomPorts ? "Random"
                                                                         : "FullyRandom";
                         });

}  // namespace
