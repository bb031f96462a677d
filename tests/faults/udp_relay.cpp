#include "udp_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace strova::faults {
namespace {

uint64_t NowMs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

int BoundLoopbackSocket(uint16_t* port) {
  const int s = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof a;
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
    close(s);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return s;
}

}  // namespace

bool UdpRelay::Start(uint16_t serverPort) {
  serverPort_ = serverPort;
  uint16_t unused = 0;
  clientSide_ = BoundLoopbackSocket(&clientSidePort_);
  serverSide_ = BoundLoopbackSocket(&unused);
  if (clientSide_ < 0 || serverSide_ < 0) {
    Stop();
    return false;
  }
  stop_.store(false);
  thread_ = std::thread([this] { Run(); });
  return true;
}

void UdpRelay::Stop() {
  stop_.store(true);
  if (thread_.joinable()) thread_.join();
  if (clientSide_ >= 0) close(clientSide_);
  if (serverSide_ >= 0) close(serverSide_);
  clientSide_ = serverSide_ = -1;
}

void UdpRelay::SetFaults(const PathFaults& toServer, const PathFaults& toClient) {
  std::lock_guard lock(mutex_);
  toServerFaults_ = toServer;
  toClientFaults_ = toClient;
}

RelayCounts UdpRelay::ToServer() const {
  std::lock_guard lock(mutex_);
  return toServerCounts_;
}

RelayCounts UdpRelay::ToClient() const {
  std::lock_guard lock(mutex_);
  return toClientCounts_;
}

void UdpRelay::Run() {
  pollfd fds[2] = {{clientSide_, POLLIN, 0}, {serverSide_, POLLIN, 0}};
  while (!stop_.load()) {
    uint64_t now = NowMs();
    int waitMs = 5;
    {
      std::lock_guard lock(mutex_);
      if (!pending_.empty()) {
        const uint64_t due = pending_.begin()->first;
        waitMs = due <= now ? 0 : static_cast<int>(std::min<uint64_t>(due - now, 5));
      }
    }
    if (poll(fds, 2, waitMs) > 0) {
      now = NowMs();
      if (fds[0].revents & POLLIN) Take(clientSide_, true, now);
      if (fds[1].revents & POLLIN) Take(serverSide_, false, now);
    }
    SendDue(NowMs());
  }
}

void UdpRelay::Take(int socket, bool fromClient, uint64_t now) {
  uint8_t buffer[65536];
  // A bounded number per call, so that one busy way cannot starve the other.
  for (int i = 0; i < 64; ++i) {
    sockaddr_in from{};
    socklen_t length = sizeof from;
    const ssize_t n = recvfrom(socket, buffer, sizeof buffer, 0,
                               reinterpret_cast<sockaddr*>(&from), &length);
    if (n < 0) return;
    Pending p;
    p.bytes.assign(buffer, buffer + n);
    p.toServer = fromClient;
    std::lock_guard lock(mutex_);
    if (fromClient) {
      // The first sender is the client; nobody else gets through.
      if (clientPort_ == 0) {
        clientAddress_ = from.sin_addr.s_addr;
        clientPort_ = from.sin_port;
      } else if (from.sin_addr.s_addr != clientAddress_ || from.sin_port != clientPort_) {
        continue;
      }
      p.socket = serverSide_;
      p.address = htonl(INADDR_LOOPBACK);
      p.port = htons(serverPort_);
    } else {
      if (from.sin_port != htons(serverPort_) || clientPort_ == 0) continue;
      p.socket = clientSide_;
      p.address = clientAddress_;
      p.port = clientPort_;
    }
    FaultSchedule& schedule = fromClient ? toServerSchedule_ : toClientSchedule_;
    RelayCounts& counts = fromClient ? toServerCounts_ : toClientCounts_;
    const auto due = schedule.Decide(fromClient ? toServerFaults_ : toClientFaults_, now);
    if (!due) {
      ++counts.dropped;
      continue;
    }
    uint64_t& last = lastDue_[fromClient ? 0 : 1];
    if (*due < last) ++counts.heldBack;  // overtaken by one that came later: reordered
    last = std::max(last, *due);
    ++counts.forwarded;
    pending_.emplace(*due, std::move(p));
  }
}

void UdpRelay::SendDue(uint64_t now) {
  for (;;) {
    Pending p;
    {
      std::lock_guard lock(mutex_);
      if (pending_.empty() || pending_.begin()->first > now) return;
      p = std::move(pending_.begin()->second);
      pending_.erase(pending_.begin());
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = p.address;
    to.sin_port = p.port;
    sendto(p.socket, p.bytes.data(), p.bytes.size(), 0, reinterpret_cast<sockaddr*>(&to),
           sizeof to);
  }
}

}  // namespace strova::faults
