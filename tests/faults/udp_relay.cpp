/*
 * Passes UDP datagrams between one client and one server through two loopback sockets, losing or
 * delaying them as each way's schedule decides. One thread does all the forwarding: Run() waits,
 * Take() reads a socket and files what survives under its due time, and SendDue() sends what has
 * come due. Callers on other threads change faults and read counts under the mutex that also
 * guards the held datagrams. Start() must succeed before the port is of use, and Stop() joins the
 * thread before the sockets are closed.
 */
#include "udp_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>

namespace strova::faults {
namespace {

// Due times and waits are all measured on this steady clock, so setting the system's time does not
// disturb them.
uint64_t NowUs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

// Nothing held: the thread still looks at its stop flag this often, though Stop() wakes it.
constexpr uint64_t kIdleWaitUs = 1'000'000;

// Binding to port 0 lets the system choose, and getsockname reads the choice back in host order.
// The socket must be non-blocking, because Take() reads until nothing is left. Returns -1 on
// failure with nothing left open.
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
  wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  // Any of the three may have failed, so CloseAll() closes just those that were made. The thread
  // starts only when all exist.
  if (clientSide_ < 0 || serverSide_ < 0 || wake_ < 0) {
    CloseAll();
    return false;
  }
  stop_.store(false);
  thread_ = std::thread([this] { Run(); });
  return true;
}

void UdpRelay::Stop() {
  // The flag is set before the wake-up, so the woken thread finds it set. The join comes before
  // CloseAll(), or the thread could still be using a closed descriptor. A second call, such as the
  // destructor's, finds no thread and no descriptors left.
  stop_.store(true);
  if (wake_ >= 0) {
    const uint64_t one = 1;
    (void)!write(wake_, &one, sizeof one);
  }
  if (thread_.joinable()) thread_.join();
  CloseAll();
}

void UdpRelay::CloseAll() {
  for (int* fd : {&clientSide_, &serverSide_, &wake_}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
}

// Applies to datagrams taken from now on. Those already held keep the due time they were given.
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
  // The eventfd is never read: it is written only by Stop(), after which the loop ends.
  pollfd fds[3] = {{clientSide_, POLLIN, 0}, {serverSide_, POLLIN, 0}, {wake_, POLLIN, 0}};
  while (!stop_.load()) {
    // Wait for a datagram, or until the first held one is due.
    uint64_t waitUs = kIdleWaitUs;
    {
      std::lock_guard lock(mutex_);
      if (!pending_.empty()) {
        const uint64_t due = pending_.begin()->first, now = NowUs();
        // A datagram due in 40 ms gives a wait of 40,000 µs, and one already overdue gives 0, so
        // the poll returns at once.
        waitUs = due <= now ? 0 : std::min(due - now, kIdleWaitUs);
      }
    }
    const timespec timeout{static_cast<time_t>(waitUs / 1'000'000),
                           static_cast<long>(waitUs % 1'000'000) * 1000};
    // ppoll takes its timeout in nanoseconds, so waits shorter than a millisecond are not rounded.
    // SendDue() follows whether a datagram came or the time ran out.
    if (ppoll(fds, 3, &timeout, nullptr) > 0) {
      if (fds[0].revents & POLLIN) Take(clientSide_, true);
      if (fds[1].revents & POLLIN) Take(serverSide_, false);
    }
    SendDue(NowUs());
  }
}

void UdpRelay::Take(int socket, bool fromClient) {
  // Larger than any UDP payload, so no datagram is cut short.
  uint8_t buffer[65536];
  // A bounded number per call, so that one busy way cannot starve the other.
  for (int i = 0; i < 64; ++i) {
    sockaddr_in from{};
    socklen_t length = sizeof from;
    const ssize_t n = recvfrom(socket, buffer, sizeof buffer, 0,
                               reinterpret_cast<sockaddr*>(&from), &length);
    // Usually means that the socket is empty. A datagram of zero bytes is valid and goes on
    // through the relay.
    if (n < 0) return;
    const uint64_t now = NowUs();
    Pending p;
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
      // Until a client has sent, there is nowhere to pass an answer, so it is dropped without
      // being counted.
      if (from.sin_port != htons(serverPort_) || clientPort_ == 0) continue;
      p.socket = clientSide_;
      p.address = clientAddress_;
      p.port = clientPort_;
    }
    FaultSchedule& schedule = fromClient ? toServerSchedule_ : toClientSchedule_;
    RelayCounts& counts = fromClient ? toServerCounts_ : toClientCounts_;
    const Decision decision = schedule.Decide(fromClient ? toServerFaults_ : toClientFaults_,
                                              now, static_cast<size_t>(n));
    if (decision.fate == Fate::kLost) {
      ++counts.dropped;
      continue;
    }
    if (decision.fate == Fate::kQueueFull) {
      ++counts.queueFull;
      continue;
    }
    uint64_t& last = lastDue_[fromClient ? 0 : 1];
    // If one datagram is due at 100 and the next at 80, the second is counted and the mark stays
    // at 100. Equal times are not counted, since the multimap keeps their order.
    if (decision.dueUs < last) ++counts.heldBack;  // overtaken by one that came later
    last = std::max(last, decision.dueUs);
    ++counts.forwarded;
    p.bytes.assign(buffer, buffer + n);
    pending_.emplace(decision.dueUs, std::move(p));
  }
}

void UdpRelay::SendDue(uint64_t nowUs) {
  for (;;) {
    Pending p;
    {
      // The lock covers only the removal, so callers of SetFaults() or the counts do not wait for
      // a send.
      std::lock_guard lock(mutex_);
      if (pending_.empty() || pending_.begin()->first > nowUs) return;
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
