#pragma once
// A rendezvous server on 127.0.0.1 and a strova-dvrsim registered at it as 'shop' (lookup
// password shop-pw, user admin/1234), serving the QCIF fixture as channel 3: what the tests of
// the lookup path connect through. Needs STROVA_RENDEZVOUS_PATH, STROVA_DVRSIM_PATH and
// STROVA_PLAYBACK_FIXTURES.
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "peers/program_runner.h"

namespace strova::peers::testing {

class RegisteredDvr {
 public:
  // `folderPrefix` names the recordings folder in the temporary directory. False, with
  // `error` saying why, when a program did not start or the registration was not accepted.
  bool Start(const std::string& folderPrefix, const std::string& recording, std::string* error) {
    folder_ = std::filesystem::temp_directory_path() / (folderPrefix + std::to_string(getpid()));
    std::filesystem::create_directories(folder_);
    std::filesystem::copy_file(STROVA_PLAYBACK_FIXTURES "/qcif_3frames.m4v", folder_ / "ch03.m4v",
                               std::filesystem::copy_options::overwrite_existing);
    std::ofstream(folder_ / "index.txt") << recording << " 25 176x144 ch03.m4v\n";
    std::ofstream(folder_ / "dvr.conf") << "user = admin 1234\nlookup-name = shop\n"
                                           "lookup-password = shop-pw\n";
    if (!server_.Start(STROVA_RENDEZVOUS_PATH, {"--host", "127.0.0.1", "--port", "0"})) {
      *error = "strova-rendezvous did not start";
      return false;
    }
    serverPort_ = server_.ListeningPort();
    if (serverPort_ == 0) {
      *error = "strova-rendezvous has no port: " + server_.AllOutput();
      return false;
    }
    if (!dvr_.Start(STROVA_DVRSIM_PATH, {"--folder", folder_.string(), "--port", "0", "--config",
                                         (folder_ / "dvr.conf").string(), "--server",
                                         "127.0.0.1:" + std::to_string(serverPort_)})) {
      *error = "strova-dvrsim did not start";
      return false;
    }
    if (dvr_.WaitForLine("registration as 'shop': accepted").empty()) {
      *error = "not registered: " + dvr_.AllOutput();
      return false;
    }
    return true;
  }

  // Both programs end and the folder goes.
  void Stop() {
    dvr_.Stop();
    server_.Stop();
    if (!folder_.empty()) std::filesystem::remove_all(folder_);
  }

  uint16_t serverPort() const { return serverPort_; }
  ProgramRunner& server() { return server_; }
  ProgramRunner& dvr() { return dvr_; }

 private:
  std::filesystem::path folder_;
  ProgramRunner server_;
  ProgramRunner dvr_;
  uint16_t serverPort_ = 0;
};

}  // namespace strova::peers::testing
