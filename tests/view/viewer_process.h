/*
 * Starts one child program and lets a test talk to it through three pipes. Two reader threads
 * append its output to strings under a mutex and wake whoever waits for a text on stderr. Start
 * comes first and is meant for one child per object; Wait then reaps the child and joins the
 * readers, so output read after it is complete. A pid_ of -1 means that there is no child to
 * signal or reap.
 */
#pragma once
// A child program for the viewer's tests: its stdin a pipe we write, its stdout and stderr
// collected, extra environment, in a session of its own (so it has no terminal to ask a
// password on). Every wait is bounded.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace strova::view::testing {

class ChildProcess {
 public:
  ChildProcess() = default;
  // The reader threads hold this object's address, and the child and the input pipe have one
  // owner, so copying is ruled out.
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // The child is killed before the joins: its ends of the output pipes must close before the
  // readers can see the end of input. A thread that is still joinable when destroyed would
  // terminate the test program.
  ~ChildProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
    CloseInput();
    for (auto& t : readers_) {
      if (t.joinable()) t.join();
    }
  }

  // `env` entries are NAME=VALUE, added to (or replacing) ours.
  bool Start(const std::string& path, std::vector<std::string> args,
             const std::vector<std::string>& env = {}) {
    int in[2], out[2], err[2];
    if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    // These closes run in the child after the dup2 calls. If the child kept in[1], it would hold
    // its own stdin open and never see its end.
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) {
      posix_spawn_file_actions_addclose(&actions, fd);
    }
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      bool replaced = false;
      for (const auto& mine : env) {
        // Names are compared up to and including the equals sign, so DISPLAY=:0 replaces an
        // inherited DISPLAY but leaves a longer name starting with the same letters alone.
        if (entry.substr(0, entry.find('=') + 1) == mine.substr(0, mine.find('=') + 1)) {
          replaced = true;
        }
      }
      if (!replaced) environment.push_back(entry);
    }
    environment.insert(environment.end(), env.begin(), env.end());
    args.insert(args.begin(), path);
    // These pointers lead into the strings of args and environment, so neither vector may change
    // before the spawn.
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    const int rc =
        posix_spawn(&pid_, path.c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // The parent drops the child's ends; while it held a write end, the readers would never reach
    // the end of the output.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    input_ = in[1];
    if (rc != 0) {
      // A failed posix_spawn leaves the pid unspecified, and the destructor must not kill a
      // stranger.
      pid_ = -1;
      close(out[0]);
      close(err[0]);
      CloseInput();
      return false;
    }
    // One thread per pipe, so the child cannot block on a full stderr while we read stdout. Each
    // thread closes its own descriptor.
    readers_.emplace_back([this, fd = out[0]] { Collect(fd, &stdout_); });
    readers_.emplace_back([this, fd = err[0]] { Collect(fd, &stderr_); });
    return true;
  }

  void Write(const std::string& text) {
    if (input_ >= 0) (void)!write(input_, text.data(), text.size());
  }
  void CloseInput() {
    if (input_ >= 0) close(input_);
    input_ = -1;
  }

  // Waits up to `ms` until stderr holds `text` `times` times.
  bool WaitForError(const std::string& text, int ms, int times = 1) {
    std::unique_lock lock(mutex_);
    // Both pipes closing also ends the wait, as no more text can come; the count is therefore
    // checked again under the same lock.
    return changed_.wait_for(lock, std::chrono::milliseconds(ms), [&] {
      return Count(stderr_, text) >= times || closed_ == 2;
    }) && Count(stderr_, text) >= times;
  }

  // The exit status, -1 when it does not end within `ms` (then it is killed), -2 for a
  // signal.
  int Wait(int ms) {
    if (pid_ <= 0) return -1;
    int status = 0;
    for (int waited = 0; waited < ms; waited += 10) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        // Once reaped, the number may be given to another process, so Signal and the destructor
        // must no longer use it.
        pid_ = -1;
        JoinReaders();
        return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
      }
      usleep(10'000);
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
    pid_ = -1;
    JoinReaders();
    return -1;
  }

  void Signal(int signal) {
    if (pid_ > 0) kill(pid_, signal);
  }

  std::string Out() {
    std::lock_guard lock(mutex_);
    return stdout_;
  }
  std::string Err() {
    std::lock_guard lock(mutex_);
    return stderr_;
  }

 private:
  static int Count(const std::string& haystack, const std::string& needle) {
    int n = 0;
    // Matches do not overlap: the search goes on behind the previous match.
    for (size_t at = haystack.find(needle); at != std::string::npos;
         at = haystack.find(needle, at + needle.size())) {
      ++n;
    }
    return n;
  }

  void Collect(int fd, std::string* into) {
    char buffer[4096];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) {
      std::lock_guard lock(mutex_);
      into->append(buffer, static_cast<size_t>(n));
      changed_.notify_all();
    }
    close(fd);
    std::lock_guard lock(mutex_);
    ++closed_;
    changed_.notify_all();
  }

  void JoinReaders() {
    CloseInput();
    for (auto& t : readers_) {
      if (t.joinable()) t.join();
    }
    readers_.clear();
  }

  pid_t pid_ = -1;
  int input_ = -1;
  std::vector<std::thread> readers_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string stdout_, stderr_;
  int closed_ = 0;
};

}  // namespace strova::view::testing
