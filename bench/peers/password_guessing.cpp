// bench_password_guessing: one connection to a program on 127.0.0.1 that guesses as fast as
// the answers come (16 requests in flight), then tries the right password once. Shows how
// many guesses an attacker gets answered; the program's log tells how many it checked.
//
//   bench_password_guessing login PORT USER SECONDS RIGHT-FILE     (strova-dvrsim)
//   bench_password_guessing lookup PORT NAME SECONDS RIGHT-FILE    (strova-rendezvous)
// SECONDS 0: no guesses, only the connection and the right password (a legitimate login).
// RIGHT-FILE holds the right password on its first line. The library's default peer and
// server passwords open the connection.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "core/settings.h"
#include "dvr/login_messages.h"
#include "dvr/server_messages.h"
#include "dvr/text_field.h"
#include "transport/message_ids.h"
#include "transport/net_transport.h"

namespace {

using namespace strova;
using Clock = std::chrono::steady_clock;

constexpr int kInFlight = 16;

struct Target {
  bool login = true;  // else lookup
  uint16_t port = 0;
  std::string name;
};

std::vector<uint8_t> Request(const Target& t, const std::string& password) {
  if (t.login) {
    const auto b = dvr::BuildLoginCommand(
        {dvr::kLoginRequest, 1, dvr::MakeTextField(t.name), dvr::MakeTextField(password)});
    return {b.begin(), b.end()};
  }
  const auto b =
      dvr::BuildPeerLookupRequest({1, dvr::MakeTextField(t.name), dvr::MakeTextField(password)});
  return {b.begin(), b.end()};
}

// True for an accepting answer, false for a refusal, nothing for other packets.
std::optional<bool> Verdict(const Target& t, const transport::NetPacket& p) {
  const std::span<const uint8_t> bytes(p.data, p.length);
  if (t.login) {
    const auto reply = dvr::ParseLoginReply(bytes);
    if (!reply || reply->sub_code != dvr::kLoginReply) return std::nullopt;
    return reply->result_code == 0;
  }
  const auto reply = dvr::ParsePeerLookupReply(bytes);
  if (!reply) return std::nullopt;
  return reply->online == 1;
}

}  // namespace

int main(int argc, char** argv) {
  Target target;
  long seconds = 0;
  if (argc != 6 || (std::strcmp(argv[1], "login") != 0 && std::strcmp(argv[1], "lookup") != 0) ||
      (target.port = static_cast<uint16_t>(std::atoi(argv[2]))) == 0 ||
      (seconds = std::atol(argv[4])) < 0 || seconds > 600) {
    std::fprintf(stderr,
                 "usage: %s login|lookup PORT USER-OR-NAME SECONDS RIGHT-FILE  (127.0.0.1 only)\n",
                 argv[0]);
    return 2;
  }
  target.login = std::strcmp(argv[1], "login") == 0;
  target.name = argv[3];
  std::string right;
  std::ifstream(argv[5]) >> right;

  std::unique_ptr<transport::NetTransport> net(transport::CreateNetTransport());
  net->SetMtu(1200, transport::kUnsetAddress);
  transport::SocketSpec spec;
  std::strcpy(spec.host, "127.0.0.1");
  if (!net->Start(2, 1, &spec, 1)) return 1;
  const core::Settings settings = core::DefaultSettings();
  const core::Password& password = target.login ? settings.peerPassword : settings.serverPassword;
  const transport::PeerAddress to{transport::kLoopbackIp, target.port};
  const auto connect_start = Clock::now();
  const auto connect_deadline = connect_start + std::chrono::seconds(15);
  bool connected = false, refused = true;
  // A refusal comes when another program of this machine connected within 100 ms: again.
  while (!connected && refused && Clock::now() < connect_deadline) {
    refused = false;
    if (!net->Connect("127.0.0.1", target.port, password.data(), core::kPasswordBytes, 0, 10,
                      300)) {
      return 1;
    }
    while (!connected && !refused && Clock::now() < connect_deadline) {
      while (transport::NetPacket* p = net->Receive()) {
        const uint8_t code = p->length > 0 ? p->data[0] : 0;
        connected = connected || code == transport::MSG_CONNECTION_ACCEPTED;
        refused = refused || code == transport::MSG_CONNECTION_REFUSED;
        net->ReleasePacket(p);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (refused) std::this_thread::sleep_for(std::chrono::milliseconds(150));
  }
  if (!connected) {
    std::fprintf(stderr, "no connection to 127.0.0.1:%u\n", target.port);
    return 1;
  }
  std::printf("connected in %.0f ms\n",
              std::chrono::duration<double, std::milli>(Clock::now() - connect_start).count());
  const auto send = [&](const std::string& guess) {
    const auto bytes = Request(target, guess);
    net->Send(bytes.data(), static_cast<int32_t>(bytes.size()), 1, transport::kReliableOrdered, 0,
              to, 0);
  };
  long sent = 0, answered = 0, accepted = 0;
  const auto start = Clock::now();
  const auto end = start + std::chrono::seconds(seconds);
  while (Clock::now() < end) {
    while (sent - answered < kInFlight) send("guess-" + std::to_string(sent++));
    bool any = false;
    while (transport::NetPacket* p = net->Receive()) {
      if (const auto verdict = Verdict(target, *p)) {
        ++answered;
        accepted += *verdict ? 1 : 0;
        any = true;
      }
      net->ReleasePacket(p);
    }
    if (!any) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  const long in_time = answered;
  // The guesses still in flight, then the right password: accepted only when nothing holds
  // it back.
  std::optional<bool> right_verdict;
  const auto take = [&](Clock::time_point deadline, long wanted) {
    while (answered < wanted && Clock::now() < deadline) {
      while (transport::NetPacket* p = net->Receive()) {
        if (const auto verdict = Verdict(target, *p)) {
          ++answered;
          if (answered > sent) right_verdict = verdict;
        }
        net->ReleasePacket(p);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  };
  take(Clock::now() + std::chrono::seconds(10), sent);
  answered = sent;
  const auto right_start = Clock::now();
  send(right);
  take(right_start + std::chrono::seconds(10), sent + 1);
  const double right_ms =
      std::chrono::duration<double, std::milli>(Clock::now() - right_start).count();
  if (seconds > 0) {
    std::printf("%s guesses answered: %ld in %.1f s (%.0f per second), %ld accepted; ",
                target.login ? "login" : "lookup", in_time, elapsed, double(in_time) / elapsed,
                accepted);
  }
  std::printf("the right password then: %s in %.0f ms\n",
              !right_verdict   ? "no answer"
              : *right_verdict ? "accepted"
                               : "refused",
              right_ms);
  net->CloseConnection(to, 1, 0);
  net->Stop(200, 0);
  return 0;
}
