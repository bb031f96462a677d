// strova-fleetsim against a real strova-rendezvous, both as processes on loopback: what the
// simulator reports is checked against what the server logged.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "peers/program_runner.h"

extern char** environ;

namespace strova::fleetsim {
namespace {

using peers::testing::ProgramRunner;

struct Finished {
  int status = -1;  // exit status; -1 when it had to be killed
  std::string out;
};

// Runs the simulator to its end with stdout collected; killed after `limit_ms`.
Finished RunFleet(std::vector<std::string> args, int limit_ms) {
  Finished result;
  int fds[2];
  if (pipe(fds) != 0) return result;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  args.insert(args.begin(), STROVA_FLEETSIM_PATH);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, STROVA_FLEETSIM_PATH, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return result;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  char buffer[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) break;
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    const ssize_t n = read(fds[0], buffer, sizeof buffer);
    if (n <= 0) break;
    result.out.append(buffer, static_cast<size_t>(n));
  }
  close(fds[0]);
  // The output ends as the process does; its exit follows within the time left.
  int status = 0;
  pid_t done = 0;
  while ((done = waitpid(pid, &status, WNOHANG)) == 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (done != pid) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return result;
  }
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// The key=value pairs of the "summary" line.
std::map<std::string, std::string> Summary(const std::string& out) {
  std::map<std::string, std::string> values;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("summary ", 0) != 0) continue;
    std::istringstream words(line.substr(8));
    std::string word;
    while (words >> word) {
      const size_t eq = word.find('=');
      if (eq != std::string::npos) values[word.substr(0, eq)] = word.substr(eq + 1);
    }
  }
  return values;
}

long Number(const std::map<std::string, std::string>& s, const std::string& key) {
  const auto it = s.find(key);
  return it == s.end() ? -999 : std::stol(it->second);
}

size_t CountLines(const std::string& text, const std::string& part) {
  size_t count = 0;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) count += line.find(part) != std::string::npos ? 1 : 0;
  return count;
}

// Waits up to `ms` for `count` lines that contain `part`.
bool WaitForLines(ProgramRunner& program, const std::string& part, size_t count, int ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < deadline) {
    if (CountLines(program.AllOutput(), part) >= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::string ServerText(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// With a socket per machine, and with sockets shared by port (three recorders per address,
// so three sockets and recorders of one address on each).
class FleetProgramSockets : public ::testing::TestWithParam<bool> {};

TEST_P(FleetProgramSockets, EveryRecorderStaysRegisteredAndEveryLookupIsAnsweredAndPunched) {
  const bool shared = GetParam();
  ProgramRunner server;
  ASSERT_TRUE(server.Start(STROVA_RENDEZVOUS_PATH,
                           {"--host", "127.0.0.1", "--port", "0", "--max-connections", "100"}));
  const uint16_t port = server.ListeningPort();
  ASSERT_NE(port, 0) << server.AllOutput();

  std::vector<std::string> args = {"--server",        ServerText(port),
                                   "--recorders",     "50",
                                   "--viewers",       "5",
                                   "--lookup-rate",   "10",
                                   "--seconds",       "4",
                                   "--first-address", "127.3.0.1",
                                   "--server-pid",    std::to_string(server.pid())};
  if (shared) {
    for (const char* a : {"--shared-sockets", "--recorders-per-address", "3"}) args.push_back(a);
  }
  const Finished fleet = RunFleet(args, 30000);
  ASSERT_EQ(fleet.status, 0) << fleet.out;
  const auto s = Summary(fleet.out);
  ASSERT_FALSE(s.empty()) << fleet.out;
  EXPECT_EQ(Number(s, "recorders"), 50);
  EXPECT_EQ(Number(s, "held"), 50) << fleet.out;
  EXPECT_EQ(Number(s, "lost"), 0);
  EXPECT_EQ(Number(s, "refused"), 0);
  EXPECT_EQ(Number(s, "never_registered"), 0);
  // 10 a second for the three seconds between the ramp and the last second; a slow machine
  // may skip some (each viewer runs one lookup and punch at a time), but not most.
  const long lookups = Number(s, "lookups");
  EXPECT_GE(lookups, 15) << fleet.out;
  EXPECT_LE(lookups, 40) << fleet.out;
  EXPECT_EQ(Number(s, "lookups_online"), lookups);
  EXPECT_EQ(Number(s, "lookups_failed"), 0);
  EXPECT_EQ(Number(s, "schedules"), lookups) << fleet.out;
  EXPECT_EQ(Number(s, "punched"), lookups) << fleet.out;
  EXPECT_EQ(Number(s, "punches_failed"), 0);
  EXPECT_EQ(Number(s, "send_errors"), 0);
  EXPECT_GT(Number(s, "server_rss_kb"), 0);

  // The server's own account: each name registered from its own address, every lookup
  // found the recorder online, and every punch had its schedules sent.
  const std::string log = server.AllOutput();
  EXPECT_EQ(CountLines(log, ": result 0"), 50u) << log;
  EXPECT_EQ(CountLines(log, "registration of DVR 'fleet-000000' from 127.3.0.1:"), 1u);
  if (shared) {
    EXPECT_EQ(CountLines(log, "registration of DVR 'fleet-000002' from 127.3.0.1:"), 1u);
    EXPECT_EQ(CountLines(log, "registration of DVR 'fleet-000049' from 127.3.0.17:"), 1u);
  } else {
    EXPECT_EQ(CountLines(log, "registration of DVR 'fleet-000049' from 127.3.0.50:"), 1u);
  }
  EXPECT_EQ(CountLines(log, ": online at 127.3."), static_cast<size_t>(lookups));
  EXPECT_EQ(CountLines(log, ": schedules sent"), static_cast<size_t>(lookups));
}

INSTANTIATE_TEST_SUITE_P(Modes, FleetProgramSockets, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("Shared") : std::string("PerMachine");
                         });

TEST(FleetProgram, RecordersCountTheLossAndRegisterAgainWhenTheServerComesBack) {
  auto server = std::make_unique<ProgramRunner>();
  ASSERT_TRUE(server->Start(STROVA_RENDEZVOUS_PATH,
                            {"--host", "127.0.0.1", "--port", "0", "--max-connections", "100"}));
  const uint16_t port = server->ListeningPort();
  ASSERT_NE(port, 0);

  std::thread fleet_thread;
  Finished fleet;
  fleet_thread = std::thread([&] {
    fleet = RunFleet({"--server", ServerText(port), "--recorders", "20", "--viewers", "0",
                      "--seconds", "12", "--server-retry", "300", "--first-address", "127.4.0.1"},
                     40000);
  });
  const bool registered = WaitForLines(*server, ": result 0", 20, 10000);
  // The server stops with notices to every connection; it comes back on the same port.
  EXPECT_EQ(server->Stop(SIGTERM), 0);
  if (registered) {
    server = std::make_unique<ProgramRunner>();
    EXPECT_TRUE(server->Start(
        STROVA_RENDEZVOUS_PATH,
        {"--host", "127.0.0.1", "--port", std::to_string(port), "--max-connections", "100"}));
    EXPECT_TRUE(WaitForLines(*server, ": result 0", 20, 10000)) << server->AllOutput();
  }
  fleet_thread.join();
  ASSERT_TRUE(registered);
  ASSERT_EQ(fleet.status, 0) << fleet.out;
  const auto s = Summary(fleet.out);
  EXPECT_EQ(Number(s, "held"), 20) << fleet.out;
  EXPECT_EQ(Number(s, "lost"), 20) << fleet.out;
  EXPECT_EQ(Number(s, "never_registered"), 0);
}

TEST(FleetProgram, RecordersOfAStoppedServerRegisterAgainAtTheNextOne) {
  ProgramRunner first;
  auto second = std::make_unique<ProgramRunner>();
  const std::vector<std::string> args = {"--host", "127.0.0.1",         "--port",
                                         "0",      "--max-connections", "100"};
  ASSERT_TRUE(first.Start(STROVA_RENDEZVOUS_PATH, args));
  ASSERT_TRUE(second->Start(STROVA_RENDEZVOUS_PATH, args));
  const uint16_t first_port = first.ListeningPort();
  const uint16_t second_port = second->ListeningPort();
  ASSERT_NE(first_port, 0);
  ASSERT_NE(second_port, 0);

  Finished fleet;
  std::thread fleet_thread([&] {
    fleet = RunFleet({"--server", ServerText(first_port), "--server", ServerText(second_port),
                      "--recorders", "20", "--viewers", "0", "--seconds", "8", "--server-retry",
                      "300", "--first-address", "127.5.0.1"},
                     40000);
  });
  // Even recorders start at the first server, odd ones at the second.
  const bool split = WaitForLines(first, ": result 0", 10, 10000) &&
                     WaitForLines(*second, ": result 0", 10, 10000);
  EXPECT_EQ(CountLines(first.AllOutput(), "registration of DVR 'fleet-000001'"), 0u);
  EXPECT_EQ(second->Stop(SIGTERM), 0);
  // The second's ten come over within their retry time.
  EXPECT_TRUE(WaitForLines(first, ": result 0", 20, 10000)) << first.AllOutput();
  fleet_thread.join();
  ASSERT_TRUE(split);
  ASSERT_EQ(fleet.status, 0) << fleet.out;
  const auto s = Summary(fleet.out);
  EXPECT_EQ(Number(s, "servers"), 2);
  EXPECT_EQ(Number(s, "held"), 20) << fleet.out;
  EXPECT_EQ(Number(s, "lost"), 10) << fleet.out;
  EXPECT_EQ(CountLines(first.AllOutput(), "registration of DVR 'fleet-000001' from 127.5.0.2:"),
            1u);
}

TEST(FleetProgram, RefusesAServerOutsideLoopback) {
  const Finished fleet = RunFleet({"--server", "192.0.2.1:5191", "--seconds", "1"}, 10000);
  EXPECT_EQ(fleet.status, 2);
  EXPECT_TRUE(Summary(fleet.out).empty());
}

}  // namespace
}  // namespace strova::fleetsim
