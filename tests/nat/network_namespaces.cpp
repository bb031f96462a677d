/*
 * Builds and tears down Linux network namespaces by running the ip and nft command-line programs,
 * and gathers what went wrong as text. Program paths are looked up once per process, and
 * RunCommand is the one place where a child process is started. Adding, configuring and loading
 * rules go through Check, which turns an exit status into a bool and appends failures to a log
 * shared by the whole object. Namespaces that were added are remembered by name and deleted in the
 * destructor, so programs running inside them should be stopped first.
 */
#include "nat/network_namespaces.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace strova::nat::testing {
namespace {

// ip and nft live in sbin, which a non-login PATH may lack.
std::string FindProgram(const std::string& name) {
  std::string path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  // Appended last, so a program found through the caller's own PATH wins over the system folders.
  path += ":/usr/sbin:/sbin:/usr/bin:/bin";
  std::stringstream folders(path);
  std::string folder;
  while (std::getline(folders, folder, ':')) {
    if (folder.empty()) continue;
    const std::string candidate = folder + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

std::string Joined(const std::vector<std::string>& args) {
  std::string text;
  for (const auto& a : args) text += (text.empty() ? "" : " ") + a;
  return text;
}

}  // namespace

const std::string& IpPath() {
  // Searched on the first call only; a later change of PATH has no effect, and "" stays the answer
  // if nothing was found.
  static const std::string path = FindProgram("ip");
  return path;
}

const std::string& NftPath() {
  static const std::string path = FindProgram("nft");
  return path;
}

const std::string& FfmpegPath() {
  static const std::string path = FindProgram("ffmpeg");
  return path;
}

// Runs args[0] with stdout and stderr merged into result.output and stdin at /dev/null. The pipe
// is drained before waitpid, since a child blocked on a full pipe would never exit.
CommandResult RunCommand(const std::vector<std::string>& args, int timeoutMs) {
  CommandResult result;
  if (args.empty()) return result;
  int fds[2];
  // Close-on-exec keeps the pipe's original descriptors out of the program; the copies dup2 makes
  // on 1 and 2 do not inherit the flag.
  if (pipe2(fds, O_CLOEXEC) != 0) return result;
  std::vector<char*> argv;
  // execvp takes mutable char pointers. They point into these strings, so the vector must not
  // change once argv is filled.
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return result;
  }
  if (pid == 0) {
    dup2(fds[1], 1);
    dup2(fds[1], 2);
    const int devNull = open("/dev/null", O_RDONLY);
    if (devNull >= 0) dup2(devNull, 0);
    execvp(argv[0], argv.data());
    // Reached only when execvp fails. _exit skips the parent's exit handlers and buffered output,
    // which the fork duplicated.
    _exit(127);
  }
  // While the parent held its own write end, read would never report end of file.
  close(fds[1]);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  bool timedOut = false;
  char buffer[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) {
      timedOut = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    // A poll that timed out or was interrupted goes back to the deadline check, which decides
    // whether to stop.
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    const ssize_t n = read(fds[0], buffer, sizeof buffer);
    if (n <= 0) break;
    result.output.append(buffer, static_cast<size_t>(n));
  }
  close(fds[0]);
  if (timedOut) kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  // An exit code is passed on as it is; a time-out or death by signal gives -1.
  result.status = (!timedOut && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
  if (timedOut) result.output += "\n(killed after " + std::to_string(timeoutMs) + " ms)";
  return result;
}

std::string WhyNamespacesCannotBeBuilt() {
  if (geteuid() != 0) return "building network namespaces needs root";
  if (IpPath().empty()) return "the ip command (iproute2) is not installed";
  if (NftPath().empty()) return "the nft command (nftables) is not installed";
  // A throw-away namespace with a masquerade rule tells whether /run/netns and the kernel's
  // nftables NAT work where this runs.
  const std::string probe = "strova-natprobe-" + std::to_string(getpid());
  const CommandResult added = RunCommand({IpPath(), "netns", "add", probe});
  if (added.status != 0) return "ip netns add does not work here: " + added.output;
  const CommandResult loaded = RunCommand(
      {IpPath(), "netns", "exec", probe, NftPath(),
       "add table ip probe; add chain ip probe p { type nat hook postrouting priority 100; }; "
       "add rule ip probe p masquerade random"});
  // Deleted before the result is looked at, so a failed probe leaves no namespace behind.
  RunCommand({IpPath(), "netns", "del", probe});
  if (loaded.status != 0) return "nftables NAT does not work here: " + loaded.output;
  return "";
}

NetworkNamespaces::NetworkNamespaces(std::string prefix) : prefix_(std::move(prefix)) {}

NetworkNamespaces::~NetworkNamespaces() {
  // Deleting a namespace also removes its veth ends and their peers elsewhere.
  for (auto it = names_.rbegin(); it != names_.rend(); ++it) {
    RunCommand({IpPath(), "netns", "del", *it});
  }
}

bool NetworkNamespaces::Check(const std::vector<std::string>& args, const CommandResult& result) {
  if (result.status == 0) return true;
  log_ += "failed (" + std::to_string(result.status) + "): " + Joined(args) + "\n" + result.output +
          "\n";
  return false;
}

std::string NetworkNamespaces::Add(const std::string& shortName) {
  const std::string name = prefix_ + "-" + shortName;
  const std::vector<std::string> args = {IpPath(), "netns", "add", name};
  if (!Check(args, RunCommand(args))) return "";
  // Recorded before loopback is brought up: if that step fails, the caller gets "" but the
  // destructor still deletes the namespace.
  names_.push_back(name);
  if (!Ip(name, {"link", "set", "lo", "up"})) return "";
  return name;
}

bool NetworkNamespaces::Exec(const std::string& name, const std::vector<std::string>& args) {
  std::vector<std::string> full = {IpPath(), "netns", "exec", name};
  full.insert(full.end(), args.begin(), args.end());
  return Check(full, RunCommand(full));
}

bool NetworkNamespaces::Ip(const std::string& name, const std::vector<std::string>& args) {
  // With -n, ip itself enters the namespace, so no second program is started there as with netns
  // exec.
  std::vector<std::string> full = {IpPath(), "-n", name};
  full.insert(full.end(), args.begin(), args.end());
  return Check(full, RunCommand(full));
}

bool NetworkNamespaces::LoadRuleset(const std::string& name, const std::string& ruleset) {
  static int loaded = 0;
  // The counter keeps file names distinct within the process: a first load into "x-r1" uses
  // /tmp/x-r1-1.nft.
  const std::string file = "/tmp/" + name + "-" + std::to_string(++loaded) + ".nft";
  {
    std::ofstream out(file);
    out << ruleset;
    if (!out) {
      log_ += "cannot write " + file + "\n";
      return false;
    }
  }
  const bool ok = Exec(name, {NftPath(), "-f", file});
  std::remove(file.c_str());
  return ok;
}

bool NetworkNamespaces::SetSysctl(const std::string& name, const std::string& key,
                                  const std::string& value) {
  // The shell runs inside the namespace so that its redirection opens that namespace's net
  // settings. The key is written with slashes, as in net/ipv4/ip_forward.
  return Exec(name, {"/bin/sh", "-c", "echo " + value + " > /proc/sys/" + key});
}

std::string NetworkNamespaces::Capture(const std::string& name,
                                       const std::vector<std::string>& args) {
  std::vector<std::string> full = {IpPath(), "netns", "exec", name};
  full.insert(full.end(), args.begin(), args.end());
  // Bypasses Check: the output is returned whatever the exit status, and a failure is not logged.
  return RunCommand(full).output;
}

}  // namespace strova::nat::testing
