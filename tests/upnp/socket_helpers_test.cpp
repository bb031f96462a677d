/*
 * Checks the UDP socket helpers on real loopback sockets: creating and configuring a socket,
 * sending, receiving singly or in batches, listing local addresses, and the lock wrapper. Received
 * datagrams are handed to a DatagramHandler, and the handlers here copy them so that tests can
 * compare content, sender and order. The sockets do not block, so tests poll with a bound on the
 * number of tries. Batch reads are judged against single reads of the same traffic, also with the
 * batch system call refused. The choice of addresses is tested on hand-made interface lists,
 * independent of the machine.
 */
#include "upnp/socket_helpers.h"
#include "support/pinned_to_one_processor.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace strova::upnp {
namespace {

// Addresses are passed and reported in network byte order, as they stand in a sockaddr_in.
// Comparing with INADDR_LOOPBACK directly would fail on a little-endian machine.
const uint32_t kLoopback = htonl(INADDR_LOOPBACK);

struct Received {
  std::vector<uint8_t> bytes;
  uint32_t ip = 0;
  uint16_t port = 0;
  int socketIndex = -1;
  int calls = 0;
};

// Keeps the latest datagram and a count of calls, so a test can also tell that nothing was handed
// on. The bytes are copied because the data pointer is lent for the duration of the call.
class RecordingHandler : public DatagramHandler {
 public:
  void HandleDatagram(const uint8_t* data, int length, uint32_t ip, uint16_t port,
                      int socketIndex) override {
    last.bytes.assign(data, data + length);
    last.ip = ip;
    last.port = port;
    last.socketIndex = socketIndex;
    ++last.calls;
  }
  Received last;
};

// Waits (bounded) for a datagram to be readable, then receives it.
int ReceiveWithin(SocketHandle s, DatagramHandler* handler, int index, uint32_t* word) {
  // A thousand tries with 1 ms between them wait about a second before giving up. A result of 0
  // may also mean that an empty datagram was taken off the queue, so it is no reason to stop.
  for (int i = 0; i < 1000; ++i) {
    if (ReceiveOneDatagram(s, handler, index, word) == 1) return 1;
    usleep(1000);
  }
  return 0;
}

TEST(SocketHelpers, StartSocketsCountsCalls) {
  // The count belongs to the process and other tests may have raised it, so the difference is what
  // is checked.
  const int before = StartSocketsCallCount();
  EXPECT_TRUE(StartSockets());
  EXPECT_TRUE(StartSockets());
  EXPECT_EQ(StartSocketsCallCount(), before + 2);
}

TEST(SocketHelpers, CreatedSocketIsNonBlockingAndConfigured) {
  SocketHandle s = CreateUdpSocket(0, "127.0.0.1");
  ASSERT_NE(s, kInvalidSocket);
  EXPECT_NE(BoundPort(s), 0);
  int ttl = 0;
  socklen_t length = sizeof ttl;
  ASSERT_EQ(getsockopt(s, IPPROTO_IP, IP_TTL, &ttl, &length), 0);
  EXPECT_EQ(ttl, 255);
  int tos = 0;
  // getsockopt writes the size it used back into length, so it is set anew before each call.
  length = sizeof tos;
  ASSERT_EQ(getsockopt(s, IPPROTO_IP, IP_TOS, &tos, &length), 0);
  // 0x10 is the low-delay type of service.
  EXPECT_EQ(tos & 0xFF, 0x10);
  int pmtu = -1;
  length = sizeof pmtu;
  ASSERT_EQ(getsockopt(s, IPPROTO_IP, IP_MTU_DISCOVER, &pmtu, &length), 0);
  // With path MTU discovery off, the don't-fragment bit is not set and a datagram too long for a
  // link can be fragmented on its way.
  EXPECT_EQ(pmtu, IP_PMTUDISC_DONT);
  int rcvbuf = 0;
  length = sizeof rcvbuf;
  ASSERT_EQ(getsockopt(s, SOL_SOCKET, SO_RCVBUF, &rcvbuf, &length), 0);
  // The system may round, double or cap the buffer size asked for, so no exact value is expected.
  EXPECT_GT(rcvbuf, 0);
  // Nothing queued: the receive returns at once and clears the caller's word.
  RecordingHandler handler;
  // The word starts out nonzero so that its clearing can be seen.
  uint32_t word = 0xDEADBEEF;
  EXPECT_EQ(ReceiveOneDatagram(s, &handler, 0, &word), 0);
  EXPECT_EQ(word, 0u);
  EXPECT_EQ(handler.last.calls, 0);
  CloseSocket(s);
}

std::vector<uint32_t> g_sleeps;
SocketHandle g_heldSocket = kInvalidSocket;
void RecordSleep(uint32_t ms) { g_sleeps.push_back(ms); }
// Runs in the pause between the two bind attempts and frees the port just then. The handle is
// reset so that the closed socket is not used again.
void RecordSleepAndRelease(uint32_t ms) {
  g_sleeps.push_back(ms);
  CloseSocket(g_heldSocket);
  g_heldSocket = kInvalidSocket;
}

TEST(SocketHelpers, PortInUseIsTriedExactlyOnceMoreAfter100Ms) {
  SocketHandle holder = CreateUdpSocket(0, "127.0.0.1");
  ASSERT_NE(holder, kInvalidSocket);
  const uint16_t port = BoundPort(holder);
  g_sleeps.clear();
  EXPECT_EQ(CreateUdpSocket(port, "127.0.0.1", &RecordSleep), kInvalidSocket);
  // One recorded sleep means one further attempt: the port stays held, the second bind fails as
  // well, and no third follows.
  ASSERT_EQ(g_sleeps.size(), 1u);
  EXPECT_EQ(g_sleeps[0], 100u);
  CloseSocket(holder);
}

TEST(SocketHelpers, SecondAttemptSucceedsWhenThePortWasFreedMeanwhile) {
  g_heldSocket = CreateUdpSocket(0, "127.0.0.1");
  ASSERT_NE(g_heldSocket, kInvalidSocket);
  const uint16_t port = BoundPort(g_heldSocket);
  g_sleeps.clear();
  SocketHandle s = CreateUdpSocket(port, "127.0.0.1", &RecordSleepAndRelease);
  ASSERT_NE(s, kInvalidSocket);
  EXPECT_EQ(BoundPort(s), port);
  // The single sleep proves that the first attempt did fail and that the socket came from the
  // second.
  EXPECT_EQ(g_sleeps.size(), 1u);
  CloseSocket(s);
}

TEST(SocketHelpers, RealSleepVariantWaitsAndFails) {
  SocketHandle holder = CreateUdpSocket(0, "127.0.0.1");
  ASSERT_NE(holder, kInvalidSocket);
  // Without a third argument the pause is a real one, and the result is the same as with the
  // recorded sleep.
  EXPECT_EQ(CreateUdpSocket(BoundPort(holder), "127.0.0.1"), kInvalidSocket);
  CloseSocket(holder);
}

TEST(SocketHelpers, OtherBindFailureDoesNotSleep) {
  g_sleeps.clear();
  // 192.0.2.1 is not an address of this machine: EADDRNOTAVAIL, not in use.
  EXPECT_EQ(CreateUdpSocket(0, "192.0.2.1", &RecordSleep), kInvalidSocket);
  EXPECT_TRUE(g_sleeps.empty());
}

TEST(SocketHelpers, AHostTextThatIsNoAddressIsRefusedNotBoundToBroadcast) {
  g_sleeps.clear();
  for (const char* host : {"no-such-host", "255.255.255.255", "127.0.0.1x"}) {
    EXPECT_EQ(CreateUdpSocket(0, host, &RecordSleep), kInvalidSocket) << host;
  }
  EXPECT_TRUE(g_sleeps.empty());
}

TEST(SocketHelpers, DatagramRoundTripWithSenderAndIndex) {
  SocketHandle a = CreateUdpSocket(0, "127.0.0.1");
  SocketHandle b = CreateUdpSocket(0, "");
  ASSERT_NE(a, kInvalidSocket);
  ASSERT_NE(b, kInvalidSocket);
  const uint8_t payload[] = {1, 2, 3, 4, 5};
  ASSERT_EQ(SendDatagram(a, payload, sizeof payload, kLoopback, BoundPort(b)), 0);
  RecordingHandler handler;
  uint32_t word = 0;
  ASSERT_EQ(ReceiveWithin(b, &handler, 3, &word), 1);
  EXPECT_EQ(handler.last.bytes, std::vector<uint8_t>(payload, payload + 5));
  EXPECT_EQ(handler.last.ip, kLoopback);
  EXPECT_EQ(handler.last.port, BoundPort(a));
  // The index is not looked at by the receive; it is the caller's own number for the socket,
  // passed through to the handler.
  EXPECT_EQ(handler.last.socketIndex, 3);
  CloseSocket(a);
  CloseSocket(b);
}

TEST(SocketHelpers, LongDatagramIsCutTo1492Bytes) {
  SocketHandle a = CreateUdpSocket(0, "127.0.0.1");
  SocketHandle b = CreateUdpSocket(0, "127.0.0.1");
  std::vector<uint8_t> payload(1600);
  // The factor 7 makes neighbouring bytes differ and repeats after 256 bytes, so a shifted copy
  // would be noticed.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7);
  ASSERT_EQ(SendDatagram(a, payload.data(), 1600, kLoopback, BoundPort(b)), 0);
  RecordingHandler handler;
  uint32_t word = 0;
  ASSERT_EQ(ReceiveWithin(b, &handler, 0, &word), 1);
  // Of 1600 bytes the first 1492 are handed on and the other 108 are lost, with no sign of it to
  // the handler.
  ASSERT_EQ(handler.last.bytes.size(), 1492u);
  EXPECT_TRUE(std::equal(handler.last.bytes.begin(), handler.last.bytes.end(), payload.begin()));
  // The rest of the long datagram is gone: nothing more is queued.
  EXPECT_EQ(ReceiveOneDatagram(b, &handler, 0, &word), 0);
  EXPECT_EQ(handler.last.calls, 1);
  CloseSocket(a);
  CloseSocket(b);
}

TEST(SocketHelpers, EmptyDatagramIsSentOnceAndNotHandedOn) {
  SocketHandle a = CreateUdpSocket(0, "127.0.0.1");
  SocketHandle b = CreateUdpSocket(0, "127.0.0.1");
  EXPECT_EQ(SendDatagram(a, nullptr, 0, kLoopback, BoundPort(b)), 0);
  RecordingHandler handler;
  uint32_t word = 5;
  // ReceiveWithin would wait for a 1 that does not come, so a fixed 20 ms gives the datagram time
  // to arrive.
  usleep(20000);
  EXPECT_EQ(ReceiveOneDatagram(b, &handler, 0, &word), 0);
  EXPECT_EQ(handler.last.calls, 0);
  CloseSocket(a);
  CloseSocket(b);
}

// What a reader was handed, datagram by datagram.
struct Handed {
  std::vector<uint8_t> bytes;
  uint32_t ip = 0;
  uint16_t port = 0;
  int socketIndex = -1;
  // Comparing whole records covers bytes, sender address, port and index at once, and a vector of
  // them covers the order too.
  bool operator==(const Handed&) const = default;
};

class SequenceHandler : public DatagramHandler {
 public:
  void HandleDatagram(const uint8_t* data, int length, uint32_t ip, uint16_t port,
                      int socketIndex) override {
    handed.push_back(Handed{std::vector<uint8_t>(data, data + length), ip, port, socketIndex});
  }
  std::vector<Handed> handed;
};

using strova::test_support::PinnedToOneProcessor;

// Three senders (one on another loopback address) send `count` datagrams of many lengths,
// the empty and the too long among them, each to both receivers. One receiver is read in
// batches, the other one datagram per call; both must be handed what was sent, in the
// order it was sent, with its sender. "" when so, else what differed.
std::string CompareBatchWithOneAtATime(int count, int batchLimit) {
  const SocketHandle senders[3] = {CreateUdpSocket(0, "127.0.0.1"),
                                   CreateUdpSocket(0, "127.0.0.2"),
                                   CreateUdpSocket(0, "127.0.0.1")};
  const SocketHandle batchReader = CreateUdpSocket(0, "127.0.0.1");
  const SocketHandle singleReader = CreateUdpSocket(0, "127.0.0.1");
  // Used on the error paths as well as at the end, so it may meet handles that were not created.
  auto closeAll = [&] {
    for (SocketHandle s : senders) CloseSocket(s);
    CloseSocket(batchReader);
    CloseSocket(singleReader);
  };
  for (SocketHandle s : {senders[0], senders[1], senders[2], batchReader, singleReader}) {
    if (s == kInvalidSocket) {
      closeAll();
      return "a socket could not be made";
    }
  }
  // 1492 is the longest datagram handed on whole, 1600 is over it, and 0 is read but not handed
  // on.
  const int lengths[] = {1, 7, 1492, 0, 300, 1600, 2, 1000};
  std::vector<Handed> expected;
  for (int i = 0; i < count; ++i) {
    // Mixes the senders without a plain rotation: i = 0 to 7 gives 0, 2, 1, 1, 0, 2, 2, 1. A batch
    // thus holds runs from one sender as well as changes, and a sender address kept from the
    // previous slot would show.
    const int sender = (i * 5 + i / 3) % 3;
    const int length = lengths[i % 8];
    std::vector<uint8_t> payload(static_cast<size_t>(length));
    for (int b = 0; b < length; ++b) payload[static_cast<size_t>(b)] = static_cast<uint8_t>(i + b * 3);
    for (SocketHandle to : {batchReader, singleReader}) {
      if (SendDatagram(senders[sender], payload.data(), length, kLoopback, BoundPort(to)) != 0) {
        closeAll();
        return "a send failed";
      }
    }
    // Both readers skip empty datagrams. With a count of 75 these are i = 3, 11 and so on up to
    // 67, nine in all, so 66 are expected.
    if (length == 0) continue;
    payload.resize(std::min<size_t>(payload.size(), kReceiveBufferBytes));
    expected.push_back(Handed{payload, sender == 1 ? htonl(0x7F000002) : kLoopback,
                              BoundPort(senders[sender]), 2});
  }
  auto batch = std::make_unique<ReceiveBatch>();
  SequenceHandler batched;
  SequenceHandler single;
  uint32_t word = 0;
  // Bounded: datagrams still on their way are waited for, at most about 5 s in all.
  for (int attempt = 0; attempt < 1000; ++attempt) {
    // The sizes are compared with >= and not ==, so that a reader handed too much also ends the
    // loop and is caught by the comparison afterwards.
    const bool batchDone = batched.handed.size() >= expected.size();
    const bool singleDone = single.handed.size() >= expected.size();
    if (batchDone && singleDone) break;
    if (!batchDone) {
      const int handed = ReceiveWaitingDatagrams(batchReader, batch.get(), &batched, 2, batchLimit);
      if (handed > batchLimit) {
        closeAll();
        return "more handed on than the limit";
      }
    }
    // An empty datagram is read and gives 0 as nothing waiting does: try on.
    if (!singleDone) ReceiveOneDatagram(singleReader, &single, 2, &word);
    if (!singleDone && single.handed.size() < expected.size()) continue;
    usleep(5000);
  }
  // A further read has to come back empty; otherwise datagrams were doubled or the earlier reads
  // stopped too soon.
  const int leftBatch = ReceiveWaitingDatagrams(batchReader, batch.get(), &batched, 2, 100);
  closeAll();
  if (leftBatch != 0) return "the batch reader found more than was sent";
  if (batched.handed != expected) {
    return "batch reads were handed " + std::to_string(batched.handed.size()) + " of " +
           std::to_string(expected.size()) + " or other datagrams than were sent";
  }
  if (single.handed != expected) return "one-at-a-time reads differ from what was sent";
  return "";
}

TEST(SocketHelpers, BatchReadsHandOnWhatOneAtATimeReadsDo) {
  // Order is compared across three sending sockets, which UDP itself does not promise, so the pin
  // is held for the whole test.
  PinnedToOneProcessor pin;
  // More than two full batches, one cut short; and a limit that cuts batches.
  EXPECT_EQ(CompareBatchWithOneAtATime(75, 4096), "");
  EXPECT_EQ(CompareBatchWithOneAtATime(40, 5), "");
}

TEST(SocketHelpers, BatchReadStopsAtTheLimitAndLeavesTheRestInOrder) {
  SocketHandle a = CreateUdpSocket(0, "127.0.0.1");
  SocketHandle b = CreateUdpSocket(0, "127.0.0.1");
  ASSERT_NE(a, kInvalidSocket);
  ASSERT_NE(b, kInvalidSocket);
  // The payload is the datagram's own number, which makes the order readable from the content.
  for (uint8_t i = 0; i < 10; ++i) ASSERT_EQ(SendDatagram(a, &i, 1, kLoopback, BoundPort(b)), 0);
  auto batch = std::make_unique<ReceiveBatch>();
  SequenceHandler handler;
  // Stops at the first read that hands something on, so the check below sees the result of a
  // single call with a limit of 3.
  for (int i = 0; i < 1000 && handler.handed.empty(); ++i) {
    ReceiveWaitingDatagrams(b, batch.get(), &handler, 0, 3);
    if (handler.handed.empty()) usleep(1000);
  }
  ASSERT_LE(handler.handed.size(), 3u);
  // The rest needs several calls. What the limit kept back must still be in the socket and not
  // lost inside the batch.
  for (int i = 0; i < 1000 && handler.handed.size() < 10; ++i) {
    if (ReceiveWaitingDatagrams(b, batch.get(), &handler, 0, 3) == 0) usleep(1000);
  }
  ASSERT_EQ(handler.handed.size(), 10u);
  for (uint8_t i = 0; i < 10; ++i) EXPECT_EQ(handler.handed[i].bytes, std::vector<uint8_t>{i});
  // Nothing waiting, an invalid socket, no room: nothing handed on.
  EXPECT_EQ(ReceiveWaitingDatagrams(b, batch.get(), &handler, 0, 3), 0);
  EXPECT_EQ(ReceiveWaitingDatagrams(kInvalidSocket, batch.get(), &handler, 0, 3), 0);
  EXPECT_EQ(ReceiveWaitingDatagrams(b, nullptr, &handler, 0, 3), 0);
  EXPECT_EQ(handler.handed.size(), 10u);
  CloseSocket(a);
  CloseSocket(b);
}

// Where the system refuses the batch call (an old kernel, a filter), reads go one at a
// time with the same result. A child process refuses itself recvmmsg with a seccomp filter.
TEST(SocketHelpers, BatchReadsFallBackToOneAtATimeWhereTheCallIsMissing) {
  // A seccomp filter cannot be taken off again, so it is installed in a child and the test process
  // keeps its calls.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Loads the system call number and compares it with recvmmsg. On a match the jump skips
    // nothing and the call fails with ENOSYS; otherwise it skips one statement and the call is
    // allowed.
    sock_filter program[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_recvmmsg, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog filter{static_cast<unsigned short>(sizeof program / sizeof program[0]), program};
    // An unprivileged process may install a filter only after giving up the chance of new
    // privileges, so this call comes first.
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0) {
      // The exit code tells the parent what happened: 2 no filter, 3 the filter has no effect, 1
      // the reads differ, 4 they differ and the text could not be written, 0 as expected. _exit
      // leaves out the exit handlers and buffers copied from the parent.
      _exit(2);
    }
    // The filter works: the call itself fails as a missing one does.
    mmsghdr none{};
    // Without the filter, socket -1 would give EBADF, so ENOSYS can be put down to the filter.
    if (recvmmsg(-1, &none, 1, MSG_DONTWAIT, nullptr) != -1 || errno != ENOSYS) _exit(3);
    PinnedToOneProcessor pin;
    const std::string difference = CompareBatchWithOneAtATime(45, 4096);
    if (!difference.empty()) {
      const ssize_t written = write(2, difference.data(), difference.size());
      _exit(written >= 0 ? 1 : 4);
    }
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // A child ended by a signal has no exit code, so this is checked before the code is read.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(SocketHelpers, SendErrorsAreReported) {
  const uint8_t byte = 1;
  EXPECT_EQ(SendDatagram(kInvalidSocket, &byte, 1, kLoopback, 9), EBADF);
  // The two functions report a bad socket differently: SendDatagram returns the error number, the
  // one taking text returns -1. Host text that cannot be read, or a null one, gives EINVAL.
  EXPECT_EQ(SendDatagramToHostText(kInvalidSocket, "127.0.0.1", 9, &byte, 1), -1);
  SocketHandle a = CreateUdpSocket(0, "127.0.0.1");
  EXPECT_EQ(SendDatagramToHostText(a, "not an address", 9, &byte, 1), EINVAL);
  EXPECT_EQ(SendDatagramToHostText(a, nullptr, 9, &byte, 1), EINVAL);
  CloseSocket(a);
}

TEST(SocketHelpers, SendToHostText) {
  SocketHandle a = CreateUdpSocket(0, "127.0.0.1");
  SocketHandle b = CreateUdpSocket(0, "127.0.0.1");
  const uint8_t payload[] = {9, 8, 7};
  ASSERT_EQ(SendDatagramToHostText(a, "127.0.0.1", BoundPort(b), payload, 3), 0);
  RecordingHandler handler;
  uint32_t word = 0;
  ASSERT_EQ(ReceiveWithin(b, &handler, 0, &word), 1);
  EXPECT_EQ(handler.last.bytes.size(), 3u);
  CloseSocket(a);
  CloseSocket(b);
}

TEST(SocketHelpers, LocalAddressesFillTenFieldsWithEmptyRest) {
  char fields[kLocalAddressCount][kAddressTextBytes];
  // Old content in the fields shows that unused ones are really emptied.
  for (auto& f : fields) std::strcpy(f, "x");
  LocalAddresses(fields);
  int listed = 0;
  while (listed < kLocalAddressCount && fields[listed][0] != '\0') ++listed;
  EXPECT_GE(listed, 1) << "at least loopback is up";
  for (int i = 0; i < listed; ++i) {
    in_addr parsed{};
    EXPECT_EQ(inet_pton(AF_INET, fields[i], &parsed), 1) << fields[i];
  }
  for (int i = listed; i < kLocalAddressCount; ++i) EXPECT_STREQ(fields[i], "");
}

TEST(SocketHelpers, LockCreateGivesAWorkingSpinLockedSection) {
  platform::CriticalSection section;
  LockCreate(&section);
  EXPECT_EQ(section.spinCount, 4000u);
  platform::EnterCriticalSection(&section);
  platform::LeaveCriticalSection(&section);
  LockDelete(&section);
  // The section is a local variable, so it can still be looked at after LockDelete.
  EXPECT_FALSE(section.initialised);
}

}  // namespace
}  // namespace strova::upnp

#include <ifaddrs.h>
#include <net/if.h>

namespace strova::upnp {
namespace {

// A hand-made interface list: IPv4 entries by text, with flags.
class InterfaceList {
 public:
  // The address is stored in IPv4 form whatever family is given, so an entry marked AF_INET6 is
  // one that has to be skipped by its family alone.
  void Add(const char* ip, unsigned flags, int family = AF_INET) {
    auto entry = std::make_unique<Entry>();
    entry->address.sin_family = static_cast<sa_family_t>(family);
    inet_pton(AF_INET, ip, &entry->address.sin_addr);
    entry->node.ifa_addr = reinterpret_cast<sockaddr*>(&entry->address);
    entry->node.ifa_flags = flags;
    // Links the previous entry to the new one. Its own ifa_next is still null from the initialiser
    // and so ends the list.
    if (!entries_.empty()) entries_.back()->node.ifa_next = &entry->node;
    entries_.push_back(std::move(entry));
  }
  const ifaddrs* Head() const { return entries_.empty() ? nullptr : &entries_.front()->node; }

 private:
  struct Entry {
    ifaddrs node{};
    sockaddr_in address{};
  };
  // Entries point at each other and into themselves, so they have to stay where they are when the
  // vector grows; holding them by pointer ensures that.
  std::vector<std::unique_ptr<Entry>> entries_;
};

std::vector<std::string> Select(const InterfaceList& list) {
  char fields[kLocalAddressCount][kAddressTextBytes];
  // Fields left untouched would come back as this text and not as empty ones.
  for (auto& f : fields) std::strcpy(f, "stale");
  SelectLocalAddresses(list.Head(), fields);
  return std::vector<std::string>(fields, fields + kLocalAddressCount);
}

TEST(LocalAddressChoice, MoreThanTenGiveTheFirstTen) {
  InterfaceList list;
  for (int i = 1; i <= 12; ++i) list.Add(("10.0.0." + std::to_string(i)).c_str(), IFF_UP);
  const auto fields = Select(list);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(fields[i], "10.0.0." + std::to_string(i + 1));
}

TEST(LocalAddressChoice, TwoLeaveFieldsTwoToNineEmpty) {
  InterfaceList list;
  list.Add("127.0.0.1", IFF_UP | IFF_LOOPBACK);
  list.Add("192.168.5.4", IFF_UP);
  list.Add("10.1.1.1", 0);  // down
  list.Add("10.2.2.2", IFF_UP, AF_INET6);
  list.Add("172.16.0.9", IFF_UP);
  const auto fields = Select(list);
  EXPECT_EQ(fields[0], "192.168.5.4");
  EXPECT_EQ(fields[1], "172.16.0.9");
  for (int i = 2; i < 10; ++i) EXPECT_EQ(fields[i], "") << i;
}

TEST(LocalAddressChoice, LoopbackOnlyWhenNothingElse) {
  InterfaceList list;
  list.Add("127.0.0.1", IFF_UP | IFF_LOOPBACK);
  const auto fields = Select(list);
  EXPECT_EQ(fields[0], "127.0.0.1");
  EXPECT_EQ(fields[1], "");
  // An empty list has a null head and gives empty fields, not a made-up loopback address.
  EXPECT_EQ(Select(InterfaceList{})[0], "");
}

}  // namespace
}  // namespace strova::upnp
