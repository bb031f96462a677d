#pragma once
// Starts one of our programs as a child process with its stderr collected line by line, and
// stops it with a signal. Every wait is bounded.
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

namespace strova::peers::testing {

class ProgramRunner {
 public:
  ProgramRunner() = default;
  ProgramRunner(const ProgramRunner&) = delete;
  ~ProgramRunner() { Stop(SIGKILL); }

  bool Start(const std::string& path, std::vector<std::string> args) {
    int fds[2];
    if (pipe(fds) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    args.insert(args.begin(), path);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (rc != 0) {
      close(fds[0]);
      pid_ = -1;
      return false;
    }
    reader_ = std::thread([this, fd = fds[0]] { ReadLines(fd); });
    return true;
  }

  // Waits up to `ms` for a line that contains `text`; returns it, or "" on time-out.
  std::string WaitForLine(const std::string& text, int ms = 5000) {
    std::unique_lock lock(mutex_);
    std::string found;
    changed_.wait_for(lock, std::chrono::milliseconds(ms), [&] {
      for (const auto& l : lines_) {
        if (l.find(text) != std::string::npos) {
          found = l;
          return true;
        }
      }
      return ended_;
    });
    return found;
  }

  // The port from the program's "listening on HOST:PORT" line, 0 when none came.
  uint16_t ListeningPort() {
    const std::string line = WaitForLine("listening on ");
    const size_t colon = line.rfind(':');
    return colon == std::string::npos ? 0
                                      : static_cast<uint16_t>(std::stoi(line.substr(colon + 1)));
  }

  // The child's process number while it runs, -1 before Start and after it ended.
  pid_t pid() const { return pid_; }

  // Keeps only the last `count` lines from now on, for programs that run for hours.
  void KeepLastLines(size_t count) {
    std::lock_guard lock(mutex_);
    keep_ = count;
    Trim();
  }

  std::string AllOutput() {
    std::lock_guard lock(mutex_);
    std::string all;
    for (const auto& l : lines_) all += l + "\n";
    return all;
  }

  // Sends `signal` and waits up to 5 s for the exit; returns the exit status, -1 on a
  // time-out (the child is then killed) and -2 for death by a signal.
  int Stop(int signal = SIGTERM) {
    if (pid_ <= 0) return exit_status_;
    kill(pid_, signal);
    return Wait(5000);
  }

  // Waits for the program to end by itself.
  int Wait(int ms) {
    if (pid_ <= 0) return exit_status_;
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    pid_t done = 0;
    while ((done = waitpid(pid_, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (done != pid_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      exit_status_ = -1;
    } else {
      exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -2;
    }
    pid_ = -1;
    if (reader_.joinable()) reader_.join();
    return exit_status_;
  }

 private:
  void ReadLines(int fd) {
    std::string partial;
    char buffer[4096];
    for (;;) {
      const ssize_t n = read(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      std::lock_guard lock(mutex_);
      partial.append(buffer, static_cast<size_t>(n));
      size_t end;
      while ((end = partial.find('\n')) != std::string::npos) {
        lines_.push_back(partial.substr(0, end));
        partial.erase(0, end + 1);
      }
      Trim();
      changed_.notify_all();
    }
    close(fd);
    std::lock_guard lock(mutex_);
    if (!partial.empty()) lines_.push_back(partial);
    ended_ = true;
    changed_.notify_all();
  }

  void Trim() {
    if (keep_ != 0 && lines_.size() > keep_) {
      lines_.erase(lines_.begin(), lines_.end() - static_cast<std::ptrdiff_t>(keep_));
    }
  }

  pid_t pid_ = -1;
  int exit_status_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  bool ended_ = false;
  size_t keep_ = 0;  // 0: every line
};

}  // namespace strova::peers::testing
