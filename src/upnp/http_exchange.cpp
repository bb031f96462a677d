#include "upnp/http_exchange.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>

namespace strova::upnp {
namespace {

using Clock = std::chrono::steady_clock;

class Deadline {
 public:
  explicit Deadline(uint32_t milliseconds)
      : end_(Clock::now() + std::chrono::milliseconds(milliseconds)) {}
  // Milliseconds left, capped at `cap`; 0 when the time is up.
  int Left(uint32_t cap) const {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(end_ - Clock::now()).count();
    if (left <= 0) return 0;
    return static_cast<int>(std::min<int64_t>(left, cap));
  }

 private:
  Clock::time_point end_;
};

class ConnectionSocket {
 public:
  ConnectionSocket() = default;
  ~ConnectionSocket() { Close(); }
  ConnectionSocket(const ConnectionSocket&) = delete;
  ConnectionSocket& operator=(const ConnectionSocket&) = delete;
  void Reset(int fd) {
    Close();
    fd_ = fd;
  }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

bool WaitFor(int fd, short events, int milliseconds) {
  if (milliseconds <= 0) return false;
  pollfd entry{fd, events, 0};
  int ready;
  do {
    ready = poll(&entry, 1, milliseconds);
  } while (ready < 0 && errno == EINTR);
  return ready > 0;
}

bool ConnectOnce(ConnectionSocket& connection, const sockaddr_in& address, int waitMs) {
  connection.Reset(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (connection.fd() < 0) return false;
  if (connect(connection.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    return true;
  }
  if (errno != EINPROGRESS) return false;
  if (!WaitFor(connection.fd(), POLLOUT, waitMs)) return false;
  int error = 0;
  socklen_t length = sizeof error;
  return getsockopt(connection.fd(), SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
}

bool SendAll(int fd, std::string_view data, const Deadline& deadline, uint32_t waitCapMs) {
  size_t sent = 0;
  while (sent < data.size()) {
    const ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!WaitFor(fd, POLLOUT, deadline.Left(waitCapMs))) return false;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

ExchangeResult RunHttpExchange(const UrlParts& target, std::string_view request,
                               const ExchangeTiming& timing, const Sleeper& sleep,
                               std::string* answer) {
  answer->clear();
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(target.port);
  if (inet_pton(AF_INET, target.host.c_str(), &address.sin_addr) != 1) {
    return ExchangeResult::kConnectFailed;
  }
  const Deadline deadline(timing.exchangeTimeoutMs);
  ConnectionSocket connection;
  bool connected = false;
  for (int attempt = 0; attempt < timing.connectTries && !connected; ++attempt) {
    if (attempt > 0) {
      if (deadline.Left(timing.connectPauseMs + 1) <= static_cast<int>(timing.connectPauseMs))
        break;
      sleep(timing.connectPauseMs);
    }
    connected = ConnectOnce(connection, address, deadline.Left(timing.connectTimeoutMs));
  }
  if (!connected) return ExchangeResult::kConnectFailed;
  if (!SendAll(connection.fd(), request, deadline, timing.receiveTimeoutMs)) {
    return ExchangeResult::kSendFailed;
  }

  HttpAnswerReader reader(timing.answerLimit);
  const auto buffer = std::make_unique<char[]>(kHttpReadBytes);
  while (reader.state() == HttpAnswerReader::State::kReading) {
    if (!WaitFor(connection.fd(), POLLIN, deadline.Left(timing.receiveTimeoutMs))) break;
    const ssize_t n = recv(connection.fd(), buffer.get(), kHttpReadBytes, 0);
    if (n > 0) {
      reader.Append(std::string_view(buffer.get(), static_cast<size_t>(n)));
    } else if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
      continue;
    } else {
      break;  // closed, or failed
    }
  }
  connection.Close();
  if (reader.state() == HttpAnswerReader::State::kTooLarge) return ExchangeResult::kAnswerTooLarge;
  *answer = reader.Answer();
  return ExchangeResult::kAnswered;
}

}  // namespace strova::upnp
