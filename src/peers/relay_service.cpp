/*
 * Runs the relay core on real UDP sockets with one thread of its own. Start checks the options,
 * binds the ports, registers them with epoll and starts the thread, which reads datagrams in
 * batches, hands them to the core and sends what the core queues in return. Callers on other
 * threads reach the same core through Open, Carries, Counters and PairCount, so one mutex guards
 * it, and an eventfd ends the thread's wait when a new pair or a stop needs attention. Stop joins
 * the thread and closes the files but keeps the loop object, so counters can still be read until
 * the next successful Start replaces it.
 */
#include "peers/relay_service.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <system_error>

#include "core/monotonic_clock.h"
#include "peers/relay_port_index.h"
#include "transport/offline_datagram.h"

namespace strova::peers {
namespace {

// Datagrams read or sent by one system call.
constexpr int kBatch = 64;
// Reads of one socket per wake-up, so one busy pair does not starve the others.
constexpr int kBatchesPerWake = 8;
// Room to see that a datagram is longer than any the transport sends.
constexpr size_t kReceiveSlotBytes = 2048;
constexpr size_t kSendSlotBytes = transport::kMaxDatagramBytes;
// Tick is asked again at least this often even with nothing due (a guard, not a tick).
constexpr uint32_t kLongestWaitMs = 10'000;
// Caps the busy wait at one millisecond per pass, whatever the options ask for.
constexpr uint32_t kLongestSpinUs = 1000;
// Marks the eventfd in epoll's user data; sockets are numbered from 0 there, so the two cannot be
// confused.
constexpr uint32_t kWakeIndex = 0xFFFFFFFFu;
// Enough for a burst at a few hundred Mbit/s while the thread is off the processor.
constexpr int kSocketBufferBytes = 4 * 1024 * 1024;

std::string ErrorText(int error) { return std::strerror(error); }

// Takes the address in network order and the port in host order, as WireAddress carries them here,
// so only the port is swapped.
sockaddr_in SocketAddress(uint32_t ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = ip;
  a.sin_port = htons(port);
  return a;
}

// Clearing the list makes a second call harmless: a descriptor number closed twice could by then
// belong to another file.
void CloseAll(std::vector<int>& fds) {
  for (const int fd : fds) {
    if (fd >= 0) close(fd);
  }
  fds.clear();
}

}  // namespace

// The thread's body and the core's output in one object. It owns the sockets, the epoll descriptor
// and the eventfd from construction on. The core calls back into SendFrom and Log while mutex_ is
// held, and the system calls that move datagrams mostly run outside it, so callers of Open and the
// counters wait briefly.
class RelayService::Loop : public RelayOutput {
 public:
  Loop(const RelayServiceOptions& options, uint32_t advertised_ip, std::vector<int> sockets,
       const std::vector<uint16_t>& ports, int epoll_fd, int wake_fd)
      : log_(options.log),
        advertised_ip_(advertised_ip),
        spin_us_(std::min<uint32_t>(options.spin_us, kLongestSpinUs)),
        sockets_(std::move(sockets)),
        ports_of_sockets_(ports),
        epoll_fd_(epoll_fd),
        wake_fd_(wake_fd),
        core_(options.limits, ports, this),
        receive_buffer_(kBatch * kReceiveSlotBytes),
        send_buffer_(kBatch * kSendSlotBytes) {
    for (size_t i = 0; i < ports.size(); ++i)
      socket_of_port_.Set(ports[i], static_cast<uint32_t>(i));
    // The vectors are never resized after this, so the iovecs can point into them for the object's
    // whole life. Receive lengths stay fixed; a send length is set when its slot is filled.
    for (int i = 0; i < kBatch; ++i) {
      receive_iov_[i] = {receive_buffer_.data() + i * kReceiveSlotBytes, kReceiveSlotBytes};
      send_iov_[i] = {send_buffer_.data() + i * kSendSlotBytes, 0};
    }
  }

  ~Loop() override { CloseFiles(); }

  // Once the thread has ended; under the lock, so an Open that comes late wakes no file.
  void CloseFiles() {
    std::lock_guard hold(mutex_);
    CloseAll(sockets_);
    if (epoll_fd_ >= 0) close(epoll_fd_);
    if (wake_fd_ >= 0) close(wake_fd_);
    epoll_fd_ = wake_fd_ = -1;
  }

  void Run() {
    std::array<epoll_event, kBatch> events;
    // Zero makes the first pass return at once, so Tick sets the first real wait.
    uint32_t wait_ms = 0;
    while (!stop_.load(std::memory_order_acquire)) {
      int ready = 0;
      if (read_any_ && spin_us_ > 0) {
        // More is likely soon: look again until the spin is over before going to sleep.
        const auto spin_end =
            std::chrono::steady_clock::now() + std::chrono::microseconds(spin_us_);
        do {
          ready = epoll_wait(epoll_fd_, events.data(), kBatch, 0);
        } while (ready == 0 && std::chrono::steady_clock::now() < spin_end);
      }
      // Reached with nothing ready, either without a spin or after a fruitless one. If the wait
      // fails, for example on a signal, ready is negative, the event loop is skipped and the pass
      // goes on to Tick.
      if (ready == 0) {
        ready = epoll_wait(epoll_fd_, events.data(), kBatch, static_cast<int>(wait_ms));
      }
      read_any_ = false;
      for (int i = 0; i < ready; ++i) {
        const uint32_t index = events[static_cast<size_t>(i)].data.u32;
        if (index == kWakeIndex) {
          uint64_t count = 0;
          // Reading resets the eventfd's count, so several wakes collapse into one. Left unread it
          // would stay ready and epoll_wait would return at once on each pass.
          [[maybe_unused]] const ssize_t got = read(wake_fd_, &count, sizeof count);
        } else {
          ReadSocket(index);
        }
      }
      {
        // Cheap when nothing is due: the table walks its pairs only at a deadline.
        std::lock_guard hold(mutex_);
        wait_ms = core_.Tick(core::LibraryClockMilliseconds(), kLongestWaitMs);
      }
      // Sends what Tick queued, after the lock is released.
      FlushSends();
    }
  }

  // Setting the flag under the lock means an Open either finishes first or sees the stop. The wake
  // is needed because the thread may be asleep for up to kLongestWaitMs.
  void RequestStop() {
    std::lock_guard hold(mutex_);
    stop_.store(true, std::memory_order_release);
    Wake();
  }

  RelayOpenResult Open(const RelayPairRequest& request, WireAddress* requester_side,
                       WireAddress* target_side, uint32_t* pair_id) {
    RelayPairPorts ports;
    RelayOpenResult result;
    {
      std::lock_guard hold(mutex_);
      if (stop_.load(std::memory_order_acquire)) return RelayOpenResult::kNoPorts;
      result = core_.Open(request, core::LibraryClockMilliseconds(), &ports);
      if (result != RelayOpenResult::kOpened) return result;
      Wake();  // the new pair's hold may end before the thread's current wait
    }
    // The out-parameters are written only on success, and each may be null when the caller does
    // not want it.
    if (requester_side != nullptr)
      *requester_side = WireAddress{advertised_ip_, ports.requester_port};
    if (target_side != nullptr) *target_side = WireAddress{advertised_ip_, ports.target_port};
    if (pair_id != nullptr) *pair_id = ports.pair_id;
    return result;
  }

  bool Carries(uint32_t pair_id) const {
    std::lock_guard hold(mutex_);
    return core_.Carries(pair_id);
  }
  RelayServiceCounters Counters() const {
    RelayServiceCounters c;
    {
      std::lock_guard hold(mutex_);
      c.relay = core_.counters();
    }
    // These two are counted outside the core, so they may be slightly newer than the core's
    // counters copied above.
    c.too_long = too_long_.load(std::memory_order_relaxed);
    c.send_errors = send_errors_.load(std::memory_order_relaxed);
    return c;
  }
  size_t PairCount() const {
    std::lock_guard hold(mutex_);
    return core_.PairCount();
  }

  // RelayOutput, called by the core with mutex_ held: queued, sent after the lock is let go.
  void SendFrom(uint16_t from_port, const WireAddress& to,
                std::span<const uint8_t> bytes) override {
    const int index = socket_of_port_.Find(from_port);
    if (index < 0 || bytes.size() > kSendSlotBytes) return;
    // A Tick that releases many held probes can queue more than one batch; the full queue is then
    // sent on the spot, with the lock still held, to free its slots.
    if (queued_ == kBatch) FlushSends();
    const auto at = static_cast<size_t>(queued_++);
    send_socket_[at] = sockets_[static_cast<size_t>(index)];
    send_to_[at] = SocketAddress(to.ip, to.port);
    // The bytes are copied because the span may point into the receive buffer, which the next
    // batch overwrites. An empty span may have a null pointer, which memcpy must not be given.
    if (!bytes.empty()) std::memcpy(send_iov_[at].iov_base, bytes.data(), bytes.size());
    send_iov_[at].iov_len = bytes.size();
  }
  // Runs the caller's function with mutex_ held, and the mutex is not recursive: a log function
  // that calls back into Open, Counters or Stop would deadlock.
  void Log(std::string_view line) override {
    if (log_) log_(line);
  }

 private:
  void Wake() {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t put = write(wake_fd_, &one, sizeof one);
  }

  // Reads at most kBatchesPerWake * kBatch = 512 datagrams from one socket. Whatever is left keeps
  // the socket ready, since epoll is level-triggered here, and is read on the next pass.
  void ReadSocket(uint32_t index) {
    if (index >= sockets_.size()) return;
    const int socket = sockets_[index];
    for (int batch = 0; batch < kBatchesPerWake; ++batch) {
      // Built afresh for each batch because recvmmsg overwrites the name length, flags and message
      // length.
      std::array<mmsghdr, kBatch> headers{};
      for (int i = 0; i < kBatch; ++i) {
        msghdr& h = headers[static_cast<size_t>(i)].msg_hdr;
        h.msg_iov = &receive_iov_[static_cast<size_t>(i)];
        h.msg_iovlen = 1;
        h.msg_name = &receive_from_[static_cast<size_t>(i)];
        h.msg_namelen = sizeof(sockaddr_in);
      }
      const int got = recvmmsg(socket, headers.data(), kBatch, MSG_DONTWAIT, nullptr);
      if (got <= 0) return;
      read_any_ = true;
      {
        // One lock and one clock reading serve the whole batch.
        std::lock_guard hold(mutex_);
        const uint32_t now = core::LibraryClockMilliseconds();
        for (int i = 0; i < got; ++i) {
          const mmsghdr& m = headers[static_cast<size_t>(i)];
          if ((m.msg_hdr.msg_flags & MSG_TRUNC) != 0 || m.msg_len > transport::kMaxDatagramBytes ||
              m.msg_hdr.msg_namelen < sizeof(sockaddr_in)) {
            too_long_.fetch_add(1, std::memory_order_relaxed);
            continue;
          }
          const sockaddr_in& from = receive_from_[static_cast<size_t>(i)];
          if (from.sin_family != AF_INET) continue;
          const auto* bytes =
              static_cast<const uint8_t*>(receive_iov_[static_cast<size_t>(i)].iov_base);
          core_.OnDatagram(ports_of_sockets_[index],
                           WireAddress{from.sin_addr.s_addr, ntohs(from.sin_port)},
                           std::span<const uint8_t>(bytes, m.msg_len), now);
        }
      }
      FlushSends();
      // A short batch means the socket was empty a moment ago, so another read would probably be
      // wasted.
      if (got < kBatch) return;
    }
  }

  // Sends the queue, a run of datagrams from one socket per call.
  void FlushSends() {
    std::array<mmsghdr, kBatch> headers{};
    int at = 0;
    // Queue order is kept, so only neighbours share a call: sockets A A B A go out as three runs
    // of 2, 1 and 1.
    while (at < queued_) {
      int run = 1;
      while (at + run < queued_ &&
             send_socket_[static_cast<size_t>(at + run)] == send_socket_[static_cast<size_t>(at)]) {
        ++run;
      }
      for (int i = 0; i < run; ++i) {
        const auto k = static_cast<size_t>(at + i);
        msghdr& h = headers[static_cast<size_t>(i)].msg_hdr;
        // The headers are reused from run to run, so the last run's values are cleared first.
        h = msghdr{};
        h.msg_iov = &send_iov_[k];
        h.msg_iovlen = 1;
        h.msg_name = &send_to_[k];
        h.msg_namelen = sizeof(sockaddr_in);
      }
      int done = 0;
      // sendmmsg reports an error only when the first datagram it was given fails, so the one at
      // `done` is to blame. With a run of 5, a return of 2 moves done to 2; an error next drops
      // the third and the last two are still tried. A full socket buffer counts as such an error,
      // so the thread never blocks on a slow port.
      while (done < run) {
        const int sent = sendmmsg(send_socket_[static_cast<size_t>(at)], headers.data() + done,
                                  static_cast<unsigned>(run - done), MSG_DONTWAIT);
        if (sent > 0) {
          done += sent;
        } else {
          if (sent < 0 && errno == EINTR) continue;
          send_errors_.fetch_add(1, std::memory_order_relaxed);  // this one is dropped
          ++done;
        }
      }
      at += run;
    }
    queued_ = 0;
  }

  std::function<void(std::string_view)> log_;
  uint32_t advertised_ip_;
  uint32_t spin_us_;
  std::vector<int> sockets_;
  // Parallel to sockets_: the same index, also stored in epoll's user data, names a socket and its
  // port.
  std::vector<uint16_t> ports_of_sockets_;
  int epoll_fd_;
  int wake_fd_;
  RelayPortIndex socket_of_port_;

  // Mutable so the const readers can lock it.
  mutable std::mutex mutex_;
  RelayCore core_;  // guarded by mutex_
  // Atomic because Run tests it without taking the lock.
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> too_long_{0};
  std::atomic<uint64_t> send_errors_{0};

  // The relay thread's own: buffers for one batch either way.
  std::vector<uint8_t> receive_buffer_;
  std::array<iovec, kBatch> receive_iov_{};
  std::array<sockaddr_in, kBatch> receive_from_{};
  std::vector<uint8_t> send_buffer_;
  std::array<iovec, kBatch> send_iov_{};
  std::array<sockaddr_in, kBatch> send_to_{};
  std::array<int, kBatch> send_socket_{};
  int queued_ = 0;         // guarded by mutex_ while the core sends, else the relay thread's
  bool read_any_ = false;  // in the last pass of the loop
};

RelayService::RelayService() = default;

// Joins the thread first: destroying a joinable std::thread ends the process, and the thread uses
// the loop object.
RelayService::~RelayService() { Stop(); }

bool RelayService::Start(const RelayServiceOptions& options, std::string* error) {
  std::string ignored;
  std::string& why = error != nullptr ? *error : ignored;
  if (thread_.joinable()) {
    why = "the relay is already running";
    return false;
  }
  if (options.port_count < 2) {
    why = "the relay needs at least two ports (one pair)";
    return false;
  }
  // Widened so the sum cannot wrap at 16 bits: 65000 with 536 ports ends at 65535 and is accepted,
  // with 537 it is refused.
  if (options.first_port != 0 && uint32_t{options.first_port} + options.port_count - 1 > 65535) {
    why = "relay ports " + std::to_string(options.first_port) + " and " +
          std::to_string(options.port_count - 1) + " more run past 65535";
    return false;
  }
  uint32_t bind_ip = htonl(INADDR_ANY);
  if (!options.bind_host.empty()) {
    in_addr parsed{};
    if (inet_pton(AF_INET, options.bind_host.c_str(), &parsed) != 1) {
      why = "relay bind host " + options.bind_host + " is not a dotted quad";
      return false;
    }
    bind_ip = parsed.s_addr;
  }
  // The bind address stands in when no address to advertise is given, which works only if it names
  // one real interface; hence the check below.
  const uint32_t advertised = options.advertised_ip != 0 ? options.advertised_ip : bind_ip;
  if (advertised == htonl(INADDR_ANY) || advertised == 0xFFFFFFFFu) {
    why = "the relay needs an address to tell the sides (it binds every address)";
    return false;
  }

  std::vector<int> fds;  // epoll, eventfd, then the sockets
  const int epoll_fd = epoll_create1(EPOLL_CLOEXEC);
  const int wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (epoll_fd < 0 || wake_fd < 0) {
    why = "cannot make the relay's wait: " + ErrorText(errno);
    if (epoll_fd >= 0) close(epoll_fd);
    if (wake_fd >= 0) close(wake_fd);
    return false;
  }
  epoll_event wake_event{};
  wake_event.events = EPOLLIN;
  wake_event.data.u32 = kWakeIndex;
  epoll_ctl(epoll_fd, EPOLL_CTL_ADD, wake_fd, &wake_event);

  std::vector<int> sockets;
  std::vector<uint16_t> ports;
  // Valid only while this function still owns the descriptors; once they are handed to the Loop,
  // its destructor closes them.
  const auto fail = [&](const std::string& text) {
    why = text;
    CloseAll(sockets);
    close(epoll_fd);
    close(wake_fd);
    return false;
  };
  for (uint32_t i = 0; i < options.port_count; ++i) {
    // With first_port 0 each socket asks for port 0 and the system picks one, which is why the
    // real number is read back with getsockname.
    const auto wanted = static_cast<uint16_t>(options.first_port == 0 ? 0 : options.first_port + i);
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s < 0) return fail("cannot open a socket for a relay port: " + ErrorText(errno));
    sockets.push_back(s);
    // The results are not checked: the kernel may grant less, and the relay runs with what it
    // gets.
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, &kSocketBufferBytes, sizeof kSocketBufferBytes);
    setsockopt(s, SOL_SOCKET, SO_SNDBUF, &kSocketBufferBytes, sizeof kSocketBufferBytes);
    const sockaddr_in local = SocketAddress(bind_ip, wanted);
    if (bind(s, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
      return fail("cannot bind relay port " + std::to_string(wanted) + " on " +
                  (options.bind_host.empty() ? std::string("every address") : options.bind_host) +
                  ": " + ErrorText(errno));
    }
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    getsockname(s, reinterpret_cast<sockaddr*>(&bound), &length);
    ports.push_back(ntohs(bound.sin_port));
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u32 = i;
    if (epoll_ctl(epoll_fd, EPOLL_CTL_ADD, s, &event) != 0) {
      return fail("cannot wait on relay port " + std::to_string(ports.back()) + ": " +
                  ErrorText(errno));
    }
  }

  auto loop =
      std::make_unique<Loop>(options, advertised, std::move(sockets), ports, epoll_fd, wake_fd);
  try {
    // The raw pointer stays good when the unique_ptr is moved into loop_, as the object itself
    // does not move.
    thread_ = std::thread([l = loop.get()] { l->Run(); });
  } catch (const std::system_error& e) {
    why = std::string("cannot start the relay thread: ") + e.what();
    return false;  // the loop closes what it holds
  }
  ports_ = std::move(ports);
  loop_ = std::move(loop);
  return true;
}

// The order matters: the files may be closed only after the join, since the thread uses them until
// it returns. A repeated call finds no thread to join and nothing left to close.
void RelayService::Stop() {
  if (loop_ == nullptr) return;
  loop_->RequestStop();
  if (thread_.joinable()) thread_.join();
  loop_->CloseFiles();  // the pair table and its counters stay readable
}

RelayOpenResult RelayService::Open(const RelayPairRequest& request, WireAddress* requester_side,
                                   WireAddress* target_side, uint32_t* pair_id) {
  // Before a successful Start there is no loop, and the answer is the same as for a relay whose
  // ports are all taken.
  if (loop_ == nullptr) return RelayOpenResult::kNoPorts;
  return loop_->Open(request, requester_side, target_side, pair_id);
}

bool RelayService::Carries(uint32_t pair_id) const {
  return loop_ != nullptr && loop_->Carries(pair_id);
}

RelayServiceCounters RelayService::Counters() const {
  return loop_ != nullptr ? loop_->Counters() : RelayServiceCounters{};
}

size_t RelayService::PairCount() const { return loop_ != nullptr ? loop_->PairCount() : 0; }

}  // namespace strova::peers
