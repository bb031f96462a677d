// strova-dvrsim: a DVR that serves a folder of MPEG-4 Part 2 recordings over the library's
// own transport, directly or after registering at a rendezvous server; with fault options
// for testing the library.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/settings.h"
#include "peers/config_file.h"
#include "peers/dvr_core.h"
#include "peers/recording_catalog.h"
#include "peers/sample_recordings.h"
#include "peers/transport_shell.h"
#include "transport/address_text.h"
#include "transport/net_transport.h"

namespace {

using namespace strova;

constexpr const char* kProgram = "strova-dvrsim";
// The usage text repeats this default and the next one, and also the limits checked in main, so a
// change here needs the same change there.
constexpr uint32_t kDefaultPort = 8600;
constexpr uint32_t kDefaultServerRetryMs = 5000;

constexpr const char* kUsage =
    "Usage: strova-dvrsim --folder DIR [options]\n"
    "       strova-dvrsim --make-samples DIR\n"
    "A DVR serving the recordings listed in DIR/index.txt, one per line:\n"
    "  <recording name> <frame rate> <width>x<height> <stream file>\n"
    "e.g. C:\\DVR-MPG4\\2010-08-17\\03\\15-13-12-C03-ALC.avi 25 352x288 ch03.m4v\n"
    "\n"
    "  --folder DIR              the recordings to serve\n"
    "  --make-samples DIR        write a small sample folder with ffmpeg and exit\n"
    "  --port N                  UDP port to listen on (default 8600; 0: any)\n"
    "  --host ADDRESS            local address to bind (default: all)\n"
    "  --config FILE             settings file; key = value lines:\n"
    "                              user = NAME PASSWORD    (any number; logins need one)\n"
    "                              lookup-name = NAME      (registration at the server)\n"
    "                              lookup-password = TEXT\n"
    "                              peer-password = 32 hex digits    (incoming connections)\n"
    "                              server-password = 32 hex digits  (the rendezvous server)\n"
    "                            (passwords default to the library's built-in ones)\n"
    "  --channels N              channel count reported, 1 to 255 (default 16)\n"
    "  --incoming-limit N        connections from clients at once, 1 to 64 (default 4)\n"
    "  --server HOST[:PORT]      register at this rendezvous server (port default 5191)\n"
    "  --server-retry MS         wait before connecting again to the server (default 5000)\n"
    "Fault options, for tests:\n"
    "  --drop-every N            drop every N-th video fragment\n"
    "  --reorder-fragments       send each frame's fragments last to first\n"
    "  --wrong-length            replies one byte too long, fragment lengths off by one\n"
    "  --delay MS                hold every answer MS milliseconds\n"
    "  --stop-answering-after N  answer only the first N messages of each connection\n"
    "  --close-after-frames N    close a connection after N frames\n"
    "  --bad-fragments N         before every N-th frame, malformed and oversized fragments\n"
    "  --bad-replies             each reply after a cut-off and an oversized copy of it\n"
    "  --literal-transport       send with the transport's original pacing and resend rules\n"
    "                            (as a recorder's firmware does) instead of adaptive ones\n"
    "  --help                    this text\n"
    "\n"
    "Connections and requests are logged on stderr; SIGINT or SIGTERM stops the DVR.\n";

// Prints the message with a hint and returns 2, which main passes on as the exit code. Failures
// with the samples, the folder or the port return 1 instead and print no hint.
int Fail(const std::string& message) {
  peers::PrintLine(kProgram, message);
  std::fprintf(stderr, "Try '%s --help'.\n", kProgram);
  return 2;
}

// Adapts the core to the shell's events and keeps the server connection up.
class DvrEvents : public peers::PeerEvents {
 public:
  // Borrows core, net and log, which must outlive this object; the server address and its password
  // are kept as copies.
  DvrEvents(peers::DvrCore* core, transport::NetTransport* net, const peers::WireAddress& server,
            const core::Password& server_password, uint32_t retry_ms, peers::PeerOutput* log)
      : core_(core),
        net_(net),
        server_(server),
        password_(server_password),
        retry_ms_(retry_ms),
        log_(log) {}

  // Called by main once the transport has started, then by Tick for each retry. An unset address
  // means that no --server was given, so the DVR only takes direct connections and there is
  // nothing to do.
  void ConnectToServer() {
    if (server_.IsUnset()) return;
    const transport::PeerAddress address = peers::FromWire(server_);
    if (!net_->Connect(transport::AddressTextOf(address), address.port, password_.data(),
                       core::kPasswordBytes, 0, 10, 1000)) {
      log_->Log("cannot start connecting to the rendezvous server");
    }
  }
  void OnConnected(const peers::ConnectionInfo& c, uint32_t now) override {
    core_->OnConnected(c, now);
  }
  // The core hears of every lost connection, client or server, before a retry is planned. Only the
  // loss of the rendezvous server leads to a new attempt; clients have to come back by themselves.
  void OnDisconnected(const peers::WireAddress& a, uint32_t now) override {
    core_->OnDisconnected(a, now);
    if (a == server_) ScheduleRetry(now);
  }
  // A failure for any address but the server's is ignored. Together with OnDisconnected this keeps
  // the attempts going: each loss or reported failure plans one more, with no limit on their
  // number.
  void OnConnectFailed(const peers::WireAddress& a, uint8_t code, uint32_t now) override {
    if (!(a == server_)) return;
    log_->Log("rendezvous server connection failed (transport code " + std::to_string(code) +
              "); trying again in " + std::to_string(retry_ms_) + " ms");
    ScheduleRetry(now);
  }
  void OnMessage(const peers::WireAddress& from, const peers::WireGuid& guid,
                 std::span<const uint8_t> message, bool out_of_band, uint32_t now) override {
    core_->OnMessage(from, guid, message, out_of_band, now);
  }
  void Tick(uint32_t now) override {
    // The signed difference keeps the comparison right when the 32-bit millisecond clock wraps.
    // With a 5000 ms wait planned at 0xFFFFFF00, retry_at_ is 0x1288; at 0xFFFFFF10 the difference
    // is negative and the wait goes on, where a plain now >= retry_at_ would fire at once. This
    // holds for waits below 2^31 ms, and --server-retry ends at 600000.
    if (retry_pending_ && static_cast<int32_t>(now - retry_at_) >= 0) {
      // Cleared before connecting, so that one planned time starts one attempt and a failure
      // reported from then on can plan the next without being wiped.
      retry_pending_ = false;
      ConnectToServer();
    }
    core_->Tick(now);
  }

 private:
  // There is a single slot: planning again while a retry is pending moves its time and adds no
  // second attempt. The sum may wrap, which Tick allows for.
  void ScheduleRetry(uint32_t now) {
    retry_pending_ = true;
    retry_at_ = now + retry_ms_;
  }

  peers::DvrCore* core_;
  transport::NetTransport* net_;
  peers::WireAddress server_;
  core::Password password_;
  uint32_t retry_ms_;
  peers::PeerOutput* log_;
  // Says whether retry_at_ counts. Zero is a time the wrapping clock can reach, so it cannot stand
  // for "none".
  bool retry_pending_ = false;
  uint32_t retry_at_ = 0;
};

// Applies the entries in file order and stops at the first bad one, with the earlier ones already
// applied; main then exits. Users add up, while a repeated lookup key keeps its last value. The
// two connection passwords go into the library's settings and not into config, so main must call
// this before CurrentSettings.
bool ReadConfig(const std::string& path, peers::DvrConfig& config, std::string& error) {
  std::vector<peers::ConfigEntry> entries;
  if (!peers::ReadConfigFile(path, entries, error)) return false;
  for (const auto& e : entries) {
    const std::string where = path + ":" + std::to_string(e.line) + ": ";
    if (e.key == "user") {
      // Splits at the first run of blanks: "anna  my pass" gives space 4 and start 6, so the name
      // is "anna" and the password "my pass", with its inner blank kept.
      const size_t space = e.value.find_first_of(" \t");
      // Without a blank, npos carries over into start; a name followed by nothing but blanks gives
      // npos too, so the one test below catches both.
      const size_t start =
          space == std::string::npos ? space : e.value.find_first_not_of(" \t", space);
      if (start == std::string::npos) {
        error = where + "expected user = NAME PASSWORD";
        return false;
      }
      config.users.push_back({e.value.substr(0, space), e.value.substr(start)});
    } else if (e.key == "lookup-name") {
      config.lookup_name = e.value;
    } else if (e.key == "lookup-password") {
      config.lookup_password = e.value;
    } else if (e.key == "peer-password" || e.key == "server-password") {
      const std::string name = e.key == "peer-password" ? "peer.password" : "server.password";
      if (!core::SetSetting(name.c_str(), e.value.c_str())) {
        error = where + e.key + " must be 32 hex digits";
        return false;
      }
    } else {
      error = where + "unknown setting " + peers::KeyForMessage(e.key);
      return false;
    }
  }
  return true;
}

}  // namespace

// Apart from --help, which ends the program at once, nothing is acted on until all options are
// parsed, so their order does not matter and the last of a repeated option wins. The steps after
// the loop do depend on their order.
int main(int argc, char** argv) {
  peers::DvrConfig config;
  std::string folder, samples, host, config_path, server_text;
  uint32_t port = kDefaultPort;
  uint32_t incoming_limit = 4;
  uint32_t server_retry_ms = kDefaultServerRetryMs;
  bool literal_transport = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (arg == "--reorder-fragments") {
      config.faults.reorder_fragments = true;
      continue;
    }
    if (arg == "--wrong-length") {
      config.faults.wrong_length = true;
      continue;
    }
    if (arg == "--bad-replies") {
      config.faults.bad_replies = true;
      continue;
    }
    if (arg == "--literal-transport") {
      literal_transport = true;
      continue;
    }
    // Options without a value were handled above, so everything from here on takes the next
    // argument. For the last argument an unknown name and a missing value look alike, hence the
    // joint message.
    if (i + 1 >= argc) return Fail("unknown option or missing value: " + arg);
    const std::string value = argv[++i];
    uint32_t n = 0;
    // ParseUnsigned enforces the upper limit and this lambda the lower one, leaving the number in
    // n. Callers store n only after a true result, so a refused value does not reach the
    // configuration.
    const auto number = [&](uint32_t min, uint32_t max) {
      return peers::ParseUnsigned(value, max, &n) && n >= min;
    };
    if (arg == "--folder") {
      folder = value;
    } else if (arg == "--make-samples") {
      samples = value;
    } else if (arg == "--port") {
      // Zero is allowed and lets the system choose the port; the startup log line shows the one in
      // use, read back from the transport.
      if (!number(0, 65535)) return Fail("bad port: " + value);
      port = n;
    } else if (arg == "--host") {
      host = value;
    } else if (arg == "--config") {
      config_path = value;
    } else if (arg == "--channels") {
      if (!number(1, 255)) return Fail("--channels must be 1 to 255");
      config.channel_count = n;
    } else if (arg == "--incoming-limit") {
      if (!number(1, 64)) return Fail("--incoming-limit must be 1 to 64");
      incoming_limit = n;
    } else if (arg == "--server") {
      server_text = value;
    } else if (arg == "--server-retry") {
      if (!number(1, 600000)) return Fail("bad --server-retry: " + value);
      server_retry_ms = n;
    } else if (arg == "--drop-every") {
      if (!number(1, 1000000)) return Fail("bad --drop-every: " + value);
      config.faults.drop_every_nth_fragment = n;
    } else if (arg == "--delay") {
      if (!number(0, 600000)) return Fail("bad --delay: " + value);
      config.faults.delay_ms = n;
    } else if (arg == "--stop-answering-after") {
      if (!number(0, 0xFFFFFFFEu)) return Fail("bad --stop-answering-after: " + value);
      config.faults.stop_answering_after = n;
    } else if (arg == "--bad-fragments") {
      if (!number(1, 1000000)) return Fail("bad --bad-fragments: " + value);
      config.faults.bad_fragments_every = n;
    } else if (arg == "--close-after-frames") {
      if (!number(1, 0xFFFFFFFEu)) return Fail("bad --close-after-frames: " + value);
      config.faults.close_after_frames = n;
    } else {
      return Fail("unknown option: " + arg);
    }
  }

  // Comes before the --folder check, so --make-samples works alone; other options given with it
  // are parsed but have no effect.
  if (!samples.empty()) {
    std::string error;
    if (!peers::MakeSampleRecordings(samples, error)) {
      peers::PrintLine(kProgram, error);
      return 1;
    }
    peers::PrintLine(kProgram, "sample recordings written to " + samples);
    return 0;
  }
  if (folder.empty()) return Fail("--folder DIR is needed");
  std::string bind_host, error;
  if (!peers::ResolveBindHost(host, bind_host, error)) return Fail(error);
  if (!config_path.empty()) {
    // Must run before the server check, which needs lookup-name, and before CurrentSettings, which
    // has to see the passwords from the file.
    if (!ReadConfig(config_path, config, error)) return Fail(error);
    if (const std::string warning = peers::ConfigReadableWarning(config_path); !warning.empty()) {
      peers::PrintLine(kProgram, warning);
    }
  }
  if (!server_text.empty()) {
    // Port 5191 is filled in first and stays when the text names none. The unset address is filled
    // in so that a parse which yields no address is noticed below.
    transport::PeerAddress server{transport::kUnsetAddress.ip, 5191};
    if (!transport::ParseAddressText(server_text.c_str(), &server) ||
        server.ip == transport::kUnsetAddress.ip) {
      return Fail("cannot resolve the server " + server_text);
    }
    if (config.lookup_name.empty()) return Fail("--server needs lookup-name in the config file");
    config.server = peers::ToWire(server);
  }
  peers::RecordingCatalog catalog;
  // Loaded before the port is opened, so a bad folder ends the program before any client can
  // connect.
  if (!peers::LoadRecordingFolder(folder, catalog, error)) {
    peers::PrintLine(kProgram, error);
    return 1;
  }
  const core::Settings settings = core::CurrentSettings();

  std::unique_ptr<transport::NetTransport> net(transport::CreateNetTransport());
  if (!net) return Fail("out of memory");
  net->SetMtu(1200, transport::kUnsetAddress);
  net->SetSendMode(literal_transport ? transport::SendMode::kLiteral
                                     : transport::SendMode::kAdaptive);
  net->SetAcceptPassword(settings.peerPassword.data(), core::kPasswordBytes);
  transport::SocketSpec spec;
  spec.port = static_cast<uint16_t>(port);
  std::strcpy(spec.host, bind_host.c_str());
  // One more entry than clients: the rendezvous server's connection.
  if (!net->Start(static_cast<uint16_t>(incoming_limit + 1), 1, &spec, 1)) {
    peers::PrintLine(kProgram, "cannot open UDP port " + std::to_string(port) +
                                   (host.empty() ? "" : " on " + host) +
                                   " (in use, or the address is not local)");
    return 1;
  }
  // Keeps clients from using up the extra entry: with the default of 4, the transport is started
  // for 5 connections but takes only 4 incoming ones, which leaves one for the server.
  net->SetIncomingLimit(static_cast<uint16_t>(incoming_limit));
  peers::InstallStopSignals();

  peers::TransportOutput output(net.get(), kProgram);
  if (config.users.empty()) output.Log("no users configured: every login is refused");
  {
    // The inner block destroys events and core before net->Stop, while the transport, the output
    // and the catalog they point to still exist.
    peers::DvrCore core(config, &catalog, &output);
    DvrEvents events(&core, net.get(), config.server, settings.serverPassword, server_retry_ms,
                     &output);
    const transport::PeerAddress bound = net->GetInternalAddress(transport::kUnsetAddress, 0);
    output.Log("serving " + std::to_string(catalog.size()) + " recordings from " + folder +
               "; listening on " + (bind_host.empty() ? "*" : bind_host) + ":" +
               std::to_string(bound.port));
    // Needs the started transport. Only the first attempt is made here; later ones come from Tick
    // inside the loop.
    events.ConnectToServer();
    peers::RunUntilStopped(net.get(), events);
    output.Log("stopping");
  }
  net->Stop(200, 0);
  return 0;
}
