// The DVR core fed by hand: login, queries, recording lists, open, video, seek, the end
// marker, 32 channels, every fault option, registration and the answering side of hole
// punching; replies checked byte for byte.
#include "peers/dvr_core.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "dvr/frame_assembler.h"
#include "dvr/login_messages.h"
#include "dvr/punch_messages.h"
#include "dvr/query_messages.h"
#include "dvr/text_field.h"
#include "dvr/video_messages.h"
#include "peer_test_support.h"
#include "peers/peer_messages.h"
#include "stream_fixture.h"

namespace strova::peers {
namespace {

using testing::Addr;
using testing::Expect;
using testing::Guid;
using testing::MakeStream;
using testing::MakeTestRecording;
using testing::RecordingOutput;
using testing::SentMessage;

// kClient and kClient2 share one IP address and differ in the port. The core keeps connections
// apart by the whole address but counts failed logins by IP alone, and the login tests need both
// effects.
const WireAddress kClient = Addr(127, 0, 0, 1, 50001);
const WireAddress kClient2 = Addr(127, 0, 0, 1, 50002);
const WireAddress kServer = Addr(127, 0, 0, 1, 5191);
// kMain and kSecond lie on the same day at the same time and differ in channel and type; kOtherDay
// is on another disk and day. So the day list holds two days for three recordings, and a lookup of
// kMain must compare more than the time.
constexpr const char* kMain = "C:\\DVR-MPG4\\2010-08-17\\03\\15-13-12-C03-ALC.avi";
constexpr const char* kSecond = "C:\\DVR-MPG4\\2010-08-17\\01\\15-13-12-C01-TNO.avi";
constexpr const char* kOtherDay = "D:\\DVR-MPG4\\2010-08-18\\02\\09-00-00-C02-MLC.avi";
// Unit sizes around the 1,140 data bytes that one fragment holds.
const std::vector<size_t> kMainUnits = {5000, 1140, 1141, 37, 2281};

// The message builders return fixed-size arrays; as vectors the bytes can go to Message() and be
// compared with what was sent.
template <size_t N>
std::vector<uint8_t> V(const std::array<uint8_t, N>& a) {
  return {a.begin(), a.end()};
}

// `sub` 0 logs in and 2 logs out. The replies carry the sub code plus one, so a LoginReply() for
// them is made with 1 or 3.
std::vector<uint8_t> Login(uint8_t sub, uint8_t slot, const char* user, const char* password) {
  return V(
      dvr::BuildLoginCommand({sub, slot, dvr::MakeTextField(user), dvr::MakeTextField(password)}));
}

// The result is the last field: four bytes at offset 35, which ends the message at 39 bytes.
// `slot` repeats the value from the command, so tests that vary it also prove which command was
// answered.
std::vector<uint8_t> LoginReply(uint8_t sub, uint8_t slot, uint32_t result) {
  return Expect(39).U8(0, 189).U8(1, sub).U8(2, slot).U32(35, result);
}

// Two channels meet here. `channel` is the playback channel that the client picks, while
// recording_channel comes from the file name: kMain opened on channel 5 is still a recording of
// channel 3. The name must parse, since the result is dereferenced unchecked.
dvr::OpenRecordingRequest OpenOf(const char* name, uint8_t slot, uint8_t channel) {
  const auto f = *playback::ParseRecordingName(name);
  return {slot,         channel,      f.recording_channel,
          f.disk_index, f.type_index, f.year,
          f.month,      f.day,        f.hour,
          f.minute,     f.second};
}

std::vector<uint8_t> Open(const char* name, uint8_t slot, uint8_t channel) {
  return V(dvr::BuildOpenRecordingRequest(OpenOf(name, slot, channel)));
}

// Packs one message of ten bytes per record, so three records make 30 bytes. The number in a
// record is that of the last frame the client has, not of the frame it wants.
std::vector<uint8_t> FrameRequests(std::initializer_list<std::pair<uint8_t, uint64_t>> records) {
  std::vector<dvr::FrameRequestRecord> r;
  for (auto [channel, number] : records) r.push_back({channel, number});
  std::vector<uint8_t> out(10 * r.size());
  dvr::BuildFrameRequests(r, out);
  return out;
}

// The frames that a run of fragments makes, put together in fragment-number order.
struct Frame {
  dvr::FragmentHeader first;
  std::vector<uint8_t> data;
  size_t fragments = 0;
};

// Collects fragments until their data adds up to the frame length in the header, then sorts and
// joins them. Arrival order within a frame is free, but fragments of two frames must not mix. A
// recording's end marker has length 0, so it is complete at once and comes back as a frame without
// data.
std::vector<Frame> Assemble(const std::vector<SentMessage>& sent) {
  std::vector<Frame> frames;
  std::vector<std::pair<dvr::FragmentHeader, std::vector<uint8_t>>> pending;
  for (const SentMessage& m : sent) {
    const auto header = dvr::ParseFragmentHeader(m.bytes);
    EXPECT_TRUE(header);
    if (!header) continue;
    EXPECT_LE(m.bytes.size(), kMaxFragmentBytes);
    // Records a failure and carries on, so the test still reports what the mixed fragments led to.
    if (!pending.empty() && pending.front().first.frame_number != header->frame_number) {
      ADD_FAILURE() << "fragments of two frames interleave";
    }
    // The first 20 bytes are the fragment header; the rest is frame data.
    pending.emplace_back(*header, std::vector<uint8_t>(m.bytes.begin() + 20, m.bytes.end()));
    size_t collected = 0;
    for (const auto& p : pending) collected += p.second.size();
    // Completion goes by the byte count and not by a last fragment number, as fragments may come
    // in reverse. For a 5000-byte frame the sum passes 1140, 2280, 3420 and 4560 and is complete
    // at 5000.
    if (collected >= header->frame_length) {
      std::sort(pending.begin(), pending.end(), [](const auto& a, const auto& b) {
        return a.first.fragment_number < b.first.fragment_number;
      });
      Frame frame{pending.front().first, {}, pending.size()};
      for (size_t i = 0; i < pending.size(); ++i) {
        // After sorting, the numbers must run 0, 1, 2 and so on. A duplicate or a gap that still
        // reached the byte count shows up here.
        EXPECT_EQ(pending[i].first.fragment_number, i);
        frame.data.insert(frame.data.end(), pending[i].second.begin(), pending[i].second.end());
      }
      frames.push_back(std::move(frame));
      pending.clear();
    }
  }
  // Data left over means that a frame never reached its length, for example because a fragment was
  // lost.
  EXPECT_TRUE(pending.empty()) << "an unfinished frame";
  return frames;
}

// `index` counts from 0 while frame numbers on the wire count from 1, so frame number n is
// compared with UnitBytes(r, n - 1).
std::vector<uint8_t> UnitBytes(const Recording& r, uint32_t index) {
  return {r.FrameData(index), r.FrameData(index) + r.FrameSize(index)};
}

class DvrCoreTest : public ::testing::Test {
 protected:
  // Fills the catalog before a core exists. The rate, size and unit count given for kMain come
  // back in the open reply, and the unit sizes decide how many fragments a frame takes, so
  // changing them here moves the expected numbers in many tests.
  DvrCoreTest() {
    main_stream_ = MakeStream(kMainUnits);
    catalog_.Add(MakeTestRecording(kMain, 12.5, 352, 288, main_stream_));
    catalog_.Add(MakeTestRecording(kSecond, 25, 720, 576, MakeStream({800, 90, 90})));
    catalog_.Add(MakeTestRecording(kOtherDay, 30, 352, 288, MakeStream({300})));
    config_.users = {{"admin", "1234"}, {"guest", "guest"}};
  }

  // Builds the core from config_ as it stands, so a test must change config_ before this call. A
  // second call replaces the core, and its connections and logins are gone; the test has to
  // connect again.
  void Start(const DvrFaults& faults = {}) {
    config_.faults = faults;
    core_ = std::make_unique<DvrCore>(config_, &catalog_, &out_);
    // Throws away anything sent during construction, so that a test's first Take() or Only() holds
    // nothing but answers to its own messages.
    out_.Take();
  }
  // The default seed 7 gives the same GUID that Message() sends with. `incoming` is true for a
  // client; the server connection, which the core makes itself, has it false.
  void Connect(const WireAddress& address, uint32_t seed = 7) {
    ConnectionInfo c;
    c.address = address;
    c.guid = Guid(seed);
    c.incoming = true;
    core_->OnConnected(c, now_);
  }
  // The `false` says that the message came over the connection and not out of band. Time stands
  // still here: a test that needs it to pass changes now_ itself.
  void Message(const WireAddress& from, const std::vector<uint8_t>& bytes) {
    core_->OnMessage(from, Guid(7), bytes, false, now_);
  }
  // Takes everything sent so far and expects exactly one message. With any other count it returns
  // an empty vector, so that sent[0] is not read from an empty list and the caller's comparison
  // fails too.
  std::vector<uint8_t> Only(const WireAddress& to = kClient) {
    auto sent = out_.Take();
    EXPECT_EQ(sent.size(), 1u);
    if (sent.size() != 1) return {};
    EXPECT_EQ(sent[0].to, to);
    return sent[0].bytes;
  }
  // Also consumes the login reply, so the next Only() sees the answer to the test's own message.
  // Fault tests that change replies cannot use it, since it insists on one exact reply; they
  // connect and log in by hand.
  void LoggedIn(const WireAddress& address = kClient) {
    Connect(address);
    Message(address, Login(0, 1, "admin", "1234"));
    ASSERT_EQ(Only(address), LoginReply(1, 1, 0));
  }
  const Recording& Main() const { return *catalog_.Find(OpenOf(kMain, 0, 0)); }

  // core_ gets pointers to catalog_ and out_ and is declared after them. Members are destroyed in
  // reverse order, so both are still there while the core is torn down.
  RecordingCatalog catalog_;
  std::shared_ptr<const std::vector<uint8_t>> main_stream_;
  DvrConfig config_;
  RecordingOutput out_;
  std::unique_ptr<DvrCore> core_;
  // A virtual clock in milliseconds. FaultDelayHoldsEveryAnswer uses absolute times worked out
  // from this start value.
  uint32_t now_ = 5000;
};

// Walks one connection through the login states in order; each step relies on the one before. A
// different slot in each command ties every reply to its request.
TEST_F(DvrCoreTest, LoginAndLogout) {
  Start();
  Connect(kClient);
  Message(kClient, Login(2, 3, "admin", "1234"));  // logout before login
  EXPECT_EQ(Only(), LoginReply(3, 3, kResultNotLoggedIn));
  Message(kClient, Login(0, 4, "admin", "wrong"));
  EXPECT_EQ(Only(), LoginReply(1, 4, kResultWrongLogin));
  Message(kClient, Login(0, 5, "nobody", "1234"));
  EXPECT_EQ(Only(), LoginReply(1, 5, kResultWrongLogin));
  Message(kClient, Login(0, 6, "guest", "guest"));
  EXPECT_EQ(Only(), LoginReply(1, 6, kResultOk));
  Message(kClient, Login(2, 7, "admin", "1234"));  // not the user logged in
  EXPECT_EQ(Only(), LoginReply(3, 7, kResultWrongLogin));
  Message(kClient, Login(2, 8, "guest", "guest"));
  EXPECT_EQ(Only(), LoginReply(3, 8, kResultOk));
  // Queries keep working after a logout, as long as the connection lasts.
  Message(kClient, V(dvr::BuildChannelCountRequest(9)));
  // The fixture leaves channel_count alone, so 16 is its default.
  EXPECT_EQ(Only(), Expect(11).U8(0, 195).U8(1, 11).U8(2, 9).U32(3, 16).bytes());
  // A new connection from the same address starts without a login.
  core_->OnDisconnected(kClient, now_);
  Connect(kClient);
  Message(kClient, V(dvr::BuildChannelCountRequest(10)));
  // In this reply the result sits at byte 7, behind the channel count at byte 3. In the day and
  // recording lists the result comes first, at byte 3.
  EXPECT_EQ(Only(), Expect(11).U8(0, 195).U8(1, 11).U8(2, 10).U32(7, kResultNotLoggedIn).bytes());
  // A login of the wrong length is not answered.
  auto shorter = Login(0, 1, "admin", "1234");
  shorter.pop_back();
  Message(kClient, shorter);
  EXPECT_TRUE(out_.sent.empty());
  const std::string log = out_.AllLog();
  // The user name must be in the log and neither password may be. As one password tried is
  // "wrong", the log text itself cannot use that word without failing this test, nor may any
  // number in it contain 1234.
  EXPECT_NE(log.find("admin"), std::string::npos);
  EXPECT_EQ(log.find("1234"), std::string::npos) << log;
  EXPECT_EQ(log.find("wrong"), std::string::npos) << log;
}

// Counts the log lines that contain `text`.
size_t LinesWith(const RecordingOutput& out, const std::string& text) {
  // Counts lines and not occurrences: a line that holds the text twice counts once.
  return static_cast<size_t>(std::count_if(out.log.begin(), out.log.end(), [&](const auto& l) {
    return l.find(text) != std::string::npos;
  }));
}

// Failures are counted per IP address: five are free, the sixth starts a wait of 1000 ms and the
// next one doubles it. During the wait the reply is the same as for a wrong password, so the
// client cannot tell the two apart.
TEST_F(DvrCoreTest, GuessedLoginsWaitAndEvenTheRightPasswordIsRefusedMeanwhile) {
  Start();
  Connect(kClient);
  for (uint8_t i = 0; i < 5; ++i) {
    Message(kClient, Login(0, i, "admin", "guess"));
    EXPECT_EQ(Only(), LoginReply(1, i, kResultWrongLogin));
  }
  EXPECT_EQ(LinesWith(out_, "refused for"), 0u) << "five failures are free";
  Message(kClient, Login(0, 9, "admin", "guess"));
  EXPECT_EQ(Only(), LoginReply(1, 9, kResultWrongLogin));
  EXPECT_EQ(LinesWith(out_,
                      "6 failed logins from 127.0.0.1: logins from there are refused for "
                      "1000 ms"),
            1u)
      << out_.AllLog();
  // Meanwhile the right password is refused too, also on another connection from that
  // address, and the refusals are not logged one by one.
  const size_t lines = out_.log.size();
  Message(kClient, Login(0, 10, "admin", "1234"));
  EXPECT_EQ(Only(), LoginReply(1, 10, kResultWrongLogin));
  Connect(kClient2);
  // The wait began at 5000, so 5999 is its last millisecond. Below, now_ becomes 6000 and the
  // right password is accepted, which pins the end of the wait from both sides.
  core_->OnMessage(kClient2, Guid(7), Login(0, 11, "admin", "1234"), false, now_ + 999);
  EXPECT_EQ(Only(kClient2), LoginReply(1, 11, kResultWrongLogin));
  // The one extra line comes from connecting kClient2; neither refused login adds any.
  EXPECT_EQ(out_.log.size(), lines + 1) << "only the connection was logged";
  // Another address is not held; and once the wait is over the address may log in.
  const WireAddress elsewhere = Addr(192, 0, 2, 44, 50001);
  LoggedIn(elsewhere);
  now_ += 1000;
  Message(kClient, Login(0, 12, "admin", "1234"));
  EXPECT_EQ(Only(), LoginReply(1, 12, kResultOk));
  // The next failure waits twice as long: one success clears nothing.
  Message(kClient, Login(0, 13, "guest", "guess"));
  // This is the seventh failure counted for the address. Had the successful login reset the count,
  // it would have been a free one without a wait.
  EXPECT_EQ(Only(), LoginReply(1, 13, kResultWrongLogin));
  EXPECT_EQ(LinesWith(out_, "refused for 2000 ms"), 1u) << out_.AllLog();
}

TEST_F(DvrCoreTest, AGuesserGetsAFewDozenChecksInTenMinutes) {
  Start();
  Connect(kClient);
  // A guess every millisecond for ten minutes of virtual time.
  uint32_t replies = 0;
  // now_ moves in step with t, one millisecond per guess, so the waits run out in virtual time and
  // the test itself does not sleep.
  for (uint32_t t = 0; t < 600000; ++t, ++now_) {
    Message(kClient, Login(0, 1, "admin", "guess"));
    // Taking the replies on every round also keeps the list of sent messages from growing to
    // 600,000 entries.
    replies += static_cast<uint32_t>(out_.Take().size());
    if (t % 1000 == 0) core_->Tick(now_);
  }
  EXPECT_EQ(replies, 600000u) << "every guess is answered";
  // Logins refused during a wait leave no line of their own, so the number of these lines is the
  // number of passwords really checked.
  const size_t checked = LinesWith(out_, "login of user 'admin' from 127.0.0.1:50001: refused");
  // 5 free, waits of 1, 2, 4, 8, 16 and 32 s, then one a minute.
  EXPECT_GE(checked, 15u);
  // By that schedule guesses 1 to 5 are free and the sixth starts the 1 s wait. Further checks
  // fall about 1, 3, 7, 15, 31 and 63 s in, then at 123 s and each minute up to 543 s: 5 + 7 + 8 =
  // 20. The bounds leave a little room around that.
  EXPECT_LE(checked, 21u) << out_.AllLog();
}

// A user may type the password into the name field, so a name with a blank or control character,
// or an empty one, is logged by its length alone. "admin s3cr3t" is 5 + 1 + 6 = 12 bytes.
TEST_F(DvrCoreTest, ARefusedUserNameIsLoggedOnlyWhenItIsAPlausibleName) {
  Start();
  Connect(kClient);
  struct Case {
    const char* user;
    const char* logged;  // what the log line says of the user name
  };
  // All cases fail from one address at the same virtual time. From a seventh failure on, the wait
  // would refuse the login without logging it, so a longer table has to move now_ forward.
  const Case cases[] = {
      {"nobody", "login of user 'nobody' from"},
      {"admin s3cr3t", "login of user (12 bytes, not shown) from"},
      {"admin\t1234", "login of user (10 bytes, not shown) from"},
      {"\x01\x7f", "login of user (2 bytes, not shown) from"},
      {"", "login of user (0 bytes, not shown) from"},
  };
  for (const Case& c : cases) {
    // Each case must find exactly one line, so the lines of the case before are removed first.
    out_.log.clear();
    Message(kClient, Login(0, 1, c.user, "x"));
    EXPECT_EQ(Only(), LoginReply(1, 1, kResultWrongLogin));
    EXPECT_EQ(LinesWith(out_, c.logged), 1u) << out_.AllLog();
  }
  EXPECT_EQ(out_.AllLog().find("s3cr3t"), std::string::npos);
}

TEST_F(DvrCoreTest, ALookupNameWithABlankIsNotLogged) {
  config_.server = kServer;
  // The blank makes the whole value unfit for the log. Its length is 4 + 1 + 13 = 18 bytes, the
  // number in both expected lines.
  config_.lookup_name = "shop lookup-secret";  // "lookup-name = NAME PASSWORD"
  Start();
  ConnectionInfo server;
  server.address = kServer;
  // An outgoing connection to the address in config_.server is what makes the core register; no
  // client login is involved.
  server.incoming = false;
  core_->OnConnected(server, now_);
  core_->OnMessage(kServer, server.guid, V(BuildDvrRegistrationReply(0)), false, now_);
  EXPECT_TRUE(core_->registered());
  EXPECT_EQ(LinesWith(out_, "registering as (18 bytes, not shown)"), 1u) << out_.AllLog();
  EXPECT_EQ(LinesWith(out_, "registration as (18 bytes, not shown): accepted"), 1u);
  EXPECT_EQ(out_.AllLog().find("lookup-secret"), std::string::npos) << out_.AllLog();
}

TEST_F(DvrCoreTest, NothingBeforeLoginOrFromStrangers) {
  Start();
  Connect(kClient);
  Message(kClient, Open(kMain, 2, 0));
  EXPECT_EQ(dvr::ParseOpenRecordingReply(Only())->result_code, kResultNotLoggedIn);
  Message(kClient, V(dvr::BuildDayListRequest(3)));
  EXPECT_EQ(Only(), Expect(11).U8(0, 195).U8(1, 7).U8(2, 3).U32(3, kResultNotLoggedIn).bytes());
  Message(kClient, V(dvr::BuildRecordingListRequest({4, 0, 0, 0})));
  EXPECT_EQ(Only(), Expect(15).U8(0, 195).U8(1, 9).U8(2, 4).U32(3, kResultNotLoggedIn).bytes());
  // Unlike the requests above, a frame request before the login gets no error reply at all, just
  // silence.
  Message(kClient, FrameRequests({{0, 0}}));
  EXPECT_TRUE(out_.sent.empty());
  // Not connected, or out of band: no answer.
  Message(kClient2, Login(0, 1, "admin", "1234"));
  // The last flag marks the message as out of band. kClient is connected here, so the flag alone
  // is what keeps this login from being answered.
  core_->OnMessage(kClient, Guid(7), Login(0, 1, "admin", "1234"), true, now_);
  EXPECT_TRUE(out_.sent.empty());
}

TEST_F(DvrCoreTest, ChannelCountAndDayList) {
  config_.channel_count = 24;
  Start();
  LoggedIn();
  Message(kClient, V(dvr::BuildChannelCountRequest(9)));
  EXPECT_EQ(Only(), Expect(11).U8(0, 195).U8(1, 11).U8(2, 9).U32(3, 24).U32(7, 0).bytes());
  Message(kClient, V(dvr::BuildDayListRequest(10)));
  // Two recordings of 17 August count as one day. Days are sent as year * 10000 + month * 100 +
  // day in rising order, and the length is 11 + 2 * 4 = 19 bytes.
  EXPECT_EQ(Only(), Expect(19)
                        .U8(0, 195)
                        .U8(1, 7)
                        .U8(2, 10)
                        .U32(3, 0)
                        .U32(7, 2)
                        .U32(11, 20100817)
                        .U32(15, 20100818)
                        .bytes());
}

TEST_F(DvrCoreTest, RecordingListInBlocksOfAtMost75) {
  // 160 recordings of one day share a stream: blocks of 75, 75 and 10.
  const auto stream = MakeStream({100});
  for (int i = 0; i < 160; ++i) {
    char name[64];
    // Hour i / 16 and channel i % 16 together differ for every i, so no two names are equal. The
    // last one, i = 159, is 09:39 on channel 15.
    std::snprintf(name, sizeof name, "C:\\DVR-MPG4\\2012-03-04\\%02d\\%02d-%02d-00-C%02d-TNO.avi",
                  i % 16, i / 16, i % 60, i % 16);
    ASSERT_TRUE(catalog_.Add(MakeTestRecording(name, 25, 352, 288, stream)));
  }
  Start();
  LoggedIn();
  Message(kClient, V(dvr::BuildRecordingListRequest({12, 2012, 3, 4})));
  const auto sent = out_.Take();
  ASSERT_EQ(sent.size(), 3u);
  const uint16_t counts[] = {75, 75, 10};
  const auto selected = catalog_.Select({2012, 3, 4});
  for (uint16_t b = 0; b < 3; ++b) {
    const auto& bytes = sent[b].bytes;
    // A full block is 15 + 13 * 75 = 990 bytes and the last one 15 + 13 * 10 = 145. Every block
    // repeats the total of 160 and carries its own number and count.
    ASSERT_EQ(bytes.size(), 15u + 13u * counts[b]);
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 15), Expect(15)
                                                                           .U8(0, 195)
                                                                           .U8(1, 9)
                                                                           .U8(2, 12)
                                                                           .U32(3, 0)
                                                                           .U32(7, 160)
                                                                           .U16(11, b)
                                                                           .U16(13, counts[b])
                                                                           .bytes());
    for (uint16_t k = 0; k < counts[b]; ++k) {
      // The blocks continue one list in the order of Select(): entry 0 of block 1 is selected[75],
      // and entry 9 of block 2 is selected[159].
      const auto entry = BuildRecordingEntry(selected[75 * b + k]->Entry());
      ASSERT_EQ(std::memcmp(bytes.data() + 15 + 13 * k, entry.data(), 13), 0) << b << "/" << k;
    }
    EXPECT_EQ(dvr::ParseListBlock(bytes)->header.IsLast(), b == 2);
  }
  // The first entry of the day: 00:00:00 on channel 0, 4 s long.
  EXPECT_EQ(std::vector<uint8_t>(sent[0].bytes.begin() + 15, sent[0].bytes.begin() + 28),
            Expect(13).U8(0, 2).U16(3, 2012).U8(5, 3).U8(6, 4).U16(10, 0).bytes());

  // Day selectors with 0 for "any", and an empty list as one empty block.
  Message(kClient, V(dvr::BuildRecordingListRequest({13, 2010, 8, 0})));
  const auto august = out_.Take();
  ASSERT_EQ(august.size(), 1u);
  // Day 0 takes the whole of August 2010, which is the three recordings of the fixture; the 160
  // added above are from 2012.
  EXPECT_EQ(dvr::ParseListBlock(august[0].bytes)->header.total_entries, 3u);
  Message(kClient, V(dvr::BuildRecordingListRequest({14, 1999, 1, 1})));
  EXPECT_EQ(Only(), Expect(15).U8(0, 195).U8(1, 9).U8(2, 14).bytes());
}

TEST_F(DvrCoreTest, OpenReplyBytesAndResultCodes) {
  Start();
  LoggedIn();
  Message(kClient, Open(kMain, 17, 5));
  EXPECT_EQ(Only(), Expect(52)
                        .U8(0, 195)
                        .U8(1, 1)
                        .U8(2, 17)
                        .U8(3, 5)
                        .U32(4, 352)
                        .U32(8, 288)
                        .F64(12, 12.5)
                        .U32(24, 5)
                        .U32(48, 0)
                        .bytes());
  // One second later than kMain, so no such recording exists: result 3. The reply still repeats
  // slot and channel, so the client can tell which open failed.
  Message(kClient, Open("C:\\DVR-MPG4\\2010-08-17\\03\\15-13-13-C03-ALC.avi", 18, 6));
  EXPECT_EQ(Only(), Expect(52).U8(0, 195).U8(1, 1).U8(2, 18).U8(3, 6).U32(48, 3).bytes());
  // Channels run from 0 to 31, so 32 is refused with result 4 although the recording exists.
  Message(kClient, Open(kMain, 19, 32));
  EXPECT_EQ(Only(), Expect(52).U8(0, 195).U8(1, 1).U8(2, 19).U8(3, 32).U32(48, 4).bytes());
  EXPECT_EQ(core_->ChannelPosition(kClient, 5), 0);
  // -1 means that no recording is open on the channel; a failed open leaves it so.
  EXPECT_EQ(core_->ChannelPosition(kClient, 6), -1);
}

TEST_F(DvrCoreTest, WholeRecordingFrameByFrameThenTheEndMarker) {
  Start();
  LoggedIn();
  Message(kClient, Open(kMain, 1, 5));
  out_.Take();
  const Recording& r = Main();
  uint64_t current = 0;  // the library's current frame number: 0 after the open
  for (uint32_t i = 0; i < r.FrameCount(); ++i) {
    Message(kClient, FrameRequests({{5, current}}));
    const auto sent = out_.Take();
    // Rounds up to whole fragments of 1,140 data bytes: the units of 5000, 1140, 1141, 37 and 2281
    // bytes take 5, 1, 2, 1 and 3. The sizes sit right at and just past the limit to catch an
    // error of one.
    EXPECT_EQ(sent.size(), (r.FrameSize(i) + 1139) / 1140) << i;
    const auto frames = Assemble(sent);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].first.channel, 5);
    EXPECT_EQ(frames[0].first.frame_number, i + 1u);
    EXPECT_EQ(frames[0].first.frame_length, r.FrameSize(i));
    EXPECT_EQ(frames[0].first.frame_marker, 0);
    EXPECT_EQ(frames[0].data, UnitBytes(r, i)) << i;
    // Asks next with the number just received, as a client does: 0 brings frame 1, 1 brings frame
    // 2.
    current = frames[0].first.frame_number;
  }
  // The first fragment of the first frame, byte for byte (1,160 bytes: 20 + 1,140).
  Message(kClient, Open(kMain, 1, 5));
  out_.Take();
  Message(kClient, FrameRequests({{5, 0}}));
  const auto first = out_.Take();
  ASSERT_EQ(first.size(), 5u);
  Expect head(20);
  head.U8(0, 197).U16(1, 1160).U8(3, 5).U64(4, 1).U32(12, 5000).U16(16, 0).U16(18, 0);
  EXPECT_EQ(std::vector<uint8_t>(first[0].bytes.begin(), first[0].bytes.begin() + 20),
            head.bytes());
  // The last fragment carries the remainder: 5000 - 4560 = 440 bytes of data behind the 20-byte
  // header.
  EXPECT_EQ(first[4].bytes.size(), 20u + 5000 - 4 * 1140);
  for (uint32_t i = 1; i < r.FrameCount(); ++i) Message(kClient, FrameRequests({{5, i}}));
  out_.Take();
  // After the last frame: marker 0x8001 with frame length 0, again on every request.
  const auto marker =
      Expect(20).U8(0, 197).U16(1, 20).U8(3, 5).U64(4, 6).U32(12, 0).U16(16, 0x8001);
  for (int again = 0; again < 2; ++again) {
    // Naming the last frame, 5, gets the marker under number 6, one past the end. It is repeated
    // on a second request, so a client that lost it can ask again.
    Message(kClient, FrameRequests({{5, 5}}));
    EXPECT_EQ(Only(), marker.bytes());
  }
}

// A request names the last frame the client has: the answer is the frame after it, so a
// client may ask several frames ahead in one message, or ask again for one it did not get.
TEST_F(DvrCoreTest, ServesTheFrameAfterTheNumberAsked) {
  Start();
  LoggedIn();
  Message(kClient, Open(kMain, 1, 5));
  out_.Take();
  const Recording& r = Main();
  ASSERT_EQ(r.FrameCount(), 5u);
  struct Step {
    const char* name;
    // The steps share one channel and run in order, so a jump or a repeat also shows that the
    // answer follows the number asked and not where the step before ended.
    std::vector<uint64_t> asked;     // request fields, one message
    std::vector<uint64_t> answered;  // frame numbers sent; 6 is the end mark
  };
  const Step steps[] = {
      {"three ahead", {0, 1, 2}, {1, 2, 3}},
      {"one again", {1}, {2}},
      {"a jump", {3}, {4}},
      {"the last and past the end", {4, 5, 9, 0xFFFFFFFFFFull}, {5, 6, 6, 6}},
      {"back to the start", {0}, {1}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    std::vector<dvr::FrameRequestRecord> records;
    for (uint64_t n : step.asked) records.push_back({5, n});
    std::vector<uint8_t> bytes(10 * records.size());
    ASSERT_EQ(dvr::BuildFrameRequests(records, bytes), bytes.size());
    Message(kClient, bytes);
    const auto frames = Assemble(out_.Take());
    ASSERT_EQ(frames.size(), step.answered.size());
    for (size_t i = 0; i < frames.size(); ++i) {
      const uint64_t number = step.answered[i];
      EXPECT_EQ(frames[i].first.frame_number, number);
      if (number <= r.FrameCount()) {
        EXPECT_EQ(frames[i].data, UnitBytes(r, static_cast<uint32_t>(number - 1)));
      } else {
        EXPECT_EQ(frames[i].first.frame_marker, dvr::kMarkerEndOfRecording);
        EXPECT_EQ(frames[i].first.frame_length, 0u);
      }
    }
  }
  // After a seek the first request is answered from the new place whatever it names (the
  // client may not know of the seek yet); the next ones by their number again.
  Message(kClient, V(dvr::BuildSeekRequest({5, 2})));
  // The seek to position 2 makes the answer to the first record frame 3 although it names 0. The
  // second record names 3 and gets frame 4 by the usual rule, so a seek overrides a single record
  // and not the whole message.
  Message(kClient, FrameRequests({{5, 0}, {5, 3}}));
  const auto frames = Assemble(out_.Take());
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].first.frame_number, 3u);
  EXPECT_EQ(frames[1].first.frame_number, 4u);
}

TEST_F(DvrCoreTest, SeekMovesTheChannelsPosition) {
  Start();
  LoggedIn();
  Message(kClient, Open(kMain, 1, 2));
  out_.Take();
  Message(kClient, V(dvr::BuildSeekRequest({2, 3})));
  EXPECT_TRUE(out_.sent.empty());  // no reply
  // A position counts the frames before it: at 3 the next frame sent is number 4, which is unit
  // index 3.
  EXPECT_EQ(core_->ChannelPosition(kClient, 2), 3);
  Message(kClient, FrameRequests({{2, 0}}));  // the library keeps its old frame number
  auto frames = Assemble(out_.Take());
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].first.frame_number, 4u);
  EXPECT_EQ(frames[0].data, UnitBytes(Main(), 3));
  // Beyond the end: the next answer is the end marker; back to 0: the first frame.
  Message(kClient, V(dvr::BuildSeekRequest({2, 1000})));
  Message(kClient, FrameRequests({{2, 4}}));
  EXPECT_EQ(dvr::ParseFragmentHeader(Only())->frame_marker, dvr::kMarkerEndOfRecording);
  Message(kClient, V(dvr::BuildSeekRequest({2, 0})));
  // The stale number 6 would bring the end marker by the usual rule; the seek to 0 before it wins
  // and frame 1 is sent.
  Message(kClient, FrameRequests({{2, 6}}));
  frames = Assemble(out_.Take());
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].first.frame_number, 1u);
  // A seek on a channel that is not open changes nothing.
  Message(kClient, V(dvr::BuildSeekRequest({9, 2})));
  EXPECT_EQ(core_->ChannelPosition(kClient, 9), -1);
}

TEST_F(DvrCoreTest, ThirtyTwoChannelsKeepTheirOwnPositions) {
  Start();
  LoggedIn();
  // Odd channels play kSecond and even ones kMain, whose first frames have 800 and 5000 bytes. A
  // frame sent on the wrong channel would then show in its length.
  for (uint8_t c = 0; c < 32; ++c) Message(kClient, Open(c % 2 ? kSecond : kMain, c, c));
  ASSERT_EQ(out_.Take().size(), 32u);
  // One message of 32 records: one frame for every channel, in record order.
  std::vector<dvr::FrameRequestRecord> records;
  for (uint8_t c = 0; c < 32; ++c) records.push_back({c, 0});
  std::vector<uint8_t> all(320);
  ASSERT_EQ(dvr::BuildFrameRequests(records, all), 320u);
  Message(kClient, all);
  // Assemble() also fails on mixed fragments, so this proves that each channel's frame is sent
  // whole before the next one starts.
  auto frames = Assemble(out_.Take());
  ASSERT_EQ(frames.size(), 32u);
  for (uint8_t c = 0; c < 32; ++c) {
    EXPECT_EQ(frames[c].first.channel, c);
    EXPECT_EQ(frames[c].first.frame_number, 1u);
    EXPECT_EQ(frames[c].first.frame_length, c % 2 ? 800u : 5000u);
  }
  // Channel 7 moves on alone; channel 8 is unaffected.
  Message(kClient, FrameRequests({{7, 1}}));
  Message(kClient, FrameRequests({{7, 2}}));
  out_.Take();
  // One frame came from the shared message and two from the requests just made, so channel 7
  // stands at 3 while channel 8 stays at 1.
  EXPECT_EQ(core_->ChannelPosition(kClient, 7), 3);
  EXPECT_EQ(core_->ChannelPosition(kClient, 8), 1);
  // A second connection has channels of its own.
  LoggedIn(kClient2);
  EXPECT_EQ(core_->ChannelPosition(kClient2, 7), -1);
  // A frame request for a channel without an open recording is dropped without a reply, even on a
  // logged-in connection.
  Message(kClient2, FrameRequests({{7, 0}}));
  EXPECT_TRUE(out_.sent.empty());
}

TEST_F(DvrCoreTest, FaultDropEveryNthFragment) {
  DvrFaults faults;
  faults.drop_every_nth_fragment = 3;
  Start(faults);
  LoggedIn();
  Message(kClient, Open(kMain, 1, 0));
  out_.Take();
  // The count covers video fragments alone. Had the login and open replies counted, the first
  // fragment here would have been the third message and been lost.
  Message(kClient, FrameRequests({{0, 0}}));  // 5 fragments: the third is dropped
  auto sent = out_.Take();
  ASSERT_EQ(sent.size(), 4u);
  std::vector<uint16_t> numbers;
  for (const auto& m : sent) numbers.push_back(dvr::ParseFragmentHeader(m.bytes)->fragment_number);
  EXPECT_EQ(numbers, (std::vector<uint16_t>{0, 1, 3, 4}));
  // The count runs on across frames: frame 1 used up 1 to 5, and frame 2, with its 1140 bytes, is
  // a single fragment, the sixth.
  Message(kClient, FrameRequests({{0, 1}}));  // fragment 6 overall is dropped: frame 2 is gone
  EXPECT_TRUE(out_.Take().empty());
}

TEST_F(DvrCoreTest, FaultFragmentsOutOfOrder) {
  DvrFaults faults;
  faults.reorder_fragments = true;
  Start(faults);
  LoggedIn();
  Message(kClient, Open(kMain, 1, 0));
  out_.Take();
  Message(kClient, FrameRequests({{0, 0}}));
  const auto sent = out_.Take();
  std::vector<uint16_t> numbers;
  for (const auto& m : sent) numbers.push_back(dvr::ParseFragmentHeader(m.bytes)->fragment_number);
  // The order is reversed within the frame, and the fragments keep their true numbers, so a
  // receiver can still join them.
  EXPECT_EQ(numbers, (std::vector<uint16_t>{4, 3, 2, 1, 0}));
  const auto frames = Assemble(sent);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].data, UnitBytes(Main(), 0));  // the content is whole
}

TEST_F(DvrCoreTest, FaultWrongLength) {
  DvrFaults faults;
  faults.wrong_length = true;
  Start(faults);
  Connect(kClient);
  // Logs in by hand, as LoggedIn() would fail on the reply that is one byte too long.
  Message(kClient, Login(0, 1, "admin", "1234"));
  auto reply = Only();
  ASSERT_EQ(reply.size(), 40u);  // one byte too many
  reply.pop_back();
  EXPECT_EQ(reply, LoginReply(1, 1, 0));
  Message(kClient, Open(kMain, 2, 0));
  EXPECT_EQ(Only().size(), 53u);
  Message(kClient, FrameRequests({{0, 0}}));
  const auto sent = out_.Take();
  ASSERT_EQ(sent.size(), 5u);
  for (const auto& m : sent) {
    ASSERT_GE(m.bytes.size(), 20u);
    // In fragments the fault shows in the length field, two bytes at offset 1 with the low byte
    // first: it claims one byte more than the message holds. The parser compares the two and
    // rejects the fragment.
    EXPECT_EQ(m.bytes[1] | (m.bytes[2] << 8), m.bytes.size() + 1);
    EXPECT_FALSE(dvr::ParseFragmentHeader(m.bytes));
  }
}

TEST_F(DvrCoreTest, FaultBadFragmentsComeBeforeEveryNthFrameAndNoneCompletesAFrame) {
  DvrFaults faults;
  faults.bad_fragments_every = 2;
  Start(faults);
  LoggedIn();
  Message(kClient, Open(kMain, 1, 0));
  out_.Take();
  Message(kClient, FrameRequests({{0, 0}}));
  const auto fragmentsOf = [&](uint32_t index) {
    const size_t piece = kMaxFragmentBytes - dvr::kFragmentHeaderBytes;
    // A whole-number division that rounds up, with 1160 - 20 = 1140 data bytes per fragment.
    return (Main().FrameSize(index) + piece - 1) / piece;
  };
  EXPECT_EQ(out_.Take().size(), fragmentsOf(0)) << "the first frame alone";
  Message(kClient, FrameRequests({{0, 1}}));
  const auto sent = out_.Take();
  ASSERT_GT(sent.size(), fragmentsOf(1));
  // The library's own assembler, asked for two frames, makes the real frame of them and
  // nothing else.
  std::vector<uint8_t> area(dvr::kAssemblyAreaBytes);
  dvr::FrameAssembler assembler(area, now_);
  assembler.OnFramesRequested(8, now_);
  int complete = 0, pieces = 0;
  bool oversized = false;
  for (const auto& m : sent) {
    // The length field in a fragment header has two bytes, so no header can state a size above
    // 65535. At least one of the bad fragments must be that large.
    oversized |= m.bytes.size() > 65535;
    const auto result = assembler.Feed(m.bytes, now_);
    if (result.outcome == dvr::FragmentOutcome::kPending) ++pieces;
    if (result.outcome != dvr::FragmentOutcome::kComplete) continue;
    ++complete;
    EXPECT_EQ(result.frame_number, 2u);
    // The assembler returns the header and the data as one record, so the header is skipped before
    // comparing.
    EXPECT_EQ(std::vector<uint8_t>(result.record.begin() + dvr::kFragmentHeaderBytes,
                                   result.record.end()),
              UnitBytes(Main(), 1));
  }
  EXPECT_EQ(complete, 1);
  // Frame 2 has 1140 bytes and fits in one fragment, so the expected count is 0: none of the bad
  // fragments may be taken as the start of a frame.
  EXPECT_EQ(static_cast<size_t>(pieces), fragmentsOf(1) - 1)
      << "only the real frame's fragments before its last wait for more";
  EXPECT_TRUE(oversized);
  Message(kClient, FrameRequests({{0, 2}}));
  EXPECT_EQ(out_.Take().size(), fragmentsOf(2)) << "the third frame alone again";
}

TEST_F(DvrCoreTest, FaultBadRepliesComeBeforeTheRealReply) {
  DvrFaults faults;
  faults.bad_replies = true;
  Start(faults);
  Connect(kClient);
  Message(kClient, Login(0, 1, "admin", "1234"));
  const auto sent = out_.Take();
  // Two bad replies, one far too short and one far too long, and then the real one unchanged. A
  // client has to pass over both and still accept the third.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].bytes.size(), 2u);
  EXPECT_EQ(sent[1].bytes.size(), 70000u);
  EXPECT_EQ(sent[2].bytes, LoginReply(1, 1, 0));
}

TEST_F(DvrCoreTest, FaultDelayHoldsEveryAnswer) {
  DvrFaults faults;
  faults.delay_ms = 250;
  Start(faults);
  Connect(kClient);
  Message(kClient, Login(0, 1, "admin", "1234"));
  now_ += 10;
  Message(kClient, Open(kMain, 2, 0));
  // The login was answered at 5000 and is due at 5250; the open came at 5010 and is due at 5260.
  // Testing the millisecond before each shows that an answer waits for its own time and does not
  // leave with an earlier one.
  core_->Tick(5249);
  EXPECT_TRUE(out_.sent.empty());
  core_->Tick(5250);
  EXPECT_EQ(Only(), LoginReply(1, 1, 0));
  core_->Tick(5259);
  EXPECT_TRUE(out_.sent.empty());
  core_->Tick(5260);
  EXPECT_EQ(dvr::ParseOpenRecordingReply(Only())->total_frames, 5u);
  // Held answers to a connection that ends are dropped.
  Message(kClient, V(dvr::BuildChannelCountRequest(3)));
  core_->OnDisconnected(kClient, now_);
  // The request was made at 5010 and its answer would be due at 5260, so by 6010 it would have
  // been sent if the disconnect had not removed it.
  core_->Tick(now_ + 1000);
  EXPECT_TRUE(out_.sent.empty());
}

TEST_F(DvrCoreTest, FaultStopAnswering) {
  DvrFaults faults;
  faults.stop_answering_after = 2;
  Start(faults);
  Connect(kClient);
  Message(kClient, Login(0, 1, "admin", "1234"));
  Message(kClient, V(dvr::BuildChannelCountRequest(2)));
  // The login reply counts as the first of the two answers and the channel count as the second;
  // after them even a valid login gets nothing.
  EXPECT_EQ(out_.Take().size(), 2u);
  Message(kClient, V(dvr::BuildChannelCountRequest(3)));
  Message(kClient, Login(0, 1, "admin", "1234"));
  EXPECT_TRUE(out_.sent.empty());
  // Silent from the start with 0.
  faults.stop_answering_after = 0;
  // Builds a fresh core, so the count starts again. A limit of 0 means no answer at all and not
  // that the fault is off.
  Start(faults);
  Connect(kClient);
  Message(kClient, Login(0, 1, "admin", "1234"));
  EXPECT_TRUE(out_.sent.empty());
}

TEST_F(DvrCoreTest, FaultCloseAfterFrames) {
  DvrFaults faults;
  faults.close_after_frames = 2;
  Start(faults);
  LoggedIn();
  Message(kClient, Open(kMain, 1, 0));
  Message(kClient, Open(kSecond, 2, 1));
  out_.Take();
  Message(kClient, FrameRequests({{0, 0}}));
  EXPECT_EQ(Assemble(out_.Take()).size(), 1u);
  EXPECT_TRUE(out_.closed.empty());
  // The second frame is sent whole, then the connection is closed; the third record waits.
  Message(kClient, FrameRequests({{1, 0}, {0, 1}}));
  const auto frames = Assemble(out_.Take());
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].first.channel, 1);
  ASSERT_EQ(out_.closed.size(), 1u);
  EXPECT_EQ(out_.closed[0], kClient);
  // The core has not been told of a disconnect yet, but after asking for the close it already
  // ignores the client.
  Message(kClient, V(dvr::BuildChannelCountRequest(3)));
  EXPECT_TRUE(out_.sent.empty());
}

TEST_F(DvrCoreTest, RegistersAtTheServerAndAnswersHolePunching) {
  config_.server = kServer;
  config_.lookup_name = "shop";
  config_.lookup_password = "lookup-secret";
  Start();
  ConnectionInfo server;
  server.address = kServer;
  server.guid = Guid(0x500);
  // The address as the server sees it. Its port, 40123, is what the port query below must be
  // answered with, and not the local port.
  server.own_address_seen = Addr(203, 0, 113, 9, 40123);
  server.incoming = false;
  core_->OnConnected(server, now_);
  // Name and password are fields of 32 bytes at offsets 2 and 34, which gives 66 bytes. Sending
  // this does not yet make the core registered; the server's reply with result 0 does.
  EXPECT_EQ(Only(kServer), Expect(66).U8(0, 161).Text(2, "shop").Text(34, "lookup-secret").bytes());
  EXPECT_FALSE(core_->registered());
  core_->OnMessage(kServer, server.guid, V(BuildDvrRegistrationReply(0)), false, now_);
  EXPECT_TRUE(core_->registered());
  EXPECT_EQ(out_.AllLog().find("lookup-secret"), std::string::npos) << out_.AllLog();

  // The server's port query is answered with our port as the server saw it.
  core_->OnMessage(kServer, server.guid, V(dvr::BuildPortQuery(77)), false, now_);
  EXPECT_EQ(Only(kServer), Expect(7).U8(0, 65).U32(1, 77).U16(5, 40123).bytes());
  // A schedule makes the punch client probe the requester's addresses from its start time.
  dvr::PunchSchedule schedule;
  schedule.start_time_ms = now_ + 100;
  schedule.attempt_number = 9;
  schedule.public_address = Addr(198, 51, 100, 7, 50001);
  schedule.private_addresses[0] = Addr(192, 168, 2, 9, 50001);
  schedule.target = Guid(0x900);
  schedule.has_initiator_flag = true;
  std::array<uint8_t, 93> bytes{};
  // The array is the largest buffer needed here; the returned length says how much of it the
  // schedule fills, and just that part is passed on.
  const size_t length = dvr::BuildPunchSchedule(schedule, bytes);
  core_->OnMessage(kServer, server.guid, std::span<const uint8_t>(bytes.data(), length), false,
                   now_);
  EXPECT_TRUE(out_.sent.empty());
  core_->Tick(now_ + 100);
  EXPECT_TRUE(out_.offline.empty());
  // The start time is 5100, and the tick at exactly that time sends nothing; the first probe
  // leaves one millisecond later and goes to the private address.
  core_->Tick(now_ + 101);
  ASSERT_EQ(out_.offline.size(), 1u);
  EXPECT_EQ(out_.offline[0].to, Addr(192, 168, 2, 9, 50001));
  EXPECT_EQ(out_.offline[0].inner_code, 13);
  // Byte 0 is the kind, 0 for a probe that asks, followed by attempt number 9 in four bytes with
  // the low byte first.
  EXPECT_EQ(out_.offline[0].data, (std::vector<uint8_t>{0, 9, 0, 0, 0}));
  // The requester's answer (kind 1) ends the attempt with success and a PunchDone.
  const auto answer = dvr::BuildPunchProbe({1, 9, 40123});
  // The answer arrives out of band, as there is no connection to the requester yet. It carries the
  // schedule's target GUID and attempt number 9, and comes from the public address although the
  // first probe went to the private one.
  core_->OnMessage(
      schedule.public_address, schedule.target,
      std::vector<uint8_t>(answer->bytes.begin(), answer->bytes.begin() + answer->length), true,
      now_ + 120);
  // 0 means that the punch client has nothing more to do, so the attempt is over and no further
  // probes are due.
  EXPECT_EQ(core_->punch_client().nextActionTime(), 0u);
  const auto sent = out_.Take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].to, kServer);
  EXPECT_EQ(sent[0].bytes, (std::vector<uint8_t>{66}));
  EXPECT_NE(out_.AllLog().find("succeeded"), std::string::npos);
  // A schedule from anyone but the server is not taken.
  Connect(kClient);
  // These are the same bytes that started an attempt when the server sent them, so the sender
  // alone makes the difference.
  core_->OnMessage(kClient, Guid(7), std::span<const uint8_t>(bytes.data(), length), false, now_);
  EXPECT_EQ(core_->punch_client().nextActionTime(), 0u);
  core_->OnDisconnected(kServer, now_);
  // A registration lasts as long as the connection to the server.
  EXPECT_FALSE(core_->registered());
}

}  // namespace
}  // namespace strova::peers
