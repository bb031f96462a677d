/*
 * Starts a program with its three standard streams tied to files in a scratch directory, polls
 * until it ends or the time limit passes, then reads the files back into a CommandResult. With
 * files instead of pipes, a program that prints a lot cannot block on a full pipe while the caller
 * waits. The directory is removed before the result is returned.
 */
#pragma once
// Runs a program to its end with stdout and stderr collected apart, its exit status, and a
// bound on the wait (the program is killed when it is over).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace strova::testing {

struct CommandResult {
  int status = -1;  // exit status; -1 not started or killed at the time limit, -2 a signal
  std::string out;
  std::string err;
};

// A file that cannot be opened gives an empty string, the same as an empty file, so callers that
// care must check separately.
inline std::string ReadWholeFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// `environment` entries ("NAME=value") are added to this process's environment; `input`
// becomes the program's standard input.
inline CommandResult RunCommand(const std::vector<std::string>& command,
                                const std::vector<std::string>& environment = {},
                                const std::string& input = "", int limit_seconds = 120) {
  namespace fs = std::filesystem;
  CommandResult result;
  // The process id and the address of a local variable keep the directories of simultaneous calls
  // apart, across processes and threads.
  const fs::path scratch =
      fs::temp_directory_path() / ("strova-run-" + std::to_string(getpid()) + "-" +
                                   std::to_string(reinterpret_cast<uintptr_t>(&result)));
  fs::create_directories(scratch);
  const std::string in_path = (scratch / "in").string();
  const std::string out_path = (scratch / "out").string();
  const std::string err_path = (scratch / "err").string();
  // The temporary stream is closed at the end of this statement, so the input is on file before
  // the program opens it.
  std::ofstream(in_path, std::ios::binary) << input;

  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
  env_text.insert(env_text.end(), environment.begin(), environment.end());
  std::vector<char*> env;
  // Pointers are taken once env_text is complete, because a growing vector may move its strings.
  // Both must outlive the spawn call.
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  // A copy, as argv needs writable strings. The command must hold at least the program's name.
  std::vector<std::string> args = command;
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, in_path.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  pid_t pid = -1;
  // Looks the name up in PATH if it has no slash, and returns an error number instead of setting
  // errno.
  const int spawned =
      posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned == 0) {
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limit_seconds);
    pid_t done = 0;
    // With WNOHANG, 0 means the program is still running, so it is checked every 10 ms until the
    // deadline.
    while ((done = waitpid(pid, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (done != pid) {
      kill(pid, SIGKILL);
      // Collects the killed program, so that no zombie remains and its output files are no longer
      // being written by it when they are read.
      waitpid(pid, &status, 0);
      result.status = -1;
    } else {
      result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -2;
    }
    result.out = ReadWholeFile(out_path);
    result.err = ReadWholeFile(err_path);
  } else {
    result.err = "cannot start " + command.front();
  }
  std::error_code ignored;
  // The error_code form does not throw on a file system error, so a failed cleanup does not cost
  // the caller the result.
  fs::remove_all(scratch, ignored);
  return result;
}

}  // namespace strova::testing
