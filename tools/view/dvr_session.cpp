/*
 * Brings the library from settings to a logged-in DVR connection and then fetches and prints
 * listings over it. Start runs the steps in order and ends at the first that fails; the listing
 * calls need the connection and login it leaves behind. C_GetNetLocalPort is read here as the
 * library's last error code: a caller notes it before a call, and Failed reads it again afterwards
 * to word the message. Recordings keeps the lists it has fetched by day, so printing a day and
 * then playing from it costs one query.
 */
#include "dvr_session.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "strova.h"

namespace strova::view {
namespace {

constexpr strova_i32 kMaxDays = 4096;
constexpr strova_i32 kMaxEntries = 161'319;  // what the library keeps of one list

// A text the library may trim in place, wiped when it goes.
class CallText {
 public:
  // The library calls take a plain char pointer, so the terminator has to be part of the buffer.
  explicit CallText(const std::string& text) : bytes_(text.begin(), text.end()) {
    bytes_.push_back('\0');
  }
  ~CallText() {
    // Writing through a volatile pointer keeps the compiler from dropping these stores as dead,
    // since the buffer is freed right after them.
    volatile char* p = bytes_.data();
    for (size_t i = 0; i < bytes_.size(); ++i) p[i] = 0;
  }
  char* data() { return bytes_.data(); }

 private:
  std::vector<char> bytes_;
};

// A configured secret wins even when it is empty; the prompt is for one that was not set at all.
// An empty optional from here makes the callers give up with a hint about the config file.
std::optional<std::string> Secret(const std::optional<std::string>& configured,
                                  const std::string& prompt) {
  if (configured) return configured;
  return AskSecret(prompt);
}

}  // namespace

DvrSession::DvrSession(const ViewOptions& options, Terminal* terminal)
    : options_(options), terminal_(terminal) {}

DvrSession::~DvrSession() { Stop(); }

// The flag makes a second call do nothing. That matters because the player stops the session when
// it closes, and the destructor calls this again later.
void DvrSession::Stop() {
  if (!started_) return;
  C_Strova_Uninit();
  started_ = false;
}

// Returns false so that a caller can report and leave in one statement. The code is read here, so
// no other library call may come between the failed one and this, or its code could be reported
// instead.
bool DvrSession::Failed(Step step, int32_t before) {
  terminal_->Message(ExplainFailure(step, C_GetNetLocalPort(), before));
  return false;
}

// Hands over just the options that were given; for the others the library keeps what it has. The
// first setting refused ends the start, and the message uses the description instead of the value,
// so a password does not reach the terminal.
bool DvrSession::ApplySettings() {
  struct Setting {
    const char* name;
    std::string value;
    const char* what;  // for the message; never the value of a password
  };
  std::vector<Setting> settings;
  const auto& a = options_.serverAddresses;
  if (!a.empty()) {
    settings.push_back({"server.address.0", a[0], "server address"});
    settings.push_back({"server.address.1", a.size() > 1 ? a[1] : a[0], "server address"});
  }
  if (options_.serverPort) {
    settings.push_back({"server.port", std::to_string(*options_.serverPort), "server port"});
  }
  if (!options_.serverPassword.empty()) {
    settings.push_back({"server.password", options_.serverPassword, "server password"});
  }
  if (!options_.peerPassword.empty()) {
    settings.push_back({"peer.password", options_.peerPassword, "peer password"});
  }
  const auto& d = options_.ssdpDestinations;
  if (!d.empty()) {
    settings.push_back({"ssdp.destination.0", d[0], "router search destination"});
    settings.push_back(
        {"ssdp.destination.1", d.size() > 1 ? d[1] : d[0], "router search destination"});
  }
  for (const Setting& s : settings) {
    if (C_Strova_SetSetting(s.name, s.value.c_str()) != 1) {
      terminal_->Message(std::string("the library did not take the ") + s.what);
      return false;
    }
  }
  return true;
}

bool DvrSession::Start() {
  if (!ApplySettings()) return false;
  if (C_Strova_Init(options_.localPort, options_.displayMode) != 1) {
    terminal_->Message("the library did not start: no UDP socket, memory or thread");
    return false;
  }
  // Set before the connect and login, so that a failure in either still leads to C_Strova_Uninit
  // in Stop. A failed init returns above with the flag clear.
  started_ = true;
  terminal_->Message("library started on UDP port " + std::to_string(C_GetNetLastError()));
  return Reach() && Login();
}

// Takes one of two routes. A DVR host means a direct connect, with no server or lookup password
// involved; otherwise the rendezvous server is connected first and then asked for the DVR by name.
bool DvrSession::Reach() {
  if (!options_.dvrHost.empty()) {
    terminal_->Message("connecting to the DVR at " + options_.dvrHost + ":" +
                       std::to_string(options_.dvrPort));
    if (C_ConnectUser2(options_.dvrHost.c_str(), options_.dvrPort) != 1) {
      // The direct connect sets no code, and ExplainFailure words this step without looking at
      // either number, so the value passed as the earlier one does not matter.
      return Failed(Step::kDirectConnect, C_GetNetLocalPort());
    }
    terminal_->Message("connected to the DVR");
    return true;
  }
  // This text is for the message alone. ApplySettings passes no address or port that was left
  // unset, so the fallbacks here only name what is being tried.
  const std::string server =
      (options_.serverAddresses.empty() ? std::string("127.0.0.1") : options_.serverAddresses[0]) +
      ":" + std::to_string(options_.serverPort.value_or(kDefaultServerPort));
  terminal_->Message("connecting to the rendezvous server " + server);
  int32_t before = C_GetNetLocalPort();
  if (C_ConnectNATServer() != 1) return Failed(Step::kServerConnect, before);
  const auto lookupPassword =
      Secret(options_.lookupPassword, "lookup password of '" + options_.lookupName + "'");
  if (!lookupPassword) {
    terminal_->Message("no lookup password: put lookup-password = ... in the --config file");
    return false;
  }
  terminal_->Message("looking up the DVR '" + options_.lookupName + "'");
  CallText name(options_.lookupName), password(*lookupPassword);
  // Read again because the server connect may have changed the code; the lookup has to be compared
  // with the value just before it.
  before = C_GetNetLocalPort();
  if (C_ConnectUser1(name.data(), password.data()) != 1) return Failed(Step::kLookup, before);
  terminal_->Message("reached the DVR '" + options_.lookupName + "'");
  return true;
}

bool DvrSession::Login() {
  const auto secret = Secret(options_.password, "password of DVR user '" + options_.user + "'");
  if (!secret) {
    terminal_->Message("no DVR password: put password = ... in the --config file");
    return false;
  }
  // Copies are passed because the call may trim its arguments in place, and the options must stay
  // as they were for the messages.
  CallText user(options_.user), password(*secret);
  const int32_t before = C_GetNetLocalPort();
  if (C_LoginDVRServer(user.data(), password.data()) != 1) return Failed(Step::kLogin, before);
  terminal_->Message("logged in as '" + options_.user + "'");
  return true;
}

// A count of zero or less is taken as a failure only when the last error code changed during the
// call. With the code unchanged the count is returned as it is, so a caller may see 0 without an
// error.
std::optional<int32_t> DvrSession::ChannelCount() {
  const int32_t before = C_GetNetLocalPort();
  const int32_t count = C_Strova_GetTotalChannels();
  if (count <= 0 && C_GetNetLocalPort() != before) {
    Failed(Step::kChannels, before);
    return std::nullopt;
  }
  return count;
}

std::optional<std::vector<Day>> DvrSession::Days() {
  std::vector<strova_u32> values(kMaxDays);
  const int32_t before = C_GetNetLocalPort();
  // The second argument is the capacity of the buffer in values, so it must stay equal to the size
  // given to the vector.
  const int32_t n = C_Strova_GetAllcapDays(values.data(), kMaxDays);
  if (n <= 0 && C_GetNetLocalPort() != before) {
    Failed(Step::kDays, before);
    return std::nullopt;
  }
  std::vector<Day> days;
  for (int32_t i = 0; i < n; ++i) {
    // A value that is no date is reported and skipped, and the remaining days are still returned.
    const auto d = DayFromValue(values[static_cast<size_t>(i)]);
    if (d) {
      days.push_back(*d);
    } else {
      terminal_->Message("the DVR listed a day value that is no date: " +
                         std::to_string(values[static_cast<size_t>(i)]));
    }
  }
  return days;
}

std::optional<std::vector<RecordingEntry>> DvrSession::Recordings(const Day& day) {
  // Packs the date into one decimal number that is unique per day: 5 March 2024 gives 20240000 +
  // 300 + 5 = 20240305.
  const int key = day.year * 10000 + day.month * 100 + day.day;
  auto cached = recordingsByDay_.find(key);
  if (cached != recordingsByDay_.end()) return cached->second;
  // Sized for the longest list, since the call is given the capacity in entries while the buffer
  // is counted in bytes.
  std::vector<strova_u8> bytes(static_cast<size_t>(kMaxEntries) * kEntryBytes);
  const int32_t before = C_GetNetLocalPort();
  const int32_t n =
      C_Strova_GetAllcaps(static_cast<strova_u16>(day.year), static_cast<strova_u8>(day.month),
                          static_cast<strova_u8>(day.day), bytes.data(), kMaxEntries);
  if (n <= 0 && C_GetNetLocalPort() != before) {
    Failed(Step::kRecordings, before);
    return std::nullopt;
  }
  // A negative result with an unchanged code gets this far; without the max it would turn into a
  // huge size.
  auto entries = DecodeEntries(bytes.data(), static_cast<size_t>(std::max(0, n)));
  // Stored only on success, so a failed query is sent again next time. An empty list is kept too,
  // and a stored list is not refreshed while the session object lives.
  recordingsByDay_[key] = entries;
  return entries;
}

bool DvrSession::PrintChannels() {
  const auto count = ChannelCount();
  if (!count) return false;
  std::printf("channels: %d\n", *count);
  // When stdout is a pipe it is fully buffered, and a play command that follows may run for long;
  // the flush gets the listing out before that.
  std::fflush(stdout);
  return true;
}

bool DvrSession::PrintDays() {
  const auto days = Days();
  if (!days) return false;
  std::printf("%zu day%s with recordings\n", days->size(), days->size() == 1 ? "" : "s");
  for (const Day& d : *days) std::printf("  %s\n", FormatDay(d).c_str());
  std::fflush(stdout);
  return true;
}

bool DvrSession::PrintRecordings(const Day& day) {
  const auto entries = Recordings(day);
  if (!entries) return false;
  std::printf("%zu recording%s on %s\n", entries->size(), entries->size() == 1 ? "" : "s",
              FormatDay(day).c_str());
  if (!entries->empty()) {
    std::printf("  %-7s %-8s %-8s %-4s %s\n", "channel", "start", "length", "type", "name");
  }
  for (const RecordingEntry& e : *entries) {
    const char* type = TypeCode(e.typeIndex);
    const std::string name = RecordingName(e);
    char length[32];
    // Minutes are not split into hours: 3725 seconds print as 62:05.
    std::snprintf(length, sizeof length, "%d:%02d", e.lengthSeconds / 60, e.lengthSeconds % 60);
    // An entry that cannot be fully decoded still gets its row, with "?" for an unknown type and a
    // note in place of the name.
    std::printf("  %-7d %-8s %-8s %-4s %s\n", e.channel, FormatTime(e.start).c_str(), length,
                type != nullptr ? type : "?",
                name.empty() ? "(fields out of range)" : name.c_str());
  }
  std::fflush(stdout);
  return true;
}

}  // namespace strova::view
