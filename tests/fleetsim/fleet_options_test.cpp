/*
 * Checks how ParseFleetOptions turns a list of arguments into FleetOptions, and which of its three
 * outcomes it returns: run, help or error. The accepted cases compare the parsed fields, including
 * the defaults for servers and ports. The refused cases cover addresses outside loopback, values
 * out of range, a missing value and an unknown option. The parser is called directly, so no fleet
 * is started and no socket is opened.
 */
#include "fleet_options.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

namespace strova::fleetsim {
namespace {

TEST(FleetOptions, ValuesAreTakenAsGiven) {
  FleetOptions o;
  std::string error;
  // The list holds only the options, without a program name in front. The values are distinct, so
  // one stored in the wrong field would be noticed.
  ASSERT_EQ(ParseFleetOptions({"--server",
                               "127.0.0.1:6000",
                               "--recorders",
                               "100000",
                               "--recorders-per-address",
                               "4",
                               "--viewers",
                               "300",
                               "--lookup-rate",
                               "1000",
                               "--seconds",
                               "600",
                               "--ramp",
                               "2000",
                               "--first-address",
                               "127.5.0.1",
                               "--report-every",
                               "10",
                               "--server-pid",
                               "4242",
                               "--server-retry",
                               "3000"},
                              &o, &error),
            ParseOutcome::kRun)
      << error;
  ASSERT_EQ(o.servers.size(), 1u);
  EXPECT_EQ(o.servers[0].ip, htonl(0x7F000001u));
  EXPECT_EQ(o.servers[0].port, 6000);
  EXPECT_EQ(o.recorders, 100000u);
  EXPECT_EQ(o.recorders_per_address, 4u);
  EXPECT_EQ(o.viewers, 300u);
  EXPECT_EQ(o.lookup_rate, 1000u);
  EXPECT_EQ(o.seconds, 600u);
  EXPECT_EQ(o.ramp, 2000u);
  EXPECT_EQ(o.first_ip, htonl(0x7F050001u));
  EXPECT_EQ(o.report_every, 10u);
  // A list even for a single process id, like the servers.
  EXPECT_EQ(o.server_pids, std::vector<uint32_t>{4242});
  EXPECT_EQ(o.retry_ms, 3000u);
}

TEST(FleetOptions, ThePortDefaultsToTheServersAndHelpWins) {
  FleetOptions o;
  std::string error;
  ASSERT_EQ(ParseFleetOptions({"--server", "127.0.0.9"}, &o, &error), ParseOutcome::kRun);
  ASSERT_EQ(o.servers.size(), 1u);
  EXPECT_EQ(o.servers[0].port, 5191);
  // Help is returned although a valid option stands before it.
  EXPECT_EQ(ParseFleetOptions({"--recorders", "5", "--help"}, &o, &error), ParseOutcome::kHelp);
}

TEST(FleetOptions, ServersGivenAgainAreAddedInTheirOrderInPlaceOfTheDefault) {
  FleetOptions o;
  // A new FleetOptions already holds one server, so a plain append would end with four entries
  // below and not three.
  ASSERT_EQ(o.servers.size(), 1u);  // 127.0.0.1:5191 unless told
  std::string error;
  ASSERT_EQ(ParseFleetOptions({"--server", "127.0.0.2:7001", "--server", "127.0.0.3:7002",
                               "--server", "127.0.0.4"},
                              &o, &error),
            ParseOutcome::kRun)
      << error;
  ASSERT_EQ(o.servers.size(), 3u);
  EXPECT_EQ(o.servers[0].ip, htonl(0x7F000002u));
  EXPECT_EQ(o.servers[0].port, 7001);
  EXPECT_EQ(o.servers[1].ip, htonl(0x7F000003u));
  EXPECT_EQ(o.servers[1].port, 7002);
  // The default port is applied to each server by itself: the third has none of its own and does
  // not inherit 7002 from the one before.
  EXPECT_EQ(o.servers[2].port, 5191);
  // One outside loopback among them refuses them all.
  EXPECT_EQ(
      ParseFleetOptions({"--server", "127.0.0.2:7001", "--server", "10.0.0.3:7002"}, &o, &error),
      ParseOutcome::kError);
}

TEST(FleetOptions, RefusesWhatWouldLeaveLoopbackOrRunUnbounded) {
  // Several cases sit just beyond a limit: 86401 is one second more than a day (24 * 3600 =
  // 86400), and 1000001 is one more than a million. "-1" must be refused and not wrap round to a
  // huge unsigned count. "--first-address" takes no port, unlike "--server".
  const std::vector<std::vector<std::string>> cases = {
      {"--server", "10.0.0.1:5191"},  // the fleet sends only to 127.0.0.0/8
      {"--server", "192.168.1.1"},
      {"--server", "127.0.0.1:0"},
      {"--first-address", "10.1.0.1"},
      {"--first-address", "127.1.0.1:80"},
      {"--seconds", "0"},
      {"--seconds", "86401"},
      {"--seconds", "forever"},
      {"--recorders", "1000001"},
      {"--recorders", "-1"},
      {"--recorders-per-address", "0"},
      {"--ramp", "0"},
      {"--report-every", "0"},
      {"--recorders"},  // no value
      {"--frobnicate", "1"},
  };
  for (const auto& args : cases) {
    // New options for each case, so that nothing left by an earlier one can affect the result.
    FleetOptions o;
    std::string error;
    EXPECT_EQ(ParseFleetOptions(args, &o, &error), ParseOutcome::kError) << args[0];
    // A refusal must also say why. The option's name is printed to show which case failed.
    EXPECT_FALSE(error.empty()) << args[0];
  }
}

}  // namespace
}  // namespace strova::fleetsim
