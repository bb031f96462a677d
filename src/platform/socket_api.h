#pragma once
// The system's sockets API: POSIX sockets, or Windows Sockets 2, behind the few calls where
// the two differ. Socket handles are ints on both (a Winsock SOCKET fits on 32 bits).
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cstdint>

namespace strova::platform {

#ifdef _WIN32
constexpr int kSocketCloseOnExec = 0;      // Windows handles are not inherited unless asked
constexpr int kSendNoSignal = 0;           // Windows raises no signal on a broken connection
constexpr int kReceiveNoWait = 0;          // callers' sockets are non-blocking already
constexpr int kSocketNonBlockingFlag = 0;  // made non-blocking after creation instead
#else
constexpr int kSocketCloseOnExec = SOCK_CLOEXEC;
constexpr int kSendNoSignal = MSG_NOSIGNAL;
constexpr int kReceiveNoWait = MSG_DONTWAIT;
constexpr int kSocketNonBlockingFlag = SOCK_NONBLOCK;
#endif

// Starts Windows Sockets 2 on the first call; later calls return the first result. Always
// true on POSIX.
bool StartSocketLibrary();

// socket(), with the sockets library started first; -1 on failure.
int OpenSocket(int family, int type, int protocol);
int CloseSocketDescriptor(int socket);
bool SetSocketNonBlocking(int socket);

// The error of the last failed socket call on this thread (errno, or WSAGetLastError),
// and what it means.
int LastSocketError();
bool SocketWouldBlock(int error);
bool SocketInProgress(int error);  // a non-blocking connect that is under way
bool SocketInterrupted(int error);
bool SocketAddressInUse(int error);
bool SocketMessageTooLong(int error);  // a datagram cut to the buffer (Windows reports it)

// Reads up to `count` datagrams waiting on a non-blocking UDP socket (IPv4), the i-th into
// buffers + i * bufferBytes, with one system call where the system has one (recvmmsg) and
// one per datagram where not. A longer datagram is cut to bufferBytes, an empty one gives
// length 0. lengths[i], ipsNetworkOrder[i] and portsHostOrder[i] describe the i-th. Returns
// how many were read: fewer than `count` when no more were waiting, 0 when none was, -1
// with LastSocketError when the socket failed before any was read.
int ReceiveDatagrams(int socket, uint8_t* buffers, int bufferBytes, int count, int* lengths,
                     uint32_t* ipsNetworkOrder, uint16_t* portsHostOrder);

// Waits until `socket` is readable (or writable), at most `milliseconds`.
// 1 ready, 0 timed out, -1 error.
int WaitSocketReadable(int socket, int milliseconds);
int WaitSocketWritable(int socket, int milliseconds);
// The pending error of a socket (SO_ERROR), after a non-blocking connect.
int PendingSocketError(int socket);

}  // namespace strova::platform
