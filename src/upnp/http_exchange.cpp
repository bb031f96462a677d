/*
 * Carries one request and its answer over a non-blocking TCP socket: connect with retries, send
 * everything, then feed the received bytes to the answer reader until it reports an end. One
 * deadline, started before the first connect attempt, is shared by all phases, so time spent
 * connecting is no longer there for sending or receiving. Waits run through one helper that cuts
 * them into short steps when a stop check is given. That helper reports a stop, a time-out and a
 * socket failure alike, so the exchange asks for the stop again before it picks a result.
 */
#include "upnp/http_exchange.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>

#include "platform/socket_api.h"

namespace strova::upnp {
namespace {

using Clock = std::chrono::steady_clock;

// Runs on the steady clock, so setting the system time neither stretches nor shortens an exchange.
class Deadline {
 public:
  explicit Deadline(uint32_t milliseconds)
      : end_(Clock::now() + std::chrono::milliseconds(milliseconds)) {}
  // Milliseconds left, capped at `cap`; 0 when the time is up.
  int Left(uint32_t cap) const {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(end_ - Clock::now()).count();
    // The cast drops fractions, so less than one whole millisecond counts as no time left.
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
  // Closes the descriptor of the previous attempt before taking the new one, so retries do not
  // pile up open sockets. A negative descriptor may be stored; Close skips it.
  void Reset(int fd) {
    Close();
    fd_ = fd;
  }
  void Close() {
    if (fd_ >= 0) platform::CloseSocketDescriptor(fd_);
    fd_ = -1;
  }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

enum class Readiness { kReadable, kWritable };

// Waits in short steps when there is a stop check, so a stop ends the wait soon.
class SocketWait {
 public:
  explicit SocketWait(const StopCheck& stopped) : stopped_(stopped) {}
  bool Stopped() const { return stopped_ && stopped_(); }

  // True only when the socket became ready. With a stop check a 50 ms wait runs as steps of 20, 20
  // and 10 ms; zero milliseconds fails without waiting.
  bool For(int fd, Readiness events, int milliseconds) const {
    while (milliseconds > 0) {
      if (Stopped()) return false;
      const int step =
          stopped_ ? std::min<int>(milliseconds, static_cast<int>(kStopCheckStepMs)) : milliseconds;
      const int ready = events == Readiness::kReadable ? platform::WaitSocketReadable(fd, step)
                                                       : platform::WaitSocketWritable(fd, step);
      // Zero means that this step timed out and the next may begin; a negative value is a failure
      // and ends the wait.
      if (ready != 0) return ready > 0;
      milliseconds -= step;
    }
    return false;
  }

 private:
  // Only a reference: the caller's stop check must outlive this object.
  const StopCheck& stopped_;
};

// Opens a fresh socket for each attempt, since one whose connect has failed cannot be reused
// portably.
bool ConnectOnce(ConnectionSocket& connection, const sockaddr_in& address, int waitMs,
                 const SocketWait& wait) {
  connection.Reset(platform::OpenSocket(
      AF_INET, SOCK_STREAM | platform::kSocketNonBlockingFlag | platform::kSocketCloseOnExec, 0));
  if (connection.fd() < 0) return false;
  // Where the creation flag is 0 the platform cannot open a socket non-blocking, so it is switched
  // here, before connect could block.
  if (platform::kSocketNonBlockingFlag == 0 && !platform::SetSocketNonBlocking(connection.fd())) {
    return false;
  }
  if (connect(connection.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    return true;
  }
  if (!platform::SocketInProgress(platform::LastSocketError())) return false;
  if (!wait.For(connection.fd(), Readiness::kWritable, waitMs)) return false;
  // A refused connection also makes the socket writable; only the pending error tells it from an
  // established one.
  return platform::PendingSocketError(connection.fd()) == 0;
}

bool SendAll(int fd, std::string_view data, const Deadline& deadline, uint32_t waitCapMs,
             const SocketWait& wait) {
  size_t sent = 0;
  while (sent < data.size()) {
    const auto n = send(fd, data.data() + sent, data.size() - sent, platform::kSendNoSignal);
    const int error = n < 0 ? platform::LastSocketError() : 0;
    if (n > 0) {
      sent += static_cast<size_t>(n);
    } else if (n < 0 && platform::SocketInterrupted(error)) {
      continue;
    } else if (n < 0 && platform::SocketWouldBlock(error)) {
      // The time left is worked out anew for each wait; once it is 0 the wait fails at once and
      // ends the send.
      if (!wait.For(fd, Readiness::kWritable, deadline.Left(waitCapMs))) return false;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

ExchangeResult RunHttpExchange(const UrlParts& target, std::string_view request,
                               const ExchangeTiming& timing, const Sleeper& sleep,
                               std::string* answer, const StopCheck& stopped) {
  answer->clear();
  const SocketWait wait(stopped);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(target.port);
  // Only numeric addresses pass. A host name ends here without a lookup, and no socket is opened.
  if (inet_pton(AF_INET, target.host.c_str(), &address.sin_addr) != 1) {
    return ExchangeResult::kConnectFailed;
  }
  const Deadline deadline(timing.exchangeTimeoutMs);
  ConnectionSocket connection;
  bool connected = false;
  for (int attempt = 0; attempt < timing.connectTries && !connected; ++attempt) {
    if (attempt > 0) {
      // The cap is one above the pause so that "more than the pause" can be seen at all. With a
      // 100 ms pause, Left gives at most 101, and 100 or less ends the retries because no time
      // would remain for the attempt.
      if (deadline.Left(timing.connectPauseMs + 1) <= static_cast<int>(timing.connectPauseMs))
        break;
      if (wait.Stopped()) return ExchangeResult::kStopped;
      sleep(timing.connectPauseMs);
    }
    connected = ConnectOnce(connection, address, deadline.Left(timing.connectTimeoutMs), wait);
  }
  // Asked before the connect result, because a stop also makes the connect fail.
  if (wait.Stopped()) return ExchangeResult::kStopped;
  if (!connected) return ExchangeResult::kConnectFailed;
  if (!SendAll(connection.fd(), request, deadline, timing.receiveTimeoutMs, wait)) {
    return wait.Stopped() ? ExchangeResult::kStopped : ExchangeResult::kSendFailed;
  }

  HttpAnswerReader reader(timing.answerLimit);
  const auto buffer = std::make_unique<char[]>(kHttpReadBytes);
  while (reader.state() == HttpAnswerReader::State::kReading) {
    const int waitMs = deadline.Left(timing.receiveTimeoutMs);
    // Silence ends the reading but is no error: what has arrived so far is still returned as
    // answered.
    if (!wait.For(connection.fd(), Readiness::kReadable, waitMs)) break;
    const auto n = recv(connection.fd(), buffer.get(), kHttpReadBytes, 0);
    const int error = n < 0 ? platform::LastSocketError() : 0;
    if (n > 0) {
      reader.Append(std::string_view(buffer.get(), static_cast<size_t>(n)));
    } else if (n < 0 && (platform::SocketInterrupted(error) || platform::SocketWouldBlock(error))) {
      continue;
    } else {
      break;  // closed, or failed
    }
  }
  connection.Close();
  // A stop matters only while the answer is unfinished; a complete one is delivered even if the
  // stop holds by now.
  if (reader.state() == HttpAnswerReader::State::kReading && wait.Stopped()) {
    return ExchangeResult::kStopped;
  }
  if (reader.state() == HttpAnswerReader::State::kTooLarge) return ExchangeResult::kAnswerTooLarge;
  *answer = reader.Answer();
  return ExchangeResult::kAnswered;
}

}  // namespace strova::upnp
