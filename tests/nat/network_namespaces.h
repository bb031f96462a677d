#pragma once
// Network namespaces made with `ip netns add` for one test run, named with the test's pid so
// parallel runs never meet, and removed again by the destructor, also after a failed step.
#include <string>
#include <vector>

namespace strova::nat::testing {

struct CommandResult {
  int status = -1;     // exit status; -1 when it could not start or ran over its time
  std::string output;  // stdout and stderr together
};

// Runs a program (looked up in PATH) and waits at most `timeoutMs` for it to end; a program
// still running then is killed.
CommandResult RunCommand(const std::vector<std::string>& args, int timeoutMs = 10'000);

// Absolute paths of ip, nft and ffmpeg, "" when missing.
const std::string& IpPath();
const std::string& NftPath();
const std::string& FfmpegPath();

// Why this machine cannot build namespaces with NAT, or "" when it can.
std::string WhyNamespacesCannotBeBuilt();

class NetworkNamespaces {
 public:
  explicit NetworkNamespaces(std::string prefix);
  NetworkNamespaces(const NetworkNamespaces&) = delete;
  NetworkNamespaces& operator=(const NetworkNamespaces&) = delete;
  ~NetworkNamespaces();

  // Adds a namespace with loopback up; returns its full name, "" on failure (see Log()).
  std::string Add(const std::string& shortName);
  // `ip netns exec NAMESPACE args...`; false (with the output in the log) on a nonzero exit.
  bool Exec(const std::string& name, const std::vector<std::string>& args);
  // `ip -n NAMESPACE args...`.
  bool Ip(const std::string& name, const std::vector<std::string>& args);
  // Loads an nftables ruleset into a namespace.
  bool LoadRuleset(const std::string& name, const std::string& ruleset);
  // Writes a /proc/sys value inside a namespace, e.g. ("net/ipv4/ip_forward", "1").
  bool SetSysctl(const std::string& name, const std::string& key, const std::string& value);
  // Output of a command inside a namespace, for failure messages.
  std::string Capture(const std::string& name, const std::vector<std::string>& args);

  // The commands that failed, with their output.
  const std::string& Log() const { return log_; }

 private:
  bool Check(const std::vector<std::string>& args, const CommandResult& result);

  std::string prefix_;
  std::vector<std::string> names_;
  std::string log_;
};

}  // namespace strova::nat::testing
