// strova-rendezvous and strova-dvrsim as real processes on 127.0.0.1, driven by a minimal
// client on our transport: every exchange byte for byte, a whole recording frame by frame
// against its stream file, each fault option, and the programs' own behaviour.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <tuple>

#include "decoder/access_units.h"
#include "dvr/login_messages.h"
#include "dvr/punch_messages.h"
#include "dvr/query_messages.h"
#include "dvr/server_messages.h"
#include "dvr/text_field.h"
#include "dvr/video_messages.h"
#include "peer_test_support.h"
#include "peers/peer_messages.h"
#include "peers/sample_recordings.h"
#include "program_runner.h"
#include "test_client.h"

namespace strova::peers {
namespace {

using testing::Expect;
using testing::Loopback;
using testing::ProgramRunner;
using testing::ReceivedPacket;
using testing::TestClient;

namespace fs = std::filesystem;

// The index in the sample folder ties this name to the stream file 2010-08-17-C03-151312.m4v,
// which the playback tests read for comparison.
constexpr const char* kLongRecording = "C:\\DVR-MPG4\\2010-08-17\\03\\15-13-12-C03-ALC.avi";
constexpr const char* kD1Recording = "C:\\DVR-MPG4\\2010-08-17\\01\\15-13-12-C01-ALC.avi";
constexpr const char* kLookupPassword = "shop-lookup-pw";
// Together with the five sample recordings this makes 85, more than the 75 entries that fit one
// list block.
constexpr int kExtraRecordings = 80;

// The message builders return arrays whose size is part of the type; as vectors they can all be
// sent and compared in the same way.
template <size_t N>
std::vector<uint8_t> V(const std::array<uint8_t, N>& a) {
  return {a.begin(), a.end()};
}

// A file that cannot be opened gives an empty vector, which the callers notice when they check the
// number of access units.
std::vector<uint8_t> ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The name must be one that ParseRecordingName accepts, since its result is used without a check.
// The channel is the one the client wants to play on and need not be the recording's own: a test
// opens a channel 1 recording on channel 7.
dvr::OpenRecordingRequest OpenOf(const char* name, uint8_t slot, uint8_t channel) {
  const auto f = *playback::ParseRecordingName(name);
  return {slot,         channel,      f.recording_channel,
          f.disk_index, f.type_index, f.year,
          f.month,      f.day,        f.hour,
          f.minute,     f.second};
}

// The number is that of the frame the client already has, and the answer is the one after it: 0
// brings frame 1, and 25 on a recording of 25 frames brings the end mark.
std::vector<uint8_t> FrameRequest(uint8_t channel, uint64_t number) {
  std::vector<uint8_t> out(10);
  const dvr::FrameRequestRecord record{channel, number};
  dvr::BuildFrameRequests(std::span(&record, 1), out);
  return out;
}

// One reassembled frame: the data is joined by fragment number, while the order of arrival is kept
// apart so that the reordering test can look at it.
struct Frame {
  dvr::FragmentHeader header;
  std::vector<uint8_t> data;
  std::vector<uint16_t> order;  // fragment numbers as they came
};

// Collects the fragments of one frame from `port` (any order), or nothing after 5 s.
std::optional<Frame> ReceiveFrame(TestClient& client) {
  Frame frame;
  std::vector<std::vector<uint8_t>> pieces;
  size_t collected = 0;
  // Every way out that is not a whole frame returns nothing: a fragment that does not come in time
  // or a header that cannot be parsed.
  for (;;) {
    const auto p = client.NextOfType(dvr::kTypeVideoFragment);
    if (!p) return std::nullopt;
    const auto header = dvr::ParseFragmentHeader(p->bytes);
    if (!header) return std::nullopt;
    EXPECT_LE(p->bytes.size(), kMaxFragmentBytes);
    // The header is taken from whichever fragment comes first. Pieces is empty only then, because
    // the next line always makes it at least one long.
    if (pieces.empty()) frame.header = *header;
    // The list grows to the highest number seen: if fragment 2 comes first, slots 0 and 1 stay
    // empty until their fragments arrive.
    if (pieces.size() <= header->fragment_number) pieces.resize(header->fragment_number + 1);
    // The fragment header takes 20 bytes, and the rest of the packet is frame data.
    pieces[header->fragment_number].assign(p->bytes.begin() + 20, p->bytes.end());
    frame.order.push_back(header->fragment_number);
    // The frame is complete when the data lengths add up to the frame length; the order of arrival
    // does not matter.
    collected += header->DataLength();
    if (collected >= header->frame_length) break;
  }
  for (const auto& piece : pieces) frame.data.insert(frame.data.end(), piece.begin(), piece.end());
  // The header may have come from any fragment, so its number is cleared and the returned header
  // does not depend on the order of arrival.
  frame.header.fragment_number = 0;
  return frame;
}

// The tests share one folder of sample recordings and configuration files, built once because
// making the streams is the common groundwork. Each test starts its own programs on it, so
// sessions and registrations do not carry over from one test to the next.
class PeerProgramsTest : public ::testing::Test {
 public:
  // Runs once before the first test. The process number in the folder name keeps two runs at the
  // same time apart.
  static void SetUpTestSuite() {
    folder_ = new fs::path(fs::temp_directory_path() /
                           ("strova-peers-programs-" + std::to_string(getpid())));
    std::string error;
    ASSERT_TRUE(MakeSampleRecordings(folder_->string(), error)) << error;
    // Eighty more recordings on one day, all of one stream: a list of more than one block.
    std::ofstream index(*folder_ / kIndexFileName, std::ios::app);
    // Channel and hour come from i % 8 and i / 8, so no two names are equal: i = 79 gives hour 09,
    // minute 19 and channel 07.
    for (int i = 0; i < kExtraRecordings; ++i) {
      char name[64];
      std::snprintf(name, sizeof name, "C:\\DVR-MPG4\\2012-03-04\\%02d\\%02d-%02d-00-C%02d-TNO.avi",
                    i % 8, i / 8, i % 60, i % 8);
      // All the entries point at one existing stream, so the list grows without any more video
      // files.
      index << name << " 25 352x288 2010-08-17-C00-151312.m4v\n";
    }
    std::ofstream config(*folder_ / "dvr.conf");
    // The guest line has two spaces after the name and one inside the password; the login test
    // sends "guest pass", so the inner space must survive the parsing.
    config << "# test users\nuser = admin 1234\nuser = guest  guest pass\n"
           << "lookup-name = shop\nlookup-password = " << kLookupPassword << "\n";
    std::ofstream(*folder_ / "depot.conf") << "user = admin 1234\nlookup-name = depot\n"
                                           << "lookup-password = depot-pw\n";
    config.close();
    // Owner-only rights keep the programs from warning about configuration files that others may
    // read, which has its own test below.
    for (const char* name : {"dvr.conf", "depot.conf"}) {
      fs::permissions(*folder_ / name, fs::perms::owner_read | fs::perms::owner_write);
    }
  }
  static void TearDownTestSuite() {
    std::error_code ignored;
    // The overload with an error code does not throw, so a folder that cannot be removed does not
    // disturb the test results.
    fs::remove_all(*folder_, ignored);
    delete folder_;
  }

  // Starts the DVR simulator on 127.0.0.1 with extra options; returns its port.
  uint16_t StartDvr(ProgramRunner& dvr, std::vector<std::string> extra = {},
                    const char* config = "dvr.conf") {
    // Port 0 lets the system pick a free port, so simulators can run side by side; the chosen one
    // is read back from the program's output.
    std::vector<std::string> args = {
        "--folder", folder_->string(),           "--host", "127.0.0.1", "--port", "0",
        "--config", (*folder_ / config).string()};
    args.insert(args.end(), extra.begin(), extra.end());
    // An EXPECT is used because the function returns a value, and the fatal ASSERT macros need a
    // void function. Tests that depend on the port check it for 0 themselves.
    EXPECT_TRUE(dvr.Start(STROVA_DVRSIM_PATH, args));
    return dvr.ListeningPort();
  }

  // Connects with the peer password and logs in as admin.
  void LogIn(TestClient& client, uint16_t port) {
    // A failed ASSERT leaves only this method, so most callers wrap it in ASSERT_NO_FATAL_FAILURE
    // to stop the test as well. The same holds for Open.
    ASSERT_TRUE(client.started());
    const auto accepted = client.Connect(port, core::DefaultSettings().peerPassword);
    ASSERT_TRUE(accepted);
    // Connect also returns a packet when the connection is refused, so the first byte decides
    // whether it was accepted.
    ASSERT_EQ(accepted->bytes[0], transport::MSG_CONNECTION_ACCEPTED);
    client.Send(port, V(dvr::BuildLoginCommand({dvr::kLoginRequest, 4, dvr::MakeTextField("admin"),
                                                dvr::MakeTextField("1234")})));
    const auto reply = client.NextOfType(dvr::kTypeLoginCommand, dvr::kLoginReply);
    ASSERT_TRUE(reply);
    // The reply repeats the slot number 4 from the request at byte 2 and carries the result at
    // byte 35, where 0 means success.
    ASSERT_EQ(reply->bytes, Expect(39).U8(0, 189).U8(1, 1).U8(2, 4).U32(35, 0).bytes());
  }

  void Open(TestClient& client, uint16_t port, const char* name, uint8_t channel) {
    // Slot 9 serves only to pair request and reply; the frame requests that follow name the
    // channel.
    client.Send(port, V(dvr::BuildOpenRecordingRequest(OpenOf(name, 9, channel))));
    const auto reply = client.NextOfType(dvr::kTypeQueryCommand, dvr::kOpenRecordingReply);
    ASSERT_TRUE(reply);
    // The length is checked first because the next line uses the parsed reply without testing that
    // parsing worked.
    ASSERT_EQ(reply->bytes.size(), 52u);
    ASSERT_EQ(dvr::ParseOpenRecordingReply(reply->bytes)->result_code, 0u);
  }

  // Static, since the suite-wide setup and teardown have no test object to keep it in.
  static fs::path* folder_;
};

fs::path* PeerProgramsTest::folder_ = nullptr;

TEST_F(PeerProgramsTest, DvrLoginQueriesAndListsByteForByte) {
  ProgramRunner dvr;
  // The option differs from the 16 channels the simulator reports without it, so the count below
  // shows that it was taken over.
  const uint16_t port = StartDvr(dvr, {"--channels", "24"});
  ASSERT_NE(port, 0);
  TestClient client;
  ASSERT_TRUE(client.Connect(port, core::DefaultSettings().peerPassword));
  // WaitForLine returns an empty string when the line does not come, so the size doubles as the
  // check.
  ASSERT_TRUE(dvr.WaitForLine("connection from").size());

  client.Send(port, V(dvr::BuildLoginCommand({dvr::kLoginRequest, 2, dvr::MakeTextField("admin"),
                                              dvr::MakeTextField("wrong")})));
  // The literal 189 with kind 1 is the login reply. The tests here use the wire numbers, so a
  // changed constant would show up as well.
  auto reply = client.NextOfType(189, 1);
  ASSERT_TRUE(reply);
  // A wrong password gives result 1 and does not end the session: the next login goes over the
  // same connection.
  EXPECT_EQ(reply->bytes, Expect(39).U8(0, 189).U8(1, 1).U8(2, 2).U32(35, 1).bytes());
  client.Send(port, V(dvr::BuildLoginCommand({dvr::kLoginRequest, 3, dvr::MakeTextField("guest"),
                                              dvr::MakeTextField("guest pass")})));
  reply = client.NextOfType(189, 1);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->bytes, Expect(39).U8(0, 189).U8(1, 1).U8(2, 3).U32(35, 0).bytes());

  client.Send(port, V(dvr::BuildChannelCountRequest(5)));
  reply = client.NextOfType(195, 11);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->bytes, Expect(11).U8(0, 195).U8(1, 11).U8(2, 5).U32(3, 24).bytes());

  client.Send(port, V(dvr::BuildDayListRequest(6)));
  reply = client.NextOfType(195, 7);
  ASSERT_TRUE(reply);
  // After 11 bytes of header and count come four days of 4 bytes each, 27 in all. The days are in
  // ascending order, and the 80 added recordings share the last one.
  EXPECT_EQ(reply->bytes, Expect(27)
                              .U8(0, 195)
                              .U8(1, 7)
                              .U8(2, 6)
                              .U32(7, 4)
                              .U32(11, 20100817)
                              .U32(15, 20100818)
                              .U32(19, 20110102)
                              .U32(23, 20120304)
                              .bytes());

  // All 85 recordings: blocks 0 (75 entries) and 1 (10 entries).
  client.Send(port, V(dvr::BuildRecordingListRequest({7, 0, 0, 0})));
  // One request brings two packets, read one after the other: 15 + 75 * 13 = 990 bytes and 15 + 10
  // * 13 = 145 bytes.
  const auto block0 = client.NextOfType(195, 9);
  const auto block1 = client.NextOfType(195, 9);
  ASSERT_TRUE(block0 && block1);
  ASSERT_EQ(block0->bytes.size(), 15u + 75 * 13);
  ASSERT_EQ(block1->bytes.size(), 15u + 10 * 13);
  // Both headers carry the total of 85 at byte 7, then the block number at 11 and the entries of
  // this block at 13. A client can thus tell from any block how much is still to come.
  EXPECT_EQ(std::vector<uint8_t>(block0->bytes.begin(), block0->bytes.begin() + 15),
            Expect(15).U8(0, 195).U8(1, 9).U8(2, 7).U32(7, 85).U16(11, 0).U16(13, 75).bytes());
  EXPECT_EQ(std::vector<uint8_t>(block1->bytes.begin(), block1->bytes.begin() + 15),
            Expect(15).U8(0, 195).U8(1, 9).U8(2, 7).U32(7, 85).U16(11, 1).U16(13, 10).bytes());
  // The first entry: C:, channel 0, TNO, 2010-08-17 15:13:12, 50 frames at 25 = 2 s.
  EXPECT_EQ(std::vector<uint8_t>(block0->bytes.begin() + 15, block0->bytes.begin() + 28),
            Expect(13)
                .U8(0, 2)
                .U8(1, 0)
                .U8(2, 0)
                .U16(3, 2010)
                .U8(5, 8)
                .U8(6, 17)
                .U8(7, 15)
                .U8(8, 13)
                .U8(9, 12)
                .U16(10, 2)
                .bytes());
  // One day, and a day without recordings.
  client.Send(port, V(dvr::BuildRecordingListRequest({8, 2010, 8, 17})));
  reply = client.NextOfType(195, 9);
  ASSERT_TRUE(reply);
  // The total counts the recordings that match the day, not the whole catalogue of 85.
  EXPECT_EQ(dvr::ParseListBlock(reply->bytes)->header.total_entries, 3u);
  client.Send(port, V(dvr::BuildRecordingListRequest({9, 2001, 1, 1})));
  reply = client.NextOfType(195, 9);
  ASSERT_TRUE(reply);
  // A day without recordings is still answered, with a bare header whose counts are zero, so the
  // client is not left waiting.
  EXPECT_EQ(reply->bytes, Expect(15).U8(0, 195).U8(1, 9).U8(2, 9).bytes());

  // Open: the 52-byte reply, and result 3 for an unknown recording.
  client.Send(port, V(dvr::BuildOpenRecordingRequest(OpenOf(kD1Recording, 10, 7))));
  reply = client.NextOfType(195, 1);
  ASSERT_TRUE(reply);
  // Slot 10 and channel 7 come back from the request, although the recording itself is from
  // channel 1. The picture size follows, then the frame rate as a 64-bit floating-point value.
  EXPECT_EQ(reply->bytes, Expect(52)
                              .U8(0, 195)
                              .U8(1, 1)
                              .U8(2, 10)
                              .U8(3, 7)
                              .U32(4, 720)
                              .U32(8, 576)
                              .F64(12, 25.0)
                              .U32(24, 20)
                              .bytes());
  // One minute off is enough to match no recording. The reply keeps its full 52 bytes, with slot
  // and channel filled in and the result at byte 48.
  auto unknown = OpenOf(kD1Recording, 11, 7);
  unknown.minute = 14;
  client.Send(port, V(dvr::BuildOpenRecordingRequest(unknown)));
  reply = client.NextOfType(195, 1);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->bytes, Expect(52).U8(0, 195).U8(1, 1).U8(2, 11).U8(3, 7).U32(48, 3).bytes());

  const std::string log = dvr.AllOutput();
  // The log may name the user, but no password: neither the right one, nor the rejected one, nor
  // the one for lookups.
  EXPECT_NE(log.find("login of user 'admin'"), std::string::npos) << log;
  EXPECT_EQ(log.find("1234"), std::string::npos) << log;
  EXPECT_EQ(log.find("wrong"), std::string::npos) << log;
  EXPECT_EQ(log.find(kLookupPassword), std::string::npos) << log;
  // An interrupt is an orderly end with status 0, just like the default signal of Stop in the
  // other tests.
  EXPECT_EQ(dvr.Stop(SIGINT), 0);
}

TEST_F(PeerProgramsTest, WholeRecordingFrameByFrameEqualsTheStreamFile) {
  ProgramRunner dvr;
  const uint16_t port = StartDvr(dvr);
  TestClient client;
  ASSERT_NO_FATAL_FAILURE(LogIn(client, port));
  ASSERT_NO_FATAL_FAILURE(Open(client, port, kLongRecording, 3));
  const auto stream = ReadAll(*folder_ / "2010-08-17-C03-151312.m4v");
  // The expected frames come from splitting the same file the simulator plays, so each received
  // frame can be compared with its access unit.
  const auto units = decoder::SplitAccessUnits(stream.data(), stream.size());
  ASSERT_EQ(units.size(), 25u);
  uint64_t current = 0;
  size_t multi_fragment = 0;
  for (size_t i = 0; i < units.size(); ++i) {
    // Each request names the last frame received, so the frames come one at a time and nothing is
    // asked for ahead.
    client.Send(port, FrameRequest(3, current));
    const auto frame = ReceiveFrame(client);
    ASSERT_TRUE(frame) << i;
    EXPECT_EQ(frame->header.channel, 3);
    // Frames are numbered from 1 and units from 0: unit 0 arrives as frame 1.
    EXPECT_EQ(frame->header.frame_number, i + 1);
    EXPECT_EQ(frame->header.frame_marker, 0);
    ASSERT_EQ(frame->data.size(), units[i].size);
    EXPECT_EQ(std::memcmp(frame->data.data(), stream.data() + units[i].offset, units[i].size), 0);
    // Counts the frames that were split. The check after the loop needs at least one, or the
    // reassembly would not have been tested at all.
    multi_fragment += frame->order.size() > 1;
    current = frame->header.frame_number;
  }
  EXPECT_GT(multi_fragment, 0u);
  client.Send(port, FrameRequest(3, current));
  const auto end = client.NextOfType(dvr::kTypeVideoFragment);
  ASSERT_TRUE(end);
  // Past the last frame comes a bare 20-byte header without data: number 26, one after the 25 real
  // frames, and the mark 0x8001 at byte 16.
  EXPECT_EQ(end->bytes,
            Expect(20).U8(0, 197).U16(1, 20).U8(3, 3).U64(4, 26).U16(16, 0x8001).bytes());
  // Seek back to frame 10: the next frame is unit 10, numbered 11.
  client.Send(port, V(dvr::BuildSeekRequest({3, 10})));
  // The request still names frame 25, yet frame 11 must come: after a seek the new position
  // counts, not the number in the request.
  client.Send(port, FrameRequest(3, current));
  const auto after_seek = ReceiveFrame(client);
  ASSERT_TRUE(after_seek);
  EXPECT_EQ(after_seek->header.frame_number, 11u);
  EXPECT_EQ(after_seek->data.size(), units[10].size);
  EXPECT_NE(dvr.WaitForLine("seek on channel 3 to frame 10"), "");
  EXPECT_NE(dvr.WaitForLine("end of the recording on channel 3"), "");
  EXPECT_EQ(dvr.Stop(), 0);
  EXPECT_NE(dvr.AllOutput().find("stopping"), std::string::npos);
}

// The two sending rules speak the same wire format: a literal client plays from an adaptive
// simulator and an adaptive client from a literal one (as from a recorder's firmware).
TEST_F(PeerProgramsTest, LiteralAndAdaptiveSendingRulesPlayWithEachOther) {
  struct Pairing {
    transport::SendMode client;
    std::vector<std::string> dvrOptions;
  };
  // The simulator is adaptive unless told otherwise, so the first pairing needs no option and the
  // second switches the simulator instead of the client.
  const Pairing pairings[] = {{transport::SendMode::kLiteral, {}},
                              {transport::SendMode::kAdaptive, {"--literal-transport"}}};
  const auto stream = ReadAll(*folder_ / "2010-08-17-C03-151312.m4v");
  const auto units = decoder::SplitAccessUnits(stream.data(), stream.size());
  ASSERT_EQ(units.size(), 25u);
  for (const Pairing& pairing : pairings) {
    SCOPED_TRACE(pairing.dvrOptions.empty() ? "literal client" : "literal simulator");
    ProgramRunner dvr;
    const uint16_t port = StartDvr(dvr, pairing.dvrOptions);
    TestClient client;
    // The mode is set before the client connects, so that login, opening and playback all run
    // under it.
    client.net()->SetSendMode(pairing.client);
    ASSERT_NO_FATAL_FAILURE(LogIn(client, port));
    ASSERT_NO_FATAL_FAILURE(Open(client, port, kLongRecording, 3));
    // Each pairing has a fresh simulator and starts again from the first frame.
    uint64_t current = 0;
    for (size_t i = 0; i < units.size(); ++i) {
      client.Send(port, FrameRequest(3, current));
      const auto frame = ReceiveFrame(client);
      ASSERT_TRUE(frame) << i;
      EXPECT_EQ(frame->header.frame_number, i + 1);
      ASSERT_EQ(frame->data.size(), units[i].size);
      EXPECT_EQ(std::memcmp(frame->data.data(), stream.data() + units[i].offset, units[i].size),
                0);
      current = frame->header.frame_number;
    }
    // Stopped inside the loop, so a simulator that does not end cleanly is reported under its own
    // pairing.
    EXPECT_EQ(dvr.Stop(), 0);
  }
}

// Each case starts a simulator with one fault switched on, logs in and then runs its check on the
// open session.
TEST_F(PeerProgramsTest, FaultOptions) {
  struct Case {
    const char* name;
    std::vector<std::string> options;
    // The fixture is passed in because the checks capture nothing, and those that play a recording
    // need its Open method.
    std::function<void(TestClient&, uint16_t, PeerProgramsTest*)> check;
  };
  const std::vector<Case> cases = {
      {"drop every 4th fragment",
       {"--drop-every", "4"},
       [](TestClient& c, uint16_t port, PeerProgramsTest* t) {
         ASSERT_NO_FATAL_FAILURE(t->Open(c, port, kD1Recording, 0));
         c.Send(port, FrameRequest(0, 0));
         std::vector<uint16_t> numbers;
         // A frame with missing fragments never reaches its full length, so ReceiveFrame would not
         // return one. Instead fragments are collected until none has come for 500 ms.
         while (auto p = c.NextOfType(dvr::kTypeVideoFragment, -1, 500)) {
           numbers.push_back(dvr::ParseFragmentHeader(p->bytes)->fragment_number);
         }
         // At least four must arrive, or the sequence would end before the first gap and show
         // nothing.
         ASSERT_GE(numbers.size(), 4u);
         // Fragments 3, 7, 11 ... (the 4th, 8th, 12th sent) never come.
         for (size_t i = 0; i < numbers.size(); ++i) {
           // With every fourth missing, the i-th arrival has number i + i / 3: arrivals 0 to 2 are
           // fragments 0 to 2, arrival 3 is fragment 4 and arrival 6 is fragment 8.
           EXPECT_EQ(numbers[i], i + i / 3) << i;
         }
       }},
      {"fragments out of order",
       {"--reorder-fragments"},
       [](TestClient& c, uint16_t port, PeerProgramsTest* t) {
         ASSERT_NO_FATAL_FAILURE(t->Open(c, port, kD1Recording, 0));
         c.Send(port, FrameRequest(0, 0));
         const auto frame = ReceiveFrame(c);
         ASSERT_TRUE(frame);
         // A frame in a single fragment has no order to change, so the case needs one that was
         // split.
         ASSERT_GT(frame->order.size(), 1u);
         for (size_t i = 0; i < frame->order.size(); ++i) {
           // The fragments come in exactly reversed order: of five, number 4 arrives first and
           // number 0 last. ReceiveFrame still puts them together, since it sorts by number.
           EXPECT_EQ(frame->order[i], frame->order.size() - 1 - i);
         }
       }},
      {"wrong length",
       {"--wrong-length"},
       [](TestClient& c, uint16_t port, PeerProgramsTest*) {
         c.Send(port, V(dvr::BuildChannelCountRequest(3)));
         const auto reply = c.NextOfType(195, 11);
         ASSERT_TRUE(reply);
         // The correct reply has 11 bytes; the fault adds one.
         EXPECT_EQ(reply->bytes.size(), 12u);
       }},
      {"delay",
       {"--delay", "300"},
       [](TestClient& c, uint16_t port, PeerProgramsTest*) {
         // The clock starts before the request is sent, so the time on the way adds to the
         // measured wait and cannot make it look too short.
         const auto sent = std::chrono::steady_clock::now();
         c.Send(port, V(dvr::BuildChannelCountRequest(3)));
         const auto reply = c.NextOfType(195, 11);
         ASSERT_TRUE(reply);
         // The simulator holds by its millisecond tick, which may have begun up to 1 ms
         // before the request came: a slow machine only lengthens the wait.
         EXPECT_GE(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(299));
       }},
      {"stop answering",
       {"--stop-answering-after", "2"},
       [](TestClient& c, uint16_t port, PeerProgramsTest*) {
         // The login was the first, so this one is still answered and the next, the third, is not.
         c.Send(port, V(dvr::BuildChannelCountRequest(3)));  // the second message
         EXPECT_TRUE(c.NextOfType(195, 11));
         c.Send(port, V(dvr::BuildChannelCountRequest(4)));
         // Silence can only be shown by waiting; 500 ms keeps the test short.
         EXPECT_FALSE(c.NextOfType(195, 11, 500));
       }},
      {"close after frames",
       {"--close-after-frames", "2"},
       [](TestClient& c, uint16_t port, PeerProgramsTest* t) {
         ASSERT_NO_FATAL_FAILURE(t->Open(c, port, kLongRecording, 1));
         c.Send(port, FrameRequest(1, 0));
         ASSERT_TRUE(ReceiveFrame(c));
         // Naming frame 1 asks for frame 2, the last one allowed. The simulator must deliver it
         // whole before it closes the connection.
         c.Send(port, FrameRequest(1, 1));
         ASSERT_TRUE(ReceiveFrame(c));
         EXPECT_TRUE(c.NextOfType(transport::MSG_DISCONNECTION_NOTICE));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramRunner dvr;
    uint16_t port = 0;
    // LogIn compares all 39 bytes of the reply and would fail here.
    if (c.options[0] == "--wrong-length") {
      // The login reply is one byte too long as well: log in by hand.
      port = StartDvr(dvr, c.options);
      TestClient client;
      ASSERT_TRUE(client.Connect(port, core::DefaultSettings().peerPassword));
      client.Send(port,
                  V(dvr::BuildLoginCommand({dvr::kLoginRequest, 1, dvr::MakeTextField("admin"),
                                            dvr::MakeTextField("1234")})));
      const auto login = client.NextOfType(189, 1);
      ASSERT_TRUE(login);
      // The regular 39 bytes and the one added by the fault.
      EXPECT_EQ(login->bytes.size(), 40u);
      c.check(client, port, this);
    } else {
      port = StartDvr(dvr, c.options);
      TestClient client;
      ASSERT_NO_FATAL_FAILURE(LogIn(client, port));
      // A failed ASSERT inside a check leaves only the check, so the simulator is still stopped
      // and the remaining cases still run.
      c.check(client, port, this);
    }
    EXPECT_EQ(dvr.Stop(), 0);
  }
}

TEST_F(PeerProgramsTest, RendezvousRegistrationLookupAndPunching) {
  ProgramRunner server;
  ASSERT_TRUE(server.Start(STROVA_RENDEZVOUS_PATH,
                           {"--host", "127.0.0.1", "--port", "0", "--port-query-timeout", "3000"}));
  const uint16_t server_port = server.ListeningPort();
  ASSERT_NE(server_port, 0);
  ProgramRunner dvr;
  // With a server given, the simulator registers under the lookup name in its configuration, here
  // "shop".
  const uint16_t dvr_port = StartDvr(dvr, {"--server", "127.0.0.1:" + std::to_string(server_port)});
  // The lookups below rely on this: before the registration is accepted the server does not know
  // the name.
  ASSERT_NE(dvr.WaitForLine("registration as 'shop': accepted"), "") << dvr.AllOutput();

  // The DVR's identifier, as its own connection tells it.
  TestClient direct;
  const auto dvr_accepted = direct.Connect(dvr_port, core::DefaultSettings().peerPassword);
  ASSERT_TRUE(dvr_accepted);
  // The identifier is learned from the DVR directly, so the server's answer can be checked against
  // an independent source.
  const transport::PeerGuid dvr_guid = dvr_accepted->guid;

  TestClient client;
  const auto accepted = client.Connect(server_port, core::DefaultSettings().serverPassword);
  ASSERT_TRUE(accepted);
  ASSERT_EQ(accepted->bytes[0], transport::MSG_CONNECTION_ACCEPTED);
  // The reply is returned unparsed, because the first lookup is compared byte for byte and the
  // later ones only by their fields.
  const auto lookup = [&](uint8_t slot, const char* name, const char* password) {
    client.Send(server_port, V(dvr::BuildPeerLookupRequest(
                                 {slot, dvr::MakeTextField(name), dvr::MakeTextField(password)})));
    return client.NextOfType(dvr::kTypePeerLookupReply);
  };
  auto reply = lookup(5, "shop", kLookupPassword);
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->bytes.size(), 155u);
  Expect head(75);
  // Online is 1 at byte 34 and the result 0 at byte 38. The identifier fills bytes 42 to 57 and
  // the address starts at 59.
  head.U8(0, 160).U8(1, 5).Text(2, "shop").U32(34, 1).U32(38, 0).Ip(59, 127, 0, 0, 1);
  for (int i = 0; i < 4; ++i) head.U32(42 + 4 * i, dvr_guid.words[i]);
  EXPECT_EQ(std::vector<uint8_t>(reply->bytes.begin(), reply->bytes.begin() + 75), head.bytes());
  const auto parsed = dvr::ParsePeerLookupReply(reply->bytes);
  // The last address entry must lead to the DVR itself: its port is the one the simulator listens
  // on, not the server's.
  EXPECT_EQ(parsed->addresses[9], (dvr::WireAddress{transport::kLoopbackIp, dvr_port}));
  // Both refusals report the DVR as not online, but with different codes, so a client can tell an
  // unknown name from a wrong password.
  for (const auto& [name, password, code] :
       {std::tuple{"nobody", "x", kResultLookupUnknown},
        std::tuple{"shop", "bad", kResultLookupWrongPassword}}) {
    reply = lookup(6, name, password);
    ASSERT_TRUE(reply);
    EXPECT_EQ(dvr::ParsePeerLookupReply(reply->bytes)->online, 0u);
    EXPECT_EQ(dvr::ParsePeerLookupReply(reply->bytes)->result_code, code);
  }

  // A port-mapping report, then punching toward an unknown identifier: notice 67.
  client.Send(server_port, V(dvr::BuildPortMappingReport({true, client.port()})));
  dvr::WireGuid nobody{{1, 2, 3, 4}};
  client.Send(server_port, V(dvr::BuildPunchRequest(nobody)));
  auto notice = client.NextOfType(67);
  ASSERT_TRUE(notice);
  // The notice repeats the identifier after its type byte, 1 + 16 bytes, so the client knows which
  // target could not be found.
  EXPECT_EQ(notice->bytes, Expect(17).U8(0, 67).Guid(1, nobody).bytes());

  // Punching toward the DVR: our port query, then the schedule with the initiator bit.
  dvr::WireGuid target;
  // The transport and the messages have their own identifier types, so the four words are copied
  // one by one.
  for (int i = 0; i < 4; ++i) target.words[i] = dvr_guid.words[i];
  client.Send(server_port, V(dvr::BuildPunchRequest(target)));
  // Before it makes a schedule, the server asks the client for its port; without the answer below
  // the exchange would not go on as tested.
  const auto query = client.NextOfType(dvr::kTypePortQuery);
  ASSERT_TRUE(query);
  ASSERT_EQ(query->bytes.size(), 5u);
  // The answer carries back the value from the query, so the two can be matched, and adds the
  // client's port.
  client.Send(server_port,
              V(dvr::BuildPortQueryAnswer({*dvr::ParsePortQuery(query->bytes), client.port()})));
  const auto schedule_packet =
      client.Next([](const ReceivedPacket& p) { return dvr::IsPunchSchedule(p.bytes); });
  ASSERT_TRUE(schedule_packet);
  ASSERT_EQ(schedule_packet->bytes.size(), 93u);
  const auto schedule = dvr::ParsePunchSchedule(schedule_packet->bytes);
  // The first attempt of this server process. The same number returns in the probe, in our answer
  // and in the server's log line.
  EXPECT_EQ(schedule->attempt_number, 1u);
  EXPECT_EQ(schedule->target, target);
  EXPECT_EQ(schedule->public_address, (dvr::WireAddress{transport::kLoopbackIp, dvr_port}));
  EXPECT_TRUE(schedule->initiator);
  // The initiator flag is the top bit of the last byte, 92 of 93; the parsed field above and this
  // raw byte must agree.
  EXPECT_EQ(schedule_packet->bytes[92], 0x80);
  // The DVR probes us out of band; our answer (kind 1) ends its attempt with success.
  const auto probe = client.NextOfType(dvr::kTypePunchProbe);
  // The client did not send anything to the DVR first: the probe shows that the DVR got its own
  // schedule from the server.
  ASSERT_TRUE(probe);
  ASSERT_EQ(probe->bytes.size(), 6u);
  // Kind 0 marks a probe, as opposed to the answer of kind 1, and the attempt number 1 follows at
  // byte 2.
  EXPECT_EQ(probe->bytes, Expect(6).U8(0, 13).U8(1, 0).U32(2, 1).bytes());
  const auto answer = dvr::BuildPunchProbe({1, 1, probe->from.port});
  const auto data = answer->OfflineData();
  // The answer goes to the port the probe came from. The type 13 is passed as a separate argument,
  // next to the data.
  ASSERT_TRUE(client.net()->SendOfflineMessage("127.0.0.1", probe->from.port, 13, data.data(),
                                               static_cast<uint32_t>(data.size()), 0));
  // Success must show on both sides: the DVR notes it, and the server learns of it and closes the
  // attempt.
  EXPECT_NE(dvr.WaitForLine("succeeded"), "") << dvr.AllOutput();
  EXPECT_NE(server.WaitForLine("punch attempt 1: done"), "") << server.AllOutput();

  EXPECT_EQ(server.AllOutput().find(kLookupPassword), std::string::npos);
  EXPECT_EQ(dvr.AllOutput().find(kLookupPassword), std::string::npos);
  // The DVR stops first, while the server is still running, so that the server can notice it and
  // report the name as offline.
  EXPECT_EQ(dvr.Stop(), 0);
  EXPECT_NE(server.WaitForLine("DVR 'shop' offline"), "") << server.AllOutput();
  EXPECT_EQ(server.Stop(SIGINT), 0);
}

TEST_F(PeerProgramsTest, RendezvousWithSeveralDvrsAndClients) {
  ProgramRunner server;
  ASSERT_TRUE(server.Start(STROVA_RENDEZVOUS_PATH, {"--host", "127.0.0.1", "--port", "0"}));
  const uint16_t server_port = server.ListeningPort();
  ASSERT_NE(server_port, 0);
  const std::string server_option = "127.0.0.1:" + std::to_string(server_port);
  // Two simulators on the same folder of recordings but with different configuration files, and so
  // with different names and lookup passwords.
  ProgramRunner shop, depot;
  const uint16_t shop_port = StartDvr(shop, {"--server", server_option});
  ASSERT_NE(shop.WaitForLine("registration as 'shop': accepted"), "") << shop.AllOutput();
  const uint16_t depot_port = StartDvr(depot, {"--server", server_option}, "depot.conf");
  ASSERT_NE(depot.WaitForLine("registration as 'depot': accepted"), "") << depot.AllOutput();

  TestClient first, second;
  ASSERT_TRUE(first.Connect(server_port, core::DefaultSettings().serverPassword));
  ASSERT_TRUE(second.Connect(server_port, core::DefaultSettings().serverPassword));
  struct Lookup {
    TestClient* client;
    const char* name;
    const char* password;
    uint16_t port;
  };
  // The first client asks for both DVRs and the second for one of them, so a reply that mixed up
  // the names or the clients would show the wrong port.
  for (const Lookup& l : {Lookup{&first, "depot", "depot-pw", depot_port},
                          Lookup{&second, "shop", kLookupPassword, shop_port},
                          Lookup{&first, "shop", kLookupPassword, shop_port}}) {
    l.client->Send(server_port, V(dvr::BuildPeerLookupRequest({3, dvr::MakeTextField(l.name),
                                                               dvr::MakeTextField(l.password)})));
    const auto reply = l.client->NextOfType(dvr::kTypePeerLookupReply);
    ASSERT_TRUE(reply) << l.name;
    const auto parsed = dvr::ParsePeerLookupReply(reply->bytes);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->online, 1u) << l.name;
    EXPECT_EQ(parsed->addresses[9], (dvr::WireAddress{transport::kLoopbackIp, l.port})) << l.name;
  }
  // One DVR leaves: its name goes offline, the other stays.
  EXPECT_EQ(depot.Stop(), 0);
  // The lookup must wait for this line; sent earlier, it could still find the DVR online.
  ASSERT_NE(server.WaitForLine("DVR 'depot' offline"), "") << server.AllOutput();
  first.Send(server_port, V(dvr::BuildPeerLookupRequest(
                              {4, dvr::MakeTextField("depot"), dvr::MakeTextField("depot-pw")})));
  const auto offline = first.NextOfType(dvr::kTypePeerLookupReply);
  ASSERT_TRUE(offline);
  // A DVR that has left gets a code of its own, different from the one for a name that was never
  // registered: the server still remembers it.
  EXPECT_EQ(dvr::ParsePeerLookupReply(offline->bytes)->result_code, kResultLookupOffline);
  EXPECT_EQ(shop.Stop(), 0);
  EXPECT_EQ(server.Stop(), 0);
}

TEST_F(PeerProgramsTest, SampleFolderLoadsWithEveryFrame) {
  RecordingCatalog catalog;
  std::string error;
  ASSERT_TRUE(LoadRecordingFolder(folder_->string(), catalog, error)) << error;
  // The index holds both kinds of lines, and none may be lost or merged on loading.
  EXPECT_EQ(catalog.size(), SampleRecordingSet().size() + kExtraRecordings);
  bool cif = false, d1 = false;
  for (const SampleRecording& s : SampleRecordingSet()) {
    const auto fields = *playback::ParseRecordingName(s.line.name.c_str());
    // The catalogue is asked with an open request, as the simulator would receive it. Slot and
    // channel are left at 0, since the recording is found by the fields of its name.
    const Recording* r = catalog.Find(dvr::OpenRecordingRequest{
        0, 0, fields.recording_channel, fields.disk_index, fields.type_index, fields.year,
        fields.month, fields.day, fields.hour, fields.minute, fields.second});
    ASSERT_NE(r, nullptr) << s.line.name;
    EXPECT_EQ(r->FrameCount(), static_cast<uint32_t>(s.frames)) << s.line.name;
    // The flags add up over the loop: at the end there must have been at least one recording of
    // each size.
    cif |= r->width == 352 && r->height == 288;
    d1 |= r->width == 720 && r->height == 576;
  }
  EXPECT_TRUE(cif && d1);
}

// A folder name that looks like an option or a URL is still only a folder for ffmpeg.
TEST_F(PeerProgramsTest, SampleMakerTakesTheFolderNameAsAPath) {
  const fs::path before = fs::current_path();
  // The odd names are given as relative ones, so the current folder has to be the test folder for
  // them to end up there and be cleaned up with it.
  fs::current_path(*folder_);
  std::string error;
  // A name that starts with a hyphen could be read as an option on a command line, and "http:" as
  // a protocol.
  const bool made = MakeSampleRecordings("-y", error);
  const bool url_made = MakeSampleRecordings("http:", error);
  // The old folder is restored before anything is checked, so that the tests after this one start
  // from the usual place.
  fs::current_path(before);
  EXPECT_TRUE(made) << error;
  EXPECT_TRUE(url_made) << error;
  EXPECT_TRUE(fs::exists(*folder_ / "-y" / kIndexFileName));
  EXPECT_TRUE(fs::exists(*folder_ / "http:" / "2010-08-17-C00-151312.m4v"));
}

TEST_F(PeerProgramsTest, DvrRegistersAgainWhenTheServerComesBack) {
  ProgramRunner server;
  ASSERT_TRUE(server.Start(STROVA_RENDEZVOUS_PATH, {"--host", "127.0.0.1", "--port", "0"}));
  const uint16_t server_port = server.ListeningPort();
  ASSERT_NE(server_port, 0);
  ProgramRunner dvr;
  // A short retry time of 200 ms keeps the wait for the second registration brief.
  StartDvr(dvr, {"--server", "127.0.0.1:" + std::to_string(server_port), "--server-retry", "200"});
  ASSERT_NE(dvr.WaitForLine("registration as 'shop': accepted"), "") << dvr.AllOutput();
  EXPECT_EQ(server.Stop(), 0);
  // The DVR must have noticed the loss before the new server starts, so that what follows is a
  // second connection.
  ASSERT_NE(dvr.WaitForLine("rendezvous server connection ended"), "") << dvr.AllOutput();
  ProgramRunner again;
  // The DVR only knows the address it was started with, so the new server has to take the same
  // port instead of a free one.
  ASSERT_TRUE(again.Start(STROVA_RENDEZVOUS_PATH,
                          {"--host", "127.0.0.1", "--port", std::to_string(server_port)}));
  // The line is looked for in the output of the new process, where the first registration cannot
  // appear.
  EXPECT_NE(again.WaitForLine("registration of DVR 'shop' from 127.0.0.1"), "")
      << again.AllOutput() << dvr.AllOutput();
  EXPECT_EQ(dvr.Stop(), 0);
  EXPECT_EQ(again.Stop(), 0);
}

TEST_F(PeerProgramsTest, IncomingLimitAndPeerPassword) {
  ProgramRunner dvr;
  const uint16_t port = StartDvr(dvr, {"--incoming-limit", "1"});
  ASSERT_NE(port, 0);
  // A wrong peer password is refused.
  TestClient stranger;
  core::Password wrong = core::DefaultSettings().peerPassword;
  // One changed bit is enough to make the password wrong while its length stays the same.
  wrong[0] ^= 1;
  const auto refused = stranger.Connect(port, wrong);
  ASSERT_TRUE(refused);
  // The refusal is a message of its own, so a client can tell a wrong password from a port where
  // nobody answers.
  EXPECT_EQ(refused->bytes[0], transport::MSG_INVALID_PASSWORD);
  // One client at a time.
  TestClient first, second;
  const auto accepted = first.Connect(port, core::DefaultSettings().peerPassword);
  ASSERT_TRUE(accepted);
  ASSERT_EQ(accepted->bytes[0], transport::MSG_CONNECTION_ACCEPTED);
  const auto full = second.Connect(port, core::DefaultSettings().peerPassword);
  // The second client may get a refusal or no answer at all; it only must not be accepted.
  EXPECT_TRUE(!full || full->bytes[0] != transport::MSG_CONNECTION_ACCEPTED);
  // Once the first has gone, the second gets in.
  first.net()->CloseConnection(Loopback(port), 1, 0);
  // Connecting before the simulator has dropped the first client could still run into the limit of
  // one.
  ASSERT_NE(dvr.WaitForLine("connection ended"), "") << dvr.AllOutput();
  const auto later = second.Connect(port, core::DefaultSettings().peerPassword);
  ASSERT_TRUE(later);
  EXPECT_EQ(later->bytes[0], transport::MSG_CONNECTION_ACCEPTED);
  EXPECT_EQ(dvr.Stop(), 0);
}

TEST_F(PeerProgramsTest, HelpBadOptionsAndBusyPort) {
  for (const char* path : {STROVA_RENDEZVOUS_PATH, STROVA_DVRSIM_PATH}) {
    SCOPED_TRACE(path);
    ProgramRunner help;
    ASSERT_TRUE(help.Start(path, {"--help"}));
    // The exit statuses are told apart here: 0 after help, 2 for options that are wrong, and 1
    // further down for options that are right but cannot be carried out.
    EXPECT_EQ(help.Wait(5000), 0);
    ProgramRunner bad;
    // Ports end at 65535.
    ASSERT_TRUE(bad.Start(path, {"--port", "70000"}));
    EXPECT_EQ(bad.Wait(5000), 2);
    EXPECT_NE(bad.AllOutput().find("bad port"), std::string::npos) << bad.AllOutput();
    ProgramRunner unknown;
    ASSERT_TRUE(unknown.Start(path, {"--frobnicate"}));
    EXPECT_EQ(unknown.Wait(5000), 2);
  }
  ProgramRunner first;
  // This server keeps its port open while the programs below try to take it.
  ASSERT_TRUE(first.Start(STROVA_RENDEZVOUS_PATH, {"--host", "127.0.0.1", "--port", "0"}));
  const uint16_t port = first.ListeningPort();
  ASSERT_NE(port, 0);
  for (const char* path : {STROVA_RENDEZVOUS_PATH, STROVA_DVRSIM_PATH}) {
    ProgramRunner second;
    ASSERT_TRUE(second.Start(path, {"--folder", folder_->string(), "--host", "127.0.0.1", "--port",
                                    std::to_string(port)}));
    const int status = second.Wait(5000);
    // The same arguments go to both programs, so the server stops at the unknown option and never
    // tries the port.
    if (std::string(path) == STROVA_RENDEZVOUS_PATH) {
      EXPECT_EQ(status, 2);  // --folder is not an option of the server
      continue;
    }
    // The simulator accepts its options and fails only when it opens the port, hence status 1. The
    // message names the port.
    EXPECT_EQ(status, 1);
    EXPECT_NE(second.AllOutput().find("cannot open UDP port " + std::to_string(port)),
              std::string::npos)
        << second.AllOutput();
  }
  ProgramRunner no_folder;
  // The folder does not exist, so loading stops at the index file.
  ASSERT_TRUE(no_folder.Start(STROVA_DVRSIM_PATH, {"--folder", (*folder_ / "none").string()}));
  EXPECT_EQ(no_folder.Wait(5000), 1);
  EXPECT_NE(no_folder.AllOutput().find("index.txt: cannot be read"), std::string::npos);
  EXPECT_EQ(first.Stop(), 0);
}

// The relay's options: each mistake ends the server with its reason before anything opens,
// and a relay port that is taken ends it too (nothing half started).
TEST_F(PeerProgramsTest, RelayOptionsAreCheckedAndABusyRelayPortEndsTheServer) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* says;
  };
  // The first four are bad port ranges: reversed, three ports instead of an even number, no range
  // at all, and one that starts at port 0. Status 2 marks them as option mistakes.
  const std::vector<Case> cases = {
      {{"--relay-ports", "6001-6000"}, 2, "--relay-ports must be"},
      {{"--relay-ports", "6000-6002"}, 2, "an even number of ports"},
      {{"--relay-ports", "6000"}, 2, "--relay-ports must be"},
      {{"--relay-ports", "0-1"}, 2, "--relay-ports must be"},
      {{"--relay-pairs", "0"}, 2, "--relay-pairs must be"},
      {{"--relay-rate", "0"}, 2, "--relay-rate must be"},
      {{"--relay-idle", "x"}, 2, "bad --relay-idle"},
      // Bound to every address, the server cannot tell the sides where the relay is.
      {{"--port", "0", "--relay-ports", "6000-6001"}, 2, "--relay-address"},
      {{"--host", "127.0.0.1", "--port", "0", "--relay-ports", "6000-6001", "--relay-address",
        "not-an-address"},
       2,
       "--relay-address"},
  };
  for (const Case& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    ProgramRunner server;
    ASSERT_TRUE(server.Start(STROVA_RENDEZVOUS_PATH, c.args));
    // The servers have to end by themselves; one that accepted the option would keep running and
    // fail the wait.
    EXPECT_EQ(server.Wait(5000), c.status);
    EXPECT_NE(server.AllOutput().find(c.says), std::string::npos) << server.AllOutput();
  }
  ProgramRunner first;
  ASSERT_TRUE(first.Start(STROVA_RENDEZVOUS_PATH, {"--host", "127.0.0.1", "--port", "0"}));
  const uint16_t port = first.ListeningPort();
  ASSERT_NE(port, 0);
  ProgramRunner second;
  // The range has two ports, as the option demands, and its second is the one the first server
  // holds.
  const std::string busy = std::to_string(port - 1) + "-" + std::to_string(port);
  ASSERT_TRUE(second.Start(STROVA_RENDEZVOUS_PATH,
                           {"--host", "127.0.0.1", "--port", "0", "--relay-ports", busy}));
  // The range itself is valid, so this is a failure at the start, status 1, and not an option
  // mistake.
  EXPECT_EQ(second.Wait(5000), 1);
  EXPECT_NE(second.AllOutput().find("cannot start the relay"), std::string::npos)
      << second.AllOutput();
  EXPECT_EQ(first.Stop(), 0);
}

TEST_F(PeerProgramsTest, OutOfBandDatagramsNeitherMakeNorEndSessions) {
  const uint8_t one_byte = 0;
  // Sends a single byte of payload under a code that the transport otherwise reports for real
  // connections. No session is needed for it, which is the point of the test.
  const auto send_offline = [&](TestClient& from, uint16_t port, uint8_t code) {
    EXPECT_TRUE(from.net()->SendOfflineMessage("127.0.0.1", port, code, &one_byte, 1, 0));
  };
  ProgramRunner server;
  ASSERT_TRUE(server.Start(STROVA_RENDEZVOUS_PATH, {"--host", "127.0.0.1", "--port", "0"}));
  const uint16_t server_port = server.ListeningPort();
  ASSERT_NE(server_port, 0);
  // A DVR of ours registers; then "its connection ended" arrives out of band from its own
  // address, and a stranger's out-of-band "new connection" and "connection accepted".
  TestClient yard;
  // A test client plays the DVR here, so that the test can send out-of-band messages from the very
  // address of a registered session.
  const auto accepted = yard.Connect(server_port, core::DefaultSettings().serverPassword);
  ASSERT_TRUE(accepted);
  ASSERT_EQ(accepted->bytes[0], transport::MSG_CONNECTION_ACCEPTED);
  yard.Send(server_port,
            V(BuildDvrRegistration({dvr::MakeTextField("yard"), dvr::MakeTextField("yard-pw")})));
  const auto registered = yard.NextOfType(kTypeDvrRegistrationReply);
  ASSERT_TRUE(registered);
  ASSERT_EQ(ParseDvrRegistrationReply(registered->bytes), kResultOk);
  TestClient stranger;
  ASSERT_TRUE(stranger.started());
  // Both codes would mean the end of the session if they were taken for the transport's own
  // reports.
  for (const uint8_t code : {transport::MSG_DISCONNECTION_NOTICE, transport::MSG_CONNECTION_LOST}) {
    send_offline(yard, server_port, code);
  }
  // The stranger has no connection to the server, so these two codes must not create one.
  for (const uint8_t code :
       {transport::MSG_NEW_INCOMING_CONNECTION, transport::MSG_CONNECTION_ACCEPTED}) {
    send_offline(stranger, server_port, code);
  }
  TestClient client;
  ASSERT_TRUE(client.Connect(server_port, core::DefaultSettings().serverPassword));
  client.Send(server_port, V(dvr::BuildPeerLookupRequest(
                               {1, dvr::MakeTextField("yard"), dvr::MakeTextField("yard-pw")})));
  const auto lookup = client.NextOfType(dvr::kTypePeerLookupReply);
  ASSERT_TRUE(lookup);
  // The lookup asks the server for its state: the DVR is still online, so its registration
  // outlived the false notices.
  EXPECT_EQ(dvr::ParsePeerLookupReply(lookup->bytes)->online, 1u) << server.AllOutput();
  EXPECT_EQ(server.AllOutput().find("offline"), std::string::npos) << server.AllOutput();
  // The stranger is recognised by its port, since all the clients share one address.
  EXPECT_EQ(server.AllOutput().find("connected: 127.0.0.1:" + std::to_string(stranger.port())),
            std::string::npos)
      << server.AllOutput();

  // The same toward the DVR simulator: the logged-in session keeps being answered.
  ProgramRunner dvr;
  const uint16_t port = StartDvr(dvr);
  ASSERT_NE(port, 0);
  TestClient viewer;
  LogIn(viewer, port);
  for (const uint8_t code : {transport::MSG_DISCONNECTION_NOTICE, transport::MSG_CONNECTION_LOST}) {
    send_offline(viewer, port, code);
  }
  for (const uint8_t code :
       {transport::MSG_NEW_INCOMING_CONNECTION, transport::MSG_CONNECTION_ACCEPTED}) {
    send_offline(stranger, port, code);
  }
  // Only a session that still exists gets its answer, so the reply shows more than the absence of
  // a log line would.
  viewer.Send(port, V(dvr::BuildChannelCountRequest(5)));
  const auto count = viewer.NextOfType(dvr::kTypeQueryCommand, dvr::kChannelCountReply);
  ASSERT_TRUE(count) << dvr.AllOutput();
  // The simulator was started without a channel option and reports 16.
  EXPECT_EQ(count->bytes, Expect(11).U8(0, 195).U8(1, 11).U8(2, 5).U32(3, 16).bytes());
  EXPECT_EQ(dvr.AllOutput().find("connection ended"), std::string::npos) << dvr.AllOutput();
  EXPECT_EQ(dvr.AllOutput().find("connection from 127.0.0.1:" + std::to_string(stranger.port())),
            std::string::npos)
      << dvr.AllOutput();
  EXPECT_EQ(dvr.Stop(), 0);
  EXPECT_EQ(server.Stop(), 0);
}

TEST_F(PeerProgramsTest, AHostThatIsNoLocalAddressEndsTheProgram) {
  // The host is left out here and appended in the loop, once for each value to be tried.
  const std::vector<std::string> dvr_args = {"--folder", folder_->string(), "--port", "0"};
  const std::vector<std::string> server_args = {"--port", "0"};
  for (const auto& [path, args] :
       {std::pair{STROVA_RENDEZVOUS_PATH, server_args}, std::pair{STROVA_DVRSIM_PATH, dvr_args}}) {
    // The first can never be resolved, because the ending .invalid is reserved for that. The
    // second is a well-formed address, but the broadcast one, which does not belong to this
    // machine.
    for (const char* host : {"no-such-host.invalid", "255.255.255.255"}) {
      SCOPED_TRACE(std::string(path) + " --host " + host);
      // A copy, since the same basic arguments are needed again for the next host.
      std::vector<std::string> with_host = args;
      with_host.insert(with_host.end(), {"--host", host});
      ProgramRunner program;
      ASSERT_TRUE(program.Start(path, with_host));
      // The wait is longer than elsewhere because resolving a name can take some time.
      EXPECT_EQ(program.Wait(10000), 2) << program.AllOutput();
      EXPECT_NE(program.AllOutput().find(std::string("--host ") + host), std::string::npos)
          << program.AllOutput();
      // The program must not fall back to another address after the mistake.
      EXPECT_EQ(program.AllOutput().find("listening on"), std::string::npos);
    }
    // A name that resolves is bound as its address.
    std::vector<std::string> with_host = args;
    with_host.insert(with_host.end(), {"--host", "localhost"});
    ProgramRunner program;
    ASSERT_TRUE(program.Start(path, with_host));
    EXPECT_NE(program.WaitForLine("listening on 127.0.0.1:"), "") << program.AllOutput();
    EXPECT_EQ(program.Stop(), 0);
  }
}

TEST_F(PeerProgramsTest, ConfigFilesOthersMayReadAreWarnedAboutAndSecretsAreNotEchoed) {
  const fs::path open_file = *folder_ / "open.conf";
  const fs::path own_file = *folder_ / "own.conf";
  const fs::path server_file = *folder_ / "server-open.conf";
  // The stream is a temporary, so the file is written and closed at the end of the statement,
  // before its rights are changed.
  std::ofstream(open_file) << "user = admin 1234\n";
  std::ofstream(own_file) << "user = admin 1234\n";
  std::ofstream(server_file) << "server-password = " << std::string(32, 'a') << "\n";
  // This gives mode 0644, which the warning repeats.
  fs::permissions(open_file, fs::perms::owner_read | fs::perms::owner_write |
                                 fs::perms::group_read | fs::perms::others_read);
  fs::permissions(own_file, fs::perms::owner_read | fs::perms::owner_write);
  // Mode 0440: reading by the group alone is enough for the warning.
  fs::permissions(server_file, fs::perms::owner_read | fs::perms::group_read);
  const std::string warning = "other users may read it";
  {
    ProgramRunner dvr;
    // The warning does not keep the program from starting: it still listens and ends with status
    // 0.
    ASSERT_NE(StartDvr(dvr, {}, "open.conf"), 0);
    EXPECT_NE(dvr.AllOutput().find(open_file.string() + " holds passwords but " + warning +
                                   " (mode 0644)"),
              std::string::npos)
        << dvr.AllOutput();
    EXPECT_EQ(dvr.Stop(), 0);
  }
  {
    ProgramRunner dvr;
    ASSERT_NE(StartDvr(dvr, {}, "own.conf"), 0);
    // The same contents with owner-only rights pass without a word, so the warning depends on the
    // mode alone.
    EXPECT_EQ(dvr.AllOutput().find(warning), std::string::npos) << dvr.AllOutput();
    EXPECT_EQ(dvr.Stop(), 0);
  }
  {
    ProgramRunner server;
    ASSERT_TRUE(server.Start(STROVA_RENDEZVOUS_PATH, {"--host", "127.0.0.1", "--port", "0",
                                                      "--config", server_file.string()}));
    ASSERT_NE(server.ListeningPort(), 0);
    EXPECT_NE(server.AllOutput().find(warning + " (mode 0440)"), std::string::npos)
        << server.AllOutput();
    EXPECT_EQ(server.Stop(), 0);
  }
  // A line whose '=' is inside the secret: its key is not echoed.
  const fs::path broken = *folder_ / "broken.conf";
  // In the first two lines the text before the '=' contains part or all of a password, so
  // repeating it as the unknown key would reveal it. The third shows that keys are case-sensitive.
  for (const char* line : {"user admin pa=ss-s3cr3t", "password s3cr3t==", "Lookup-Name = x"}) {
    SCOPED_TRACE(line);
    std::ofstream(broken) << line << "\n";
    for (const char* path : {STROVA_RENDEZVOUS_PATH, STROVA_DVRSIM_PATH}) {
      ProgramRunner program;
      ASSERT_TRUE(
          program.Start(path, {"--folder", folder_->string(), "--config", broken.string()}));
      EXPECT_EQ(program.Wait(5000), 2);
      // The server already ends at --folder with the same status 2, so its output says nothing
      // about the file.
      if (std::string(path) == STROVA_RENDEZVOUS_PATH) continue;  // no --folder there
      EXPECT_NE(program.AllOutput().find("broken.conf:1: unknown setting"), std::string::npos)
          << program.AllOutput();
      EXPECT_EQ(program.AllOutput().find("s3cr3t"), std::string::npos) << program.AllOutput();
    }
    // The server runs once more without the folder option, so that it gets as far as reading the
    // file.
    ProgramRunner server;
    ASSERT_TRUE(server.Start(STROVA_RENDEZVOUS_PATH, {"--config", broken.string()}));
    EXPECT_EQ(server.Wait(5000), 2);
    EXPECT_NE(server.AllOutput().find("broken.conf:1: unknown setting"), std::string::npos)
        << server.AllOutput();
    // The message gives the file and the line number, which is enough to find the mistake without
    // quoting the line.
    EXPECT_EQ(server.AllOutput().find("s3cr3t"), std::string::npos) << server.AllOutput();
  }
  // A key that looks like one is named, so a typo is easy to find.
  std::ofstream(broken) << "lookup-nmae = shop\n";
  ProgramRunner dvr;
  ASSERT_TRUE(
      dvr.Start(STROVA_DVRSIM_PATH, {"--folder", folder_->string(), "--config", broken.string()}));
  EXPECT_EQ(dvr.Wait(5000), 2);
  // Nothing in this key can be taken for a secret, so here the message may quote it.
  EXPECT_NE(dvr.AllOutput().find("unknown setting 'lookup-nmae'"), std::string::npos)
      << dvr.AllOutput();
}

}  // namespace
}  // namespace strova::peers
