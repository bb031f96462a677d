/*
 * Runs the fleet on one thread: sockets, timers and start rates meet in Loop, which waits in
 * epoll, reads what arrived, serves machines whose time has come and then starts more recorders
 * and lookups. A machine is known by one index, recorders first and viewers after them, which the
 * due queue, the epoll data and the touched flags share. After a machine is started, stopped or
 * handed datagrams, Serve must follow so that its next due time is planned. Open has to succeed
 * before Run is called.
 */
#include "fleet_run.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>

#include "core/monotonic_clock.h"
#include "peers/transport_shell.h"
#include "transport/address_text.h"

namespace strova::fleetsim {
namespace {

constexpr int kMaxEvents = 256;
// Machines served from the heap per round, so that sockets are read between.
constexpr int kMaxDuePerRound = 4096;
// Machines started or lookups begun per round.
constexpr uint64_t kMaxStartsPerRound = 4096;
constexpr int32_t kLongestWaitMs = 100;
// Something due that a service left due is looked at again this much later.
constexpr uint64_t kRetryDueUs = 1000;
// Candidates looked at for a lookup's target.
constexpr uint32_t kTargetSearch = 64;
// After the run, the notices of closing get this long to be acknowledged.
constexpr uint64_t kClosingUs = 500'000;

uint64_t Now() { return core::LibraryClockMicroseconds(); }

std::string Ms(uint64_t us) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", static_cast<double>(us) / 1000.0);
  return text;
}

// A non-blocking UDP socket bound to `ip` (network order) on a port of the kernel's choice.
int OpenBoundSocket(uint32_t ip, uint16_t* port, std::string* error) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = std::string("cannot open a socket: ") + std::strerror(errno);
    return -1;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = ip;
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    *error = std::string("cannot bind a socket to ") +
             transport::AddressTextOf(transport::PeerAddress{ip, 0}) + ": " + std::strerror(errno);
    // The message is built first because close may change errno.
    close(fd);
    return -1;
  }
  *port = ntohs(address.sin_port);
  return fd;
}

// A non-blocking UDP socket bound to every local address on a port of the kernel's choice,
// reporting each datagram's destination address.
int OpenSharedSocket(uint16_t* port, std::string* error) {
  const int fd = OpenBoundSocket(htonl(INADDR_ANY), port, error);
  if (fd < 0) return -1;
  const int on = 1;
  // Without the destination address a datagram on a shared socket could not be matched to its
  // machine, and ReadSharedSocket would drop it.
  if (setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on) != 0) {
    *error = std::string("cannot ask for destination addresses: ") + std::strerror(errno);
    close(fd);
    return -1;
  }
  // Thousands of machines behind one socket: room for their bursts. Beyond the system's
  // maximum only with the capability for it; the smaller buffer is no error.
  const int bytes = 8 << 20;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0) {
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  }
  return fd;
}

class GuidSource {
 public:
  GuidSource() : engine_(std::random_device{}()) {}
  transport::PeerGuid Next() {
    transport::PeerGuid guid;
    do {
      for (uint32_t& word : guid.words) word = static_cast<uint32_t>(engine_());
    } while (guid.IsUnset());
    return guid;
  }

 private:
  std::mt19937_64 engine_;
};

}  // namespace

// Options, layout and server settings are kept as copies. Machines made in Open get pointers to
// members of this object (settings, password, timeouts, statistics) and to the run itself, so the
// run must stay in place for as long as they live.
FleetRun::FleetRun(const FleetOptions& options, const FleetLayout& layout,
                   const ServerSettings& server, std::string lookup_password)
    : options_(options),
      layout_(layout),
      server_(server),
      lookup_password_(std::move(lookup_password)) {}

// Machines go first, since they hold descriptors and a pointer to this object. Closing goes
// through sockets_, where a shared socket stands once however many machines use it. This also
// cleans up after an Open that failed halfway.
FleetRun::~FleetRun() {
  recorders_.clear();
  viewers_.clear();
  for (const int fd : sockets_) close(fd);
  if (epoll_ >= 0) close(epoll_);
}

bool FleetRun::OpenSharedSockets(std::string* error) {
  // One per recorder sharing an address; the viewers' addresses are all different, so they
  // share the first.
  const uint32_t lanes = std::max(1u, options_.recorders_per_address);
  for (uint32_t lane = 0; lane < lanes; ++lane) {
    uint16_t port = 0;
    const int fd = OpenSharedSocket(&port, error);
    if (fd < 0) return false;
    sockets_.push_back(fd);
    shared_ports_.push_back(port);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u32 = kSharedTag | lane;
    if (epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) != 0) {
      *error = std::string("cannot watch a socket: ") + std::strerror(errno);
      return false;
    }
  }
  touched_.reserve(size_t{kBatch} * kMaxSharedBatchesPerWake);
  touched_flag_.assign(options_.recorders + options_.viewers, 0);
  return true;
}

// Address numbers count the recorders' addresses first and the viewers' after them. With 4
// recorders per address, address number 3 on lane 2 is recorder 3 * 4 + 2 = 14, and Open puts
// recorder 14 on lane 14 % 4 = 2.
uint32_t FleetRun::MachineAt(uint32_t ip, uint32_t lane) const {
  const auto number = layout_.AddressNumber(ip);
  if (!number) return UINT32_MAX;
  const uint32_t recorder_addresses = layout_.RecorderAddressCount();
  if (*number < recorder_addresses) {
    const uint64_t recorder = uint64_t{*number} * options_.recorders_per_address + lane;
    return recorder < recorders_.size() ? static_cast<uint32_t>(recorder) : UINT32_MAX;
  }
  // Viewers live on lane 0 alone; another lane's port at a viewer's address belongs to no machine.
  if (lane != 0) return UINT32_MAX;
  return static_cast<uint32_t>(recorders_.size()) + (*number - recorder_addresses);
}

SimulatedMachine& FleetRun::Machine(uint32_t index) {
  if (index < recorders_.size()) return *recorders_[index];
  return *viewers_[index - recorders_.size()];
}

// Makes the machines in index order. A failure returns at once and leaves what was opened in
// sockets_ and epoll_ for the destructor to close. The memory readings before and after the loop
// give the cost of one machine.
bool FleetRun::Open(std::string* error) {
  epoll_ = epoll_create1(EPOLL_CLOEXEC);
  if (epoll_ < 0) {
    *error = std::string("cannot make an epoll set: ") + std::strerror(errno);
    return false;
  }
  const uint32_t total = options_.recorders + options_.viewers;
  due_ = std::make_unique<DueQueue>(total);
  recorders_.reserve(options_.recorders);
  viewers_.reserve(options_.viewers);
  viewer_target_.assign(options_.viewers, UINT32_MAX);
  target_busy_.assign(options_.recorders, 0);
  const bool shared = options_.shared_sockets;
  if (shared && !OpenSharedSockets(error)) return false;
  const auto before = ReadProcessUsage(0);
  GuidSource guids;
  const uint64_t now = Now();
  for (uint32_t i = 0; i < total; ++i) {
    const bool recorder = i < options_.recorders;
    const uint32_t ip = recorder ? layout_.RecorderIp(i) : layout_.ViewerIp(i - options_.recorders);
    uint16_t port = 0;
    int fd = -1;
    if (shared) {
      const uint32_t lane = recorder ? i % std::max(1u, options_.recorders_per_address) : 0;
      fd = sockets_[lane];
      port = shared_ports_[lane];
    } else {
      fd = OpenBoundSocket(ip, &port, error);
      if (fd < 0) return false;
      sockets_.push_back(fd);
    }
    const transport::PeerAddress local{ip, port};
    if (recorder) {
      recorders_.push_back(std::make_unique<SimulatedRecorder>(
          &server_, i, &lookup_password_, RecorderName(i), guids.Next(), this, fd, local, now));
    } else {
      viewers_.push_back(std::make_unique<SimulatedViewer>(&server_, i - options_.recorders,
                                                           &lookup_password_, &timeouts_, &stats_,
                                                           guids.Next(), this, fd, local, now));
    }
    // Shared sockets were added to epoll when they were opened; adding one again would fail.
    if (shared) continue;
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u32 = i;
    if (epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) != 0) {
      *error = std::string("cannot watch a socket: ") + std::strerror(errno);
      return false;
    }
  }
  const auto after = ReadProcessUsage(0);
  if (before && after && total > 0 && after->rss_kb > before->rss_kb) {
    // Growth of 20480 KB over 1000 machines gives 20971 bytes each, rounded down. Without growth,
    // or without both readings, the figure stays 0.
    bytes_per_machine_ = (after->rss_kb - before->rss_kb) * 1024 / total;
  }
  buffers_.resize(size_t{kBatch} * kMaxDatagramBytes);
  return true;
}

void FleetRun::SendDatagram(int socket, uint32_t from_ip, const uint8_t* data, uint32_t bytes,
                            uint32_t ip, uint16_t port) {
  if (!IsLoopbackIp(ip)) {
    ++send_errors_;
    return;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = ip;
  to.sin_port = htons(port);
  iovec vector{const_cast<uint8_t*>(data), bytes};
  msghdr message{};
  message.msg_name = &to;
  message.msg_namelen = sizeof to;
  message.msg_iov = &vector;
  message.msg_iovlen = 1;
  // A shared socket is bound to every address: the machine's own is named per datagram.
  alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
  if (options_.shared_sockets) {
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = IPPROTO_IP;
    header->cmsg_type = IP_PKTINFO;
    header->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo info{};
    // Left unset, the kernel would choose the source address, and a reply to it would not lead
    // MachineAt to this machine.
    info.ipi_spec_dst.s_addr = from_ip;
    std::memcpy(CMSG_DATA(header), &info, sizeof info);
  }
  // A full send buffer makes this fail at once instead of blocking the loop; the datagram is
  // counted as an error and not sent again from here.
  if (sendmsg(socket, &message, MSG_DONTWAIT) < 0) {
    ++send_errors_;
  } else {
    ++datagrams_sent_;
  }
}

// Lets a machine do its due work and plans when to look at it next. It must run after a call that
// may change the machine's timers, as an old plan would wake it at the wrong time.
void FleetRun::Serve(uint32_t index, uint64_t now_us) {
  SimulatedMachine& machine = Machine(index);
  machine.Service(now_us);
  uint64_t due = machine.NextDueTime(now_us);
  // A due time that is not in the future would make Loop serve the machine again and again without
  // waiting; 1 ms later gives the other work a turn.
  if (due <= now_us) due = now_us + kRetryDueUs;
  due_->Plan(index, due);
  if (index >= recorders_.size()) {
    const uint32_t v = index - static_cast<uint32_t>(recorders_.size());
    if (viewer_target_[v] != UINT32_MAX && viewers_[v]->target() == UINT32_MAX) {
      target_busy_[viewer_target_[v]] = 0;
      viewer_target_[v] = UINT32_MAX;
    }
  }
}

// The kernel writes the sender length, control length and flags back into the headers, so they are
// rebuilt before each recvmmsg. Slot k has its own 1500-byte part of the buffer, starting at k *
// 1500.
void FleetRun::PrepareReceiveBatch(bool withControl) {
  for (int k = 0; k < kBatch; ++k) {
    vectors_[k].iov_base = buffers_.data() + size_t(k) * kMaxDatagramBytes;
    vectors_[k].iov_len = kMaxDatagramBytes;
    messages_[k].msg_hdr = msghdr{};
    messages_[k].msg_hdr.msg_iov = &vectors_[k];
    messages_[k].msg_hdr.msg_iovlen = 1;
    messages_[k].msg_hdr.msg_name = &senders_[k];
    messages_[k].msg_hdr.msg_namelen = sizeof senders_[k];
    if (withControl) {
      messages_[k].msg_hdr.msg_control = controls_[k].data();
      messages_[k].msg_hdr.msg_controllen = sizeof controls_[k];
    }
  }
}

// Reads at most 4 batches of 32, so 128 datagrams, to keep one busy machine from holding up the
// rest. What remains keeps the socket readable, and a later epoll wait reports it. The caller
// serves the machine afterwards.
void FleetRun::ReadSocket(uint32_t index) {
  SimulatedMachine& machine = Machine(index);
  for (int round = 0; round < kMaxBatchesPerWake; ++round) {
    PrepareReceiveBatch(false);
    const int got = recvmmsg(machine.socket(), messages_.data(), kBatch, MSG_DONTWAIT, nullptr);
    if (got <= 0) return;
    datagrams_received_ += static_cast<uint64_t>(got);
    const uint64_t now = Now();
    for (int k = 0; k < got; ++k) {
      const auto* from = reinterpret_cast<const sockaddr_in*>(&senders_[k]);
      if (from->sin_family != AF_INET) continue;
      machine.HandleDatagram(
          static_cast<const uint8_t*>(vectors_[k].iov_base), messages_[k].msg_len,
          transport::PeerAddress{from->sin_addr.s_addr, ntohs(from->sin_port)}, now);
    }
    if (got < kBatch) return;
  }
}

// Hands a datagram to the machine that its destination address and this lane name, and drops it
// when there is none. Dropped ones are still in datagrams_received_, which is counted per batch.
// Machines are served after the reading, once each, however many datagrams they got.
void FleetRun::ReadSharedSocket(uint32_t lane) {
  const int fd = sockets_[lane];
  for (int round = 0; round < kMaxSharedBatchesPerWake; ++round) {
    PrepareReceiveBatch(true);
    const int got = recvmmsg(fd, messages_.data(), kBatch, MSG_DONTWAIT, nullptr);
    if (got <= 0) break;
    datagrams_received_ += static_cast<uint64_t>(got);
    const uint64_t now = Now();
    for (int k = 0; k < got; ++k) {
      const auto* from = reinterpret_cast<const sockaddr_in*>(&senders_[k]);
      // Bound to every address: only loopback senders are taken.
      if (from->sin_family != AF_INET || !IsLoopbackIp(from->sin_addr.s_addr)) continue;
      uint32_t destination = 0;
      bool found = false;
      for (cmsghdr* c = CMSG_FIRSTHDR(&messages_[k].msg_hdr); c != nullptr;
           c = CMSG_NXTHDR(&messages_[k].msg_hdr, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
          in_pktinfo info{};
          std::memcpy(&info, CMSG_DATA(c), sizeof info);
          destination = info.ipi_addr.s_addr;
          found = true;
        }
      }
      const uint32_t machine = found ? MachineAt(destination, lane) : UINT32_MAX;
      if (machine == UINT32_MAX) continue;
      Machine(machine).HandleDatagram(
          static_cast<const uint8_t*>(vectors_[k].iov_base), messages_[k].msg_len,
          transport::PeerAddress{from->sin_addr.s_addr, ntohs(from->sin_port)}, now);
      if (touched_flag_[machine] == 0) {
        touched_flag_[machine] = 1;
        touched_.push_back(machine);
      }
    }
    if (got < kBatch) break;
  }
  for (const uint32_t machine : touched_) {
    touched_flag_[machine] = 0;
    Serve(machine, Now());
  }
  touched_.clear();
}

// next_recorder_ moves forward only, so a recorder is started once, and when it reaches the end
// StartLookups may begin.
void FleetRun::StartRamp(uint64_t now_us) {
  if (next_recorder_ >= recorders_.size()) return;
  const uint64_t due = std::min(ramp_.Due(now_us), kMaxStartsPerRound);
  for (uint64_t k = 0; k < due && next_recorder_ < recorders_.size(); ++k) {
    const uint32_t index = next_recorder_++;
    recorders_[index]->Start(now_us);
    Serve(index, now_us);
  }
  ramp_.Take(due);
}

// Searches in a ring from the cursor for a registered recorder that no viewer works on, so that
// lookups spread over the fleet. With 1000 recorders and the cursor at 990 it looks at 990 to 999
// and then 0 to 53.
uint32_t FleetRun::FreeTarget() {
  const uint32_t count = static_cast<uint32_t>(recorders_.size());
  const uint32_t search = std::min(count, kTargetSearch);
  for (uint32_t k = 0; k < search; ++k) {
    const uint32_t candidate = (target_cursor_ + k) % count;
    if (recorders_[candidate]->registered() && target_busy_[candidate] == 0) {
      target_cursor_ = (candidate + 1) % count;
      return candidate;
    }
  }
  // After a failed search the next one begins past the recorders just seen, at 54 in that example.
  // The max avoids a division by zero when there are no recorders.
  target_cursor_ = (target_cursor_ + search) % std::max(count, 1u);
  return UINT32_MAX;
}

void FleetRun::StartLookups(uint64_t now_us) {
  if (now_us >= lookup_stop_us_ || viewers_.empty()) return;
  if (!lookups_started_) {
    // Lookups wait until the last recorder has been asked to connect, which need not mean that it
    // is registered yet.
    if (next_recorder_ < recorders_.size()) return;
    lookups_started_ = true;
    lookup_start_us_ = now_us;
    // The pacer is made now, so the time spent on the ramp does not count as lookups owed.
    lookups_ = RatePacer(options_.lookup_rate, now_us);
  }
  const uint64_t due = std::min(lookups_.Due(now_us), kMaxStartsPerRound);
  const uint32_t viewers = static_cast<uint32_t>(viewers_.size());
  for (uint64_t k = 0; k < due; ++k) {
    uint32_t viewer = UINT32_MAX;
    for (uint32_t s = 0; s < viewers; ++s) {
      const uint32_t candidate = (viewer_cursor_ + s) % viewers;
      if (viewers_[candidate]->idle()) {
        viewer = candidate;
        break;
      }
    }
    const uint32_t target = viewer == UINT32_MAX ? UINT32_MAX : FreeTarget();
    if (target == UINT32_MAX) {
      ++lookups_skipped_;
      continue;
    }
    viewer_cursor_ = (viewer + 1) % viewers;
    viewers_[viewer]->StartLookup(target, RecorderName(target), now_us);
    // Booked before Serve, which releases the pair again if the viewer has already finished.
    target_busy_[target] = 1;
    viewer_target_[viewer] = target;
    Serve(static_cast<uint32_t>(recorders_.size()) + viewer, now_us);
  }
  // Skipped lookups are part of this count too, so they are not made up for later.
  lookups_.Take(due);
}

void FleetRun::Loop(uint64_t until_us, bool pacing,
                    const std::function<void(const std::string&)>* progress) {
  const uint64_t every = uint64_t{options_.report_every} * 1'000'000;
  // Without a progress function, or with an interval of 0, the time is UINT64_MAX, which is not
  // reached, so progress is not dereferenced below.
  uint64_t next_report = progress != nullptr && every != 0 ? start_us_ + every : UINT64_MAX;
  epoll_event events[kMaxEvents];
  for (;;) {
    uint64_t now = Now();
    // A stop request ends the paced run but not the closing phase, which runs to its own limit.
    if (now >= until_us || (pacing && peers::StopRequested())) return;
    uint64_t wake = std::min({until_us, due_->Earliest(), next_report});
    if (pacing) {
      // A finished ramp, or lookups that are over, must not count here, or their past due times
      // would turn the wait into a busy loop.
      if (next_recorder_ < recorders_.size()) wake = std::min(wake, ramp_.NextDueTime());
      if (lookups_started_ && now < lookup_stop_us_) wake = std::min(wake, lookups_.NextDueTime());
    }
    // Rounded up to whole milliseconds: 1500 us gives (1500 + 999) / 1000 = 2. Rounding down would
    // wake early and spin with waits of 0 until the time came.
    const int32_t wait_ms =
        wake <= now
            ? 0
            : static_cast<int32_t>(std::min<uint64_t>((wake - now + 999) / 1000, kLongestWaitMs));
    const int ready = epoll_wait(epoll_, events, kMaxEvents, wait_ms);
    for (int i = 0; i < ready; ++i) {
      const uint32_t index = events[i].data.u32;
      if ((index & kSharedTag) != 0) {
        ReadSharedSocket(index & ~kSharedTag);
      } else {
        ReadSocket(index);
        Serve(index, Now());
      }
    }
    now = Now();
    uint32_t index = 0;
    for (int k = 0; k < kMaxDuePerRound && due_->TakeDue(now, &index); ++k) Serve(index, now);
    if (pacing) {
      StartRamp(now);
      StartLookups(now);
    }
    if (now >= next_report) {
      (*progress)(ProgressLine(now));
      next_report += every;
    }
  }
}

// Viewers start together at the beginning, while recorders follow the ramp inside Loop. The usage
// readings come before any machine is started, so they form the base for the figures at the end.
FleetResult FleetRun::Run(const std::function<void(const std::string&)>& progress) {
  start_us_ = Now();
  server_start_ = ReadProcessesUsage(options_.server_pids);
  self_start_ = ReadProcessUsage(0);
  for (uint32_t v = 0; v < viewers_.size(); ++v) {
    viewers_[v]->Start(start_us_);
    Serve(static_cast<uint32_t>(recorders_.size()) + v, start_us_);
  }
  ramp_ = RatePacer(options_.ramp, start_us_);
  // A run of 30 s stops lookups at 29 s, one of 5 s at 4.5 s.
  const uint64_t run_us = uint64_t{options_.seconds} * 1'000'000;
  // No lookup begins in the last second (the last tenth of a shorter run), so that every
  // one begun has time to end.
  lookup_stop_us_ = start_us_ + run_us - std::min<uint64_t>(1'000'000, run_us / 10);
  Loop(start_us_ + run_us, true, &progress);
  const uint64_t end = Now();
  // Collected before the machines are stopped, so that closing the connections does not lower the
  // held and connected counts.
  FleetResult result = Collect(end);
  for (uint32_t i = 0; i < recorders_.size() + viewers_.size(); ++i) {
    Machine(i).Stop(end);
    Serve(i, end);
  }
  // Without pacing this starts nothing new; it leaves 500 ms for the closing notices and their
  // acknowledgements. The result was filled in earlier and does not change.
  Loop(Now() + kClosingUs, false, nullptr);
  return result;
}

std::string FleetRun::ProgressLine(uint64_t now_us) const {
  uint64_t connected = 0, registered = 0, lost = 0;
  for (const auto& r : recorders_) {
    connected += r->server_connected() ? 1 : 0;
    registered += r->registered() ? 1 : 0;
    lost += r->lost();
  }
  return "t=" + std::to_string((now_us - start_us_) / 1'000'000) +
         "s connected=" + std::to_string(connected) + " registered=" + std::to_string(registered) +
         " lost=" + std::to_string(lost) + " lookups=" + std::to_string(stats_.lookups_sent) +
         " online=" + std::to_string(stats_.lookups_online) +
         " schedules=" + std::to_string(stats_.schedules) +
         " skipped=" + std::to_string(lookups_skipped_) +
         " schedule_p50_ms=" + Ms(stats_.lookup_to_schedule.Quantile(0.5)) +
         " schedule_p99_ms=" + Ms(stats_.lookup_to_schedule.Quantile(0.99));
}

FleetResult FleetRun::Collect(uint64_t now_us) const {
  FleetResult result;
  result.recorders = static_cast<uint32_t>(recorders_.size());
  result.viewers = static_cast<uint32_t>(viewers_.size());
  result.servers = static_cast<uint32_t>(server_.addresses.size());
  result.server_processes = static_cast<uint32_t>(options_.server_pids.size());
  result.seconds = options_.seconds;
  for (const auto& r : recorders_) {
    result.registrations_held += r->registered() ? 1 : 0;
    result.registrations_lost += r->lost();
    result.registrations_refused += r->refused();
    result.never_registered += r->accepted() == 0 ? 1 : 0;
  }
  for (const auto& v : viewers_) result.viewers_connected += v->server_connected() ? 1 : 0;
  result.viewer = stats_;
  result.lookups_skipped = lookups_skipped_;
  // An early stop ends the span at now instead of at the planned end of lookups; a run that did
  // not reach the lookups has a span of 0.
  result.lookup_seconds =
      lookups_started_
          ? static_cast<double>(std::min(now_us, lookup_stop_us_) - lookup_start_us_) / 1e6
          : 0.0;
  result.datagrams_sent = datagrams_sent_;
  result.datagrams_received = datagrams_received_;
  result.send_errors = send_errors_;
  result.server_start = server_start_;
  result.server_end = ReadProcessesUsage(options_.server_pids);
  result.self_start = self_start_;
  result.self_end = ReadProcessUsage(0);
  result.measured_seconds = static_cast<double>(now_us - start_us_) / 1e6;
  result.bytes_per_machine = bytes_per_machine_;
  return result;
}

}  // namespace strova::fleetsim
