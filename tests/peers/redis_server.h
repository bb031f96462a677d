/*
 * Runs a redis-server as a child process for a fixture: Start locates the program, prepares a
 * folder and a port, launches it and returns once a PING is answered. Kill ends the process but
 * keeps the folder and the port number, so a later Start given the old port() brings a server back
 * where clients expect it. The destructor kills first and then removes the folder. Connect hands
 * out raw hiredis contexts, which the caller must free.
 */
#pragma once
// A redis-server of the test's own: a free port on 127.0.0.1, its own temporary folder, no
// snapshots and no append-only file. Start says why when there is none to be had.
#include <hiredis/hiredis.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "program_runner.h"

namespace strova::peers::testing {

class RedisServer {
 public:
  // Has to be spelled out, because declaring the copy constructor below suppresses the implicit
  // default one.
  RedisServer() = default;
  RedisServer(const RedisServer&) = delete;
  // The process goes first so that it no longer writes into the folder being removed; the
  // error_code overload keeps a failed removal from throwing.
  ~RedisServer() {
    Kill();
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }

  // `port` 0: a free one. False with `why` when redis-server is missing or does not answer.
  bool Start(std::string* why, uint16_t port = 0) {
    const std::string path = FindProgram("redis-server");
    if (path.empty()) {
      *why = "redis-server is not installed";
      return false;
    }
    // Made once and reused by a restart. mkdtemp writes the final name over the X's, so the
    // pattern must be a mutable string.
    if (dir_.empty()) {
      std::string pattern = (std::filesystem::temp_directory_path() / "strova-redis-XXXXXX").string();
      if (mkdtemp(pattern.data()) == nullptr) {
        *why = "no temporary folder";
        return false;
      }
      dir_ = pattern;
    }
    port_ = port != 0 ? port : FreePort();
    if (port_ == 0) {
      *why = "no free loopback port";
      return false;
    }
    runner_ = std::make_unique<ProgramRunner>();
    if (!runner_->Start(path, {"--port", std::to_string(port_), "--bind", "127.0.0.1",
                               "--save", "", "--appendonly", "no", "--dir", dir_.string(),
                               "--logfile", (dir_ / "redis.log").string(), "--daemonize", "no",
                               "--protected-mode", "yes"})) {
      *why = "redis-server did not start";
      return false;
    }
    // Up to 10 s for its first answer.
    for (int i = 0; i < 200; ++i) {
      if (Ping()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    *why = "redis-server did not answer on port " + std::to_string(port_);
    // Without this a server that started but never answered would keep running after the failure
    // is reported.
    Kill();
    return false;
  }

  void Kill() {
    // SIGKILL gives the server no orderly shutdown, so clients meet a crash. Without a runner this
    // does nothing, so the destructor may call it again.
    if (runner_) runner_->Stop(SIGKILL);
    runner_.reset();
  }

  uint16_t port() const { return port_; }

  // A connection of the test's own, for looking at keys.
  redisContext* Connect() const {
    const timeval timeout{2, 0};
    redisContext* c = redisConnectWithTimeout("127.0.0.1", port_, timeout);
    // hiredis reports a failed connect through err on a context that still has to be freed; null
    // means it could not allocate one.
    if (c != nullptr && c->err) {
      redisFree(c);
      return nullptr;
    }
    return c;
  }

 private:
  static std::string FindProgram(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/usr/sbin";
    dirs += ":/usr/bin:/usr/sbin";
    size_t start = 0;
    while (start <= dirs.size()) {
      // For "a:b" the pieces are [0,1) and [2,3); the last find gives npos, clamped to the size 3,
      // and start = 4 ends the loop.
      const size_t end = std::min(dirs.find(':', start), dirs.size());
      const std::string candidate = dirs.substr(start, end - start) + "/" + name;
      if (access(candidate.c_str(), X_OK) == 0) return candidate;
      start = end + 1;
    }
    return {};
  }

  static uint16_t FreePort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return 0;
    // The port stays 0, which makes the kernel choose one; getsockname then tells which.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    uint16_t port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) == 0) {
      port = ntohs(a.sin_port);
    }
    close(fd);
    return port;
  }

  bool Ping() const {
    redisContext* c = Connect();
    if (c == nullptr) return false;
    auto* reply = static_cast<redisReply*>(redisCommand(c, "PING"));
    // An error reply, such as one sent while data is still loading, has another type and counts as
    // not ready.
    const bool ok = reply != nullptr && reply->type == REDIS_REPLY_STATUS;
    if (reply != nullptr) freeReplyObject(reply);
    redisFree(c);
    return ok;
  }

  std::filesystem::path dir_;
  uint16_t port_ = 0;
  std::unique_ptr<ProgramRunner> runner_;
};

}  // namespace strova::peers::testing
