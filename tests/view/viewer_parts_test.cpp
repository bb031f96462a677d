// The smaller parts of strova-view: typed commands, the failure texts, the grid and the
// status line.
#include <gtest/gtest.h>

#include "error_text.h"
#include "grid_layout.h"
#include "interactive_command.h"
#include "status_line.h"

namespace strova::view {
namespace {

// Each row is parsed as if the viewer had four tiles. A good row compares all three parsed fields,
// with tile -1 for a line that names no tile; a bad row needs just an empty result and a non-empty
// error, so its action, tile and seconds are fillers that are never compared.
TEST(TypedCommands, KeysWordsTilesAndSeekTimes) {
  struct Case {
    const char* line;
    bool good;
    Action action;
    int tile;
    double seconds;
  };
  const std::vector<Case> cases = {
      {"p", true, Action::kPause, -1, 0},
      {"pause 3", true, Action::kPause, 3, 0},
      {"  r  0 ", true, Action::kResume, 0, 0},
      {"f 1", true, Action::kFast, 1, 0},
      {"slow", true, Action::kSlow, -1, 0},
      {"n", true, Action::kNormal, -1, 0},
      {"g 12.5", true, Action::kSeek, -1, 12.5},
      {"seek 0 2", true, Action::kSeek, 2, 0},
      {"c 2", true, Action::kSnapshot, 2, 0},
      {"m", true, Action::kMosaic, -1, 0},
      {"quit", true, Action::kQuit, -1, 0},
      {"p 4", false, {}, 0, 0},  // four tiles: 0 to 3
      {"p -1", false, {}, 0, 0},
      {"p 1 2", false, {}, 0, 0},
      {"g", false, {}, 0, 0},
      {"g -3", false, {}, 0, 0},
      {"g 1e9", false, {}, 0, 0},
      {"g ten", false, {}, 0, 0},
      {"q 1", false, {}, 0, 0},
      {"x", false, {}, 0, 0},
  };
  for (const Case& c : cases) {
    std::string error;
    const auto command = ParseInteractiveCommand(c.line, 4, &error);
    // A fatal check, because the lines below dereference the optional, which holds nothing when a
    // good line was rejected.
    ASSERT_EQ(command.has_value(), c.good) << c.line << ": " << error;
    if (!c.good) {
      EXPECT_FALSE(error.empty()) << c.line;
      continue;
    }
    EXPECT_EQ(command->action, c.action) << c.line;
    EXPECT_EQ(command->tile, c.tile) << c.line;
    EXPECT_DOUBLE_EQ(command->seconds, c.seconds) << c.line;
  }
}

// The same code must read differently by step: -9 means a late DVR for kRecordings but an
// unanswered lookup for kLookup. The third argument matters too: with kLogin, -9 after an earlier
// -9 must be told as possibly left over from an earlier call.
TEST(FailureTexts, EveryCodeInWordsForTheCallThatFailed) {
  struct Case {
    Step step;
    int32_t code, before;
    std::vector<std::string> words;
  };
  const std::vector<Case> cases = {
      {Step::kLogin, 1, 0, {"login failed", "unknown user or wrong password", "(last error 1)"}},
      {Step::kDays, 2, 0, {"not logged in", "(last error 2)"}},
      {Step::kOpen, 3, 0, {"no such recording", "(last error 3)"}},
      {Step::kOpen, 4, 0, {"refused the channel number"}},
      {Step::kOpen, -8, 0, {"not the expected one", "(last error -8)"}},
      {Step::kRecordings, -9, 0, {"the DVR did not answer in time", "(last error -9)"}},
      {Step::kLookup, -9, 0, {"did not answer the lookup"}},
      {Step::kLookup, -8, 0, {"could not be reached in time"}},
      {Step::kLookup, 21, 0, {"no DVR of that lookup name", "(last error 21)"}},
      {Step::kLookup, 22, 0, {"not connected to the server now"}},
      {Step::kLookup, 23, 0, {"refused the lookup password"}},
      {Step::kLookup, 0, 0, {"refused the connection", "peer password"}},
      {Step::kServerConnect, -13, 0, {"would not start connecting", "(last error -13)"}},
      {Step::kServerConnect, 0, 0, {"refused the connection", "server password"}},
      {Step::kServerConnect, -9, -9, {"did not answer at either address"}},
      {Step::kDirectConnect, 0, 0, {"did not resolve", "within 11 s"}},
      {Step::kChannels, 77, 0, {"the DVR refused", "(last error 77)"}},
      {Step::kLogin, -9, -9, {"may be left from an earlier call"}},
  };
  for (const Case& c : cases) {
    const std::string text = ExplainFailure(c.step, c.code, c.before);
    // Each fragment is searched on its own, so the wording around the fragments can change without
    // breaking the test.
    for (const std::string& w : c.words) {
      EXPECT_NE(text.find(w), std::string::npos) << "code " << c.code << ": " << text;
    }
  }
}

TEST(Grid, NearSquareAndShrunkToTheScreen) {
  struct Case {
    int count;
    int32_t tileW, tileH, screenW, screenH;
    int32_t columns, rows, outW, outH;
  };
  // Five tiles take 3 columns and 2 rows: 1024 / 3 gives 341, and the largest multiple of four
  // below it is 340, so the grid is 1020 wide. With 32 tiles in 6 rows the height is the limit:
  // 768 / 6 = 128.
  for (const Case& c : std::vector<Case>{{1, 352, 288, 1024, 768, 1, 1, 352, 288},
                                         {4, 352, 288, 1024, 768, 2, 2, 352, 288},
                                         {3, 352, 288, 1024, 768, 2, 2, 352, 288},
                                         {5, 352, 288, 1024, 768, 3, 2, 340, 278},
                                         {32, 352, 288, 1024, 768, 6, 6, 156, 128},
                                         {2, 720, 576, 1024, 768, 2, 1, 512, 408}}) {
    const GridLayout g = LayOutGrid(c.count, c.tileW, c.tileH, c.screenW, c.screenH);
    EXPECT_EQ(g.columns, c.columns) << c.count;
    EXPECT_EQ(g.rows, c.rows) << c.count;
    EXPECT_EQ(g.tileWidth, c.outW) << c.count;
    EXPECT_EQ(g.tileHeight, c.outH) << c.count;
    EXPECT_EQ(g.tileWidth % 4, 0);
    EXPECT_LE(g.width, c.screenW);
    EXPECT_LE(g.height, c.screenH);
    ASSERT_EQ(g.tiles.size(), static_cast<size_t>(c.count));
    // The last tile shows that the grid fills row by row. For five tiles in 3 columns its index is
    // 4, so it sits in column 1 of row 1, at left 340 and top 278.
    const TileRect& last = g.tiles.back();
    EXPECT_EQ(last.left, ((c.count - 1) % c.columns) * c.outW);
    EXPECT_EQ(last.top, ((c.count - 1) / c.columns) * c.outH);
  }
}

// The numbers are picked to show the rounding and units: 61250 ms must print as 01:01.25, and a
// measured rate of 12.46 as 12.5 beside the nominal 12.
TEST(StatusLine, TimesFramesRateAndState) {
  TileStatus s;
  s.tile = 2;
  s.label = "C03 2010-08-17 15:13:12";
  s.playedMs = 61'250;
  s.totalMs = 120'000;
  s.playedFrames = 766;
  s.totalFrames = 1500;
  s.framesPerSecond = 12.46;
  s.nominalRate = 12;
  s.state = TileState::kPaused;
  const std::string line = FormatStatus(s);
  for (const char* part : {" 2 C03 2010-08-17 15:13:12", "01:01.25 / 02:00.00", "766/1500",
                           "12.5 fps (12)", "paused"}) {
    EXPECT_NE(line.find(part), std::string::npos) << line;
  }
  // After the end the marker counts one frame more than the recording has.
  s.playedFrames = 1501;
  // 40 ms past the total, like the frame count one past it; both must be printed capped at their
  // totals, as 1500/1500 and 02:00.00.
  s.playedMs = 120'040;
  s.state = TileState::kEnded;
  const std::string ended = FormatStatus(s);
  EXPECT_NE(ended.find("1500/1500"), std::string::npos) << ended;
  EXPECT_NE(ended.find("02:00.00 / 02:00.00"), std::string::npos) << ended;
  // A negative time stands for an unknown one and prints as dashes of the same width.
  EXPECT_EQ(FormatPlayTime(-1), "--:--.--");
}

}  // namespace
}  // namespace strova::view
