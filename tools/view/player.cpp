/*
 * Plays the chosen recordings side by side in one window, on X11 or headless, until they end, the
 * user quits, a time limit passes or the frames stop coming. Run resolves the items to recordings,
 * makes the window, opens and starts the tiles and then stays in Loop, which polls messages, typed
 * commands and the clock on a single thread. A tile's index in tiles_ is also its library channel,
 * its place in the grid and the number carried by its end message. Closing the player stops the
 * session it was given.
 */
#include "player.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "interactive_command.h"
#include "platform/display/host_display.h"
#include "status_line.h"
#include "strova.h"

namespace strova::view {

// Set by the signal handler and polled by the loop; volatile sig_atomic_t is the type that a
// handler may write portably.
volatile std::sig_atomic_t gStopRequested = 0;

namespace {

using Clock = std::chrono::steady_clock;

constexpr strova_u32 kFileEndMessage = 0x8001;  // WM_APP + 1
constexpr COLORREF kOverlayKey = 0x000B0B0B;    // the library's default key, set anyway
constexpr int32_t kOverlayMode = 0;
constexpr int kPassMs = 10;
constexpr uint32_t kMapWaitMs = 3000;
constexpr int kMaxInputLine = 256;

double SecondsSince(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// Used after a capture call, which can report success without having written a picture.
bool FileExists(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// Keeps two separate samples of the frame counter: lastFrames and lastSample for the rate in the
// status, progressFrames and lastProgress for the stall check. They must not be merged, since the
// status may be switched off or refreshed at its own pace.
struct Tile {
  RecordingEntry recording;
  std::string name;  // as opened
  std::string label;
  TileState state = TileState::kStopped;
  // Kept beside state so that commands typed after the end do not make the tile look alive; a
  // successful seek is what clears it.
  bool ended = false;
  uint32_t lastFrames = 0;
  Clock::time_point lastSample;
  uint32_t progressFrames = 0;
  Clock::time_point lastProgress;  // a frame came, or the tile was told to play
  double fps = 0;
};

class Player {
 public:
  Player(const ViewOptions& options, DvrSession* session, Terminal* terminal)
      : options_(options), session_(session), terminal_(terminal) {}
  // Cleanup sits in the destructor, so it also runs when Run gives up halfway through opening.
  ~Player() { Close(); }

  PlayOutcome Run(const std::vector<PlayItem>& items);

 private:
  bool Resolve(const std::vector<PlayItem>& items);
  bool OpenWindow();
  bool OpenTiles();
  PlayOutcome Loop();
  void TakeMessages();
  void ReadInput();
  void Execute(const InteractiveCommand& command);
  void ShowStatus(bool force);
  bool Stalled();
  bool WriteMosaic();
  void WriteStills();
  void Close();
  std::string StillPath(const std::string& base) const;

  const ViewOptions& options_;
  DvrSession* session_;
  Terminal* terminal_;
  std::vector<Tile> tiles_;
  GridLayout grid_;
  HWND window_ = nullptr;
  bool x11_ = false;
  std::string mosaicPath_;
  bool inputOpen_ = true;
  std::string input_;
  bool quit_ = false;
  int snapshots_ = 0;
  Clock::time_point lastStatus_, lastMosaic_;
};

// Fills tiles_ in the order of the items, which fixes their channel numbers. An item given by
// recording name needs no query; the others are looked up in the day's listing. One item without a
// match fails the whole play before a window exists.
bool Player::Resolve(const std::vector<PlayItem>& items) {
  for (const PlayItem& item : items) {
    Tile tile;
    if (item.byName) {
      tile.recording = *item.byName;
      tile.name = item.text;
    } else {
      const auto entries = session_->Recordings(item.day);
      if (!entries) return false;
      const auto found = SelectRecording(item, *entries);
      if (!found) {
        terminal_->Message("no recording of channel " + std::to_string(item.channel) + " on " +
                           FormatDay(item.day) +
                           (item.at ? " running at " + FormatTime(*item.at) : std::string()) +
                           " (see: recordings " + FormatDay(item.day) + ")");
        return false;
      }
      tile.recording = *found;
      tile.name = RecordingName(*found);
    }
    char label[64];
    std::snprintf(label, sizeof label, "C%02d %s %s", tile.recording.channel,
                  FormatDay(tile.recording.day).c_str(), FormatTime(tile.recording.start).c_str());
    tile.label = label;
    tiles_.push_back(tile);
  }
  return true;
}

// An X display that cannot be used is no failure: the message says so and playing goes on
// headless. The tiles must be resolved before this, because their number decides the grid and so
// the window size.
bool Player::OpenWindow() {
  const char* display = std::getenv("DISPLAY");
  if (!options_.headless && display != nullptr && display[0] != '\0') {
    x11_ = C_Display_StartX11(nullptr) == 1;
    if (!x11_) {
      terminal_->Message(std::string("cannot show a window on the X display ") + display +
                         " (unreachable, not 24-bit true colour, or built without X11); "
                         "playing headless");
    }
  }
  mosaicPath_ = options_.mosaicPath;
  // Without a window the mosaic is the way to see the picture, so headless playing gets a default
  // file when none was named.
  if (!x11_ && mosaicPath_.empty()) mosaicPath_ = "strova-view-mosaic.png";
  strova_i32 screenWidth = 0, screenHeight = 0;
  C_Display_GetScreenSize(&screenWidth, &screenHeight);
  grid_ = LayOutGrid(static_cast<int>(tiles_.size()), options_.tileWidth, options_.tileHeight,
                     screenWidth, screenHeight);
  window_ = C_Display_CreateWindow(0, 0, grid_.width, grid_.height);
  if (window_ == nullptr) {
    terminal_->Message("cannot make the window: out of memory");
    return false;
  }
  // The overlay shows only where the window holds its key colour.
  if (C_Strova_GetPreviewMode() == kOverlayMode) {
    C_Strova_SetOverlayColorKey(kOverlayKey);
    C_Display_PaintWindow(window_, kOverlayKey);
  } else {
    C_Display_PaintWindow(window_, 0);
  }
  // A window that is slow to appear is only reported; playing starts anyway.
  if (x11_ && C_Display_PumpX11(kMapWaitMs) != 1) {
    terminal_->Message("the X server did not show the window within 3 s");
  }
  return true;
}

// Works in two passes: first each recording is opened and given its part of the window, then all
// are started. The tiles thus begin close together, and nothing plays if one of them cannot be
// opened.
bool Player::OpenTiles() {
  const auto channels = session_->ChannelCount();
  if (!channels) return false;
  if (*channels < static_cast<int32_t>(tiles_.size())) {
    terminal_->Message("the DVR takes " + std::to_string(*channels) + " channels at once, not " +
                       std::to_string(tiles_.size()));
    return false;
  }
  for (size_t i = 0; i < tiles_.size(); ++i) {
    const strova_i32 channel = static_cast<strova_i32>(i);
    Tile& t = tiles_[i];
    C_Strova_SetFileEndMsg(channel, window_, kFileEndMessage);
    // Taken right before the open, so that ExplainFailure can tell a code set by this call from an
    // older one.
    const int32_t before = C_GetNetLocalPort();
    const RecordingEntry& r = t.recording;
    const strova_u32 opened = C_Strova_OpenFileInternal(
        channel, r.channel, r.diskIndex, r.typeIndex, static_cast<strova_u16>(r.day.year),
        static_cast<strova_u8>(r.day.month), static_cast<strova_u8>(r.day.day),
        static_cast<strova_u8>(r.start.hour), static_cast<strova_u8>(r.start.minute),
        static_cast<strova_u8>(r.start.second));
    if (opened != 1) {
      terminal_->Message(t.name + ": " + ExplainFailure(Step::kOpen, C_GetNetLocalPort(), before));
      return false;
    }
    const TileRect& rect = grid_.tiles[i];
    const RECT area{rect.left, rect.top, rect.right, rect.bottom};
    C_Strova_SetWnd(channel, window_, &area);
  }
  TakeMessages();  // a refused open posts the end message too; none is left for these
  for (size_t i = 0; i < tiles_.size(); ++i) {
    C_Strova_Start(static_cast<strova_i32>(i));
    // From here on TakeMessages accepts end messages for this tile; while it was stopped they were
    // dropped.
    tiles_[i].state = TileState::kPlaying;
    // Starting the stall clock here gives the DVR the full stall time to deliver its first frame.
    tiles_[i].lastSample = tiles_[i].lastProgress = Clock::now();
  }
  char text[160];
  std::snprintf(text, sizeof text, "playing %zu recording%s in a %dx%d grid of %dx%d tiles%s",
                tiles_.size(), tiles_.size() == 1 ? "" : "s", grid_.columns, grid_.rows,
                grid_.tileWidth, grid_.tileHeight, x11_ ? " on the X display" : ", headless");
  terminal_->Message(text);
  for (size_t i = 0; i < tiles_.size(); ++i) {
    terminal_->Message("tile " + std::to_string(i) + ": " + tiles_[i].name);
  }
  return true;
}

// Empties the queue on every call. The number in the message is checked against the tiles before
// it is used as an index, and messages other than the end message are dropped.
void Player::TakeMessages() {
  strova_u32 message = 0, wParam = 0;
  while (C_Display_TakeMessage(window_, &message, &wParam) == 1) {
    if (message != kFileEndMessage || wParam >= tiles_.size()) continue;
    Tile& t = tiles_[wParam];
    if (t.state == TileState::kStopped) continue;  // not started yet
    // The end is told once; a repeated message stays silent until a seek has cleared the flag.
    if (!t.ended) terminal_->Message("tile " + std::to_string(wParam) + ": end of the recording");
    t.ended = true;
    t.state = TileState::kEnded;
  }
}

std::string Player::StillPath(const std::string& base) const {
  const std::string dir = options_.stillsDir.empty() ? "." : options_.stillsDir;
  return dir + "/" + base;
}

// Quit and mosaic concern the whole player and return early. The other commands run through the
// tiles and act on the one named, or on all when the tile is -1.
void Player::Execute(const InteractiveCommand& c) {
  if (c.action == Action::kQuit) {
    quit_ = true;
    return;
  }
  if (c.action == Action::kMosaic) {
    if (mosaicPath_.empty()) mosaicPath_ = "strova-view-mosaic.png";
    WriteMosaic();
    return;
  }
  // Counted once per command, outside the loop, so that the pictures of one command share a
  // number: the first snapshot of two tiles gives snapshot-1-tile-0.bmp and snapshot-1-tile-1.bmp.
  if (c.action == Action::kSnapshot) ++snapshots_;
  for (size_t i = 0; i < tiles_.size(); ++i) {
    if (c.tile >= 0 && static_cast<size_t>(c.tile) != i) continue;
    const strova_i32 ch = static_cast<strova_i32>(i);
    Tile& t = tiles_[i];
    // Restarts the stall clock. Without this, a tile resumed after a pause longer than the stall
    // time would count as stalled at once.
    t.lastProgress = Clock::now();
    switch (c.action) {
      case Action::kPause:
        C_Strova_Pause(ch, 1);
        // An ended tile keeps its ended state here and in the cases below, although the library
        // call is still made.
        if (!t.ended) t.state = TileState::kPaused;
        break;
      case Action::kResume:
        C_Strova_Pause(ch, 0);
        if (!t.ended) t.state = TileState::kPlaying;
        break;
      case Action::kFast:
        C_Strova_Fast(ch, 0);
        if (!t.ended) t.state = TileState::kFast;
        break;
      case Action::kSlow:
        C_Strova_Slow(ch, 0);
        if (!t.ended) t.state = TileState::kSlow;
        break;
      case Action::kNormal:
        C_Strova_Normal(ch);
        if (!t.ended) t.state = TileState::kPlaying;
        break;
      case Action::kSeek:
        // The library takes milliseconds, so 12.5 s becomes 12500. The parser's limit keeps the
        // product within 32 bits.
        if (C_Strova_SetPlayedTime(ch, static_cast<strova_u32>(c.seconds * 1000)) == 1) {
          // Makes the tile count as running again, so the loop does not finish on it and its next
          // end is reported anew.
          t.ended = false;
          t.state = TileState::kPlaying;
        } else {
          terminal_->Message("tile " + std::to_string(i) + ": the seek did not reach the DVR");
        }
        break;
      case Action::kSnapshot: {
        const std::string path = StillPath("snapshot-" + std::to_string(snapshots_) + "-tile-" +
                                           std::to_string(i) + ".bmp");
        // Removes an older file of that name first; otherwise the existence check below could take
        // it for the new picture.
        std::remove(path.c_str());
        if (C_Strova_CapImageBmp(ch, path.c_str()) != 1) {
          terminal_->Message("tile " + std::to_string(i) + ": cannot write " + path);
        } else if (!FileExists(path)) {
          terminal_->Message("tile " + std::to_string(i) + ": no picture yet");
        } else {
          terminal_->Message("snapshot of tile " + std::to_string(i) + ": " + path);
        }
        break;
      }
      default:
        break;
    }
  }
}

// Reads what is there without waiting, at most one buffer per pass, so typing does not hold up the
// window or the status. A line may arrive in pieces: the part after the last newline stays in
// input_ until the rest comes.
void Player::ReadInput() {
  if (!inputOpen_) return;
  pollfd in{STDIN_FILENO, POLLIN, 0};
  if (poll(&in, 1, 0) <= 0) return;
  if ((in.revents & (POLLNVAL | POLLERR)) != 0) {
    inputOpen_ = false;  // no input to wait for
    return;
  }
  // A hang-up is let through to the read, because data may still be waiting before the end of
  // input.
  if ((in.revents & (POLLIN | POLLHUP)) == 0) return;
  char buffer[512];
  const ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
  if (n <= 0) {
    // Loop looks at this flag too. If it kept polling a closed input, the poll would return at
    // once and the loop would spin.
    inputOpen_ = false;
    return;
  }
  input_.append(buffer, static_cast<size_t>(n));
  for (size_t end; (end = input_.find('\n')) != std::string::npos;) {
    const std::string line = input_.substr(0, end);
    // The line is taken out before it is executed, so the search goes on with the next one;
    // several lines from one read run in order.
    input_.erase(0, end + 1);
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    std::string error;
    const auto command = ParseInteractiveCommand(line, static_cast<int>(tiles_.size()), &error);
    if (command) {
      Execute(*command);
    } else {
      terminal_->Message(error);
    }
  }
  // What remains here has no newline yet, so this bounds the memory used by input that does not
  // end its lines.
  if (input_.size() > kMaxInputLine) input_.clear();  // no line that long is a command
}

void Player::ShowStatus(bool force) {
  if (!options_.showStatus) return;
  // A terminal that redraws the status in place gets it four times a second; elsewhere the
  // interval from the options applies, as output there piles up.
  const double every = terminal_->StatusRedraws() ? 0.25 : options_.statusEverySeconds;
  if (!force && SecondsSince(lastStatus_) < every) return;
  lastStatus_ = Clock::now();
  std::vector<std::string> lines;
  for (size_t i = 0; i < tiles_.size(); ++i) {
    const strova_i32 ch = static_cast<strova_i32>(i);
    Tile& t = tiles_[i];
    TileStatus s;
    s.tile = static_cast<int>(i);
    s.label = t.label;
    s.playedMs = C_Strova_GetPlayedTime(ch);
    s.totalMs = C_Strova_GetTotalTime(ch);
    s.playedFrames = C_Strova_GetPlayedFrames(ch);
    s.totalFrames = C_Strova_GetTotalFrames(ch);
    s.nominalRate = C_Strova_GetCurrentFrameRate(ch);
    const double dt = SecondsSince(t.lastSample);
    // The rate is measured over at least half a second, even when the status is drawn more often,
    // because shorter spans make it jump. Twelve new frames in 0.5 s give 24 per second.
    if (dt >= 0.5) {
      // A counter below the last sample gives 0; the unsigned difference would otherwise wrap to a
      // huge rate.
      t.fps = s.playedFrames >= t.lastFrames ? (s.playedFrames - t.lastFrames) / dt : 0;
      t.lastFrames = s.playedFrames;
      t.lastSample = Clock::now();
    }
    s.framesPerSecond = t.ended ? 0 : t.fps;
    s.state = t.state;
    lines.push_back(FormatStatus(s));
  }
  terminal_->Status(lines);
}

// Returns true with nothing done when no mosaic is wanted, so false means a failed write.
bool Player::WriteMosaic() {
  if (mosaicPath_.empty()) return true;
  // Set before the attempt, so a write that fails is tried again after the usual interval and not
  // on every pass.
  lastMosaic_ = Clock::now();
  // Whole files only: a reader never sees half a picture.
  const std::string part = mosaicPath_ + ".part";
  // The rename runs only after a successful save. It stays within one directory, where it replaces
  // the old file in one step.
  if (C_Display_SaveWindowImage(window_, part.c_str(), 1) != 1 ||
      std::rename(part.c_str(), mosaicPath_.c_str()) != 0) {
    std::remove(part.c_str());
    terminal_->Message("cannot write the mosaic " + mosaicPath_);
    return false;
  }
  return true;
}

// Saves the final picture of each tile, but only when a directory was given. The names carry no
// counter, so a later run into the same directory replaces them.
void Player::WriteStills() {
  if (options_.stillsDir.empty()) return;
  for (size_t i = 0; i < tiles_.size(); ++i) {
    const std::string path = StillPath("channel-" + std::to_string(i) + ".bmp");
    std::remove(path.c_str());
    if (C_Strova_CapImageBmp(static_cast<strova_i32>(i), path.c_str()) != 1) {
      terminal_->Message("tile " + std::to_string(i) + ": cannot write " + path);
    } else if (!FileExists(path)) {
      terminal_->Message("tile " + std::to_string(i) + ": no picture to save");
    } else {
      terminal_->Message("still of tile " + std::to_string(i) + ": " + path);
    }
  }
}

// True when no tile that should be playing has had a frame for the stall time: the DVR
// or the way to it is gone, and no end message will come.
bool Player::Stalled() {
  bool waiting = false, stalled = true;
  for (size_t i = 0; i < tiles_.size(); ++i) {
    Tile& t = tiles_[i];
    // Tiles that are ended, paused or not started are not expected to deliver frames, so they
    // neither cause a stall nor prevent one.
    if (t.ended || t.state == TileState::kPaused || t.state == TileState::kStopped) continue;
    const uint32_t frames = C_Strova_GetPlayedFrames(static_cast<strova_i32>(i));
    // Tests for a difference, not an increase, so a counter that moves backwards counts as
    // progress too.
    if (frames != t.progressFrames) {
      t.progressFrames = frames;
      t.lastProgress = Clock::now();
    }
    waiting = true;
    if (SecondsSince(t.lastProgress) < options_.stallSeconds) stalled = false;
  }
  // One tile with recent frames is enough to go on: with a stall time of 20 s, tiles last served
  // 30 s and 5 s ago are not stalled. If no tile is waiting the result is false, so a fully paused
  // grid may stand for as long as the user likes.
  return waiting && stalled;
}

// Messages are taken before the stall check, so a tile whose end has arrived is not mistaken for
// one that lost its connection. The exit tests come after the pass's work and in order of
// precedence: a signal, then quit, the time limit, a stall and the end of all tiles.
PlayOutcome Player::Loop() {
  const Clock::time_point start = Clock::now();
  lastMosaic_ = lastStatus_ = start;
  for (;;) {
    TakeMessages();
    ReadInput();
    if (x11_) C_Display_PumpX11(0);
    ShowStatus(false);
    if (!mosaicPath_.empty() && SecondsSince(lastMosaic_) >= options_.mosaicEverySeconds) {
      WriteMosaic();
    }
    if (gStopRequested) return PlayOutcome::kInterrupted;
    if (quit_) return PlayOutcome::kQuit;
    // A play time of zero means no limit. Reaching the limit counts as a normal end, not as a
    // failure.
    if (options_.playSeconds > 0 && SecondsSince(start) >= options_.playSeconds) {
      char text[64];
      std::snprintf(text, sizeof text, "played for %g s", options_.playSeconds);
      terminal_->Message(text);
      return PlayOutcome::kEnded;
    }
    if (Stalled()) {
      char text[160];
      std::snprintf(text, sizeof text,
                    "no frames from the DVR for %g s: its connection is lost or it stopped "
                    "sending",
                    options_.stallSeconds);
      terminal_->Message(text);
      return PlayOutcome::kFailed;
    }
    bool allEnded = true;
    for (const Tile& t : tiles_) allEnded = allEnded && t.ended;
    // With the stay option the player waits after the end for a seek or quit. Once the input is
    // closed neither can be typed, so it finishes then as well.
    if (allEnded && (!options_.stay || !inputOpen_)) return PlayOutcome::kEnded;
    // The wait of a pass; input wakes it early.
    pollfd in{STDIN_FILENO, POLLIN, 0};
    // With the input closed the count is 0 and the call is a plain sleep of kPassMs. A signal
    // interrupts the wait, so a stop request is seen on the next pass.
    poll(&in, inputOpen_ ? 1 : 0, kPassMs);
  }
}

PlayOutcome Player::Run(const std::vector<PlayItem>& items) {
  // The order matters: the window size needs the resolved tiles, and opening the tiles needs the
  // window and the grid.
  if (!Resolve(items) || !OpenWindow() || !OpenTiles()) return PlayOutcome::kFailed;
  // What was shown until the end is saved also when playing ends early.
  const PlayOutcome outcome = Loop();
  // Stops the channels before the last status, mosaic and stills, so those show where playing
  // ended.
  for (size_t i = 0; i < tiles_.size(); ++i) C_Strova_Stop(static_cast<strova_i32>(i));
  TakeMessages();
  ShowStatus(true);
  if (!mosaicPath_.empty() && WriteMosaic()) terminal_->Message("mosaic: " + mosaicPath_);
  WriteStills();
  return outcome;
}

// Goes from the user of each resource to its owner: the library, then the window, then the X11
// connection. The session stays stopped for the caller as well. Clearing window_ and x11_ makes a
// repeated call harmless.
void Player::Close() {
  // The library draws into the window until it stops.
  session_->Stop();
  if (window_ != nullptr) C_Display_DestroyWindow(window_);
  window_ = nullptr;
  if (x11_) C_Display_StopX11();
  x11_ = false;
}

}  // namespace

PlayOutcome Play(const ViewOptions& options, const std::vector<PlayItem>& items,
                 DvrSession* session, Terminal* terminal) {
  // A local object, so its destructor has closed the window and stopped the session by the time
  // the outcome reaches the caller.
  Player player(options, session, terminal);
  return player.Run(items);
}

}  // namespace strova::view
