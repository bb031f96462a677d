/*
 * Runs SearchGateway on a simulated clock and checks what it sends, when it looks for answers and
 * which locations it tries. The search sends and reads through VirtualNetwork, and hands usable
 * locations to the callback from Trials, which notes the time of success. Time moves only when the
 * search calls the sleeper, so expected times are exact and no test really waits. The callbacks
 * point into the network and trials objects, which must outlive the search.
 */
#include "upnp/gateway_search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "upnp/ssdp_answer.h"

namespace strova::upnp {
namespace {

std::string AnswerFor(const std::string& location) {
  return "HTTP/1.1 200 OK\r\nST: upnp:rootdevice\r\nLOCATION: " + location + "\r\n\r\n";
}

// A network on a virtual clock: answers become readable at their time, sleeping moves the
// clock, and a gateway may answer each search after a delay.
class VirtualNetwork : public SsdpChannel {
 public:
  struct Sent {
    uint32_t at;
    std::string message;
    std::string address;
    uint16_t port;
  };

  // Queues at most one answer for each send, so a text sent to two destinations brings two
  // answers. A negative delay turns these answers off.
  void Send(std::string_view message, const SsdpDestination& to) override {
    sent.push_back({now, std::string(message), to.address, to.port});
    const bool gatewaySearch = message.find("InternetGatewayDevice") != std::string_view::npos;
    if (answerEachSearchAfter >= 0 && (gatewaySearch || !onlyGatewaySearch)) {
      Arrive(now + static_cast<uint32_t>(answerEachSearchAfter), AnswerFor(gatewayLocation));
    }
  }

  // Does not wait: it gives the first queued answer whose time has come, in the order of the
  // Arrive calls rather than of their times, and false when none is due. Answers still in the
  // future stay queued.
  bool Receive(std::string* answer) override {
    for (auto it = queue.begin(); it != queue.end(); ++it) {
      if (it->first <= now) {
        *answer = it->second;
        queue.erase(it);
        ++received;
        return true;
      }
    }
    return false;
  }

  void Arrive(uint32_t at, std::string answer) { queue.emplace_back(at, std::move(answer)); }

  Sleeper Sleep() {
    return [this](uint32_t ms) { now += ms; };
  }

  uint32_t now = 0;
  int received = 0;
  std::vector<Sent> sent;
  std::vector<std::pair<uint32_t, std::string>> queue;
  int answerEachSearchAfter = -1;  // -1: no gateway answers searches
  bool onlyGatewaySearch = false;
  std::string gatewayLocation = "http://192.168.0.1:5000/rootDesc.xml";
};

// Address and port both differ, so a test can tell which destination was used.
const SsdpDestinations kDestinations{SsdpDestination{"127.0.0.1", 1900},
                                     SsdpDestination{"127.0.0.2", 1901}};

SearchTiming Literal() {
  SearchTiming timing;
  timing.finalPollMs = 0;  // the four attempts alone
  return timing;
}

struct Trials {
  // The callback records each location and accepts the one equal to good. It holds its own copy of
  // good but only pointers to this object, foundAt and now. foundAt is written on acceptance
  // alone.
  LocationTrial Accepting(const std::string& good, uint32_t* foundAt, const uint32_t* now) {
    return [this, good, foundAt, now](const std::string& location) {
      tried.push_back(location);
      if (location != good) return false;
      *foundAt = *now;
      return true;
    };
  }
  std::vector<std::string> tried;
};

TEST(GatewaySearch, SendsTheTwoTextsInTurnToBothDestinationsThenGivesUp) {
  VirtualNetwork network;
  Trials trials;
  uint32_t foundAt = 0;
  EXPECT_FALSE(SearchGateway(network, kDestinations, Literal(), network.Sleep(),
                             trials.Accepting("", &foundAt, &network.now)));
  ASSERT_EQ(network.sent.size(), 8u);
  for (size_t i = 0; i < network.sent.size(); ++i) {
    const auto& sent = network.sent[i];
    // Two sends make one attempt: i = 5 is attempt 2, second destination, root device text, sent
    // at 300 ms.
    const size_t attempt = i / 2;
    EXPECT_EQ(sent.message, attempt % 2 == 0 ? kSearchForRootDevice : kSearchForGatewayDevice);
    EXPECT_EQ(sent.address, kDestinations[i % 2].address);
    EXPECT_EQ(sent.port, kDestinations[i % 2].port);
    EXPECT_EQ(sent.at, 150 * attempt);
  }
  // The pause also follows the last attempt: 4 * 150 = 600.
  EXPECT_EQ(network.now, 600u);
  EXPECT_TRUE(trials.tried.empty());
}

struct TimingCase {
  uint32_t answerAt;
  uint32_t finalPollMs;
  bool found;
  uint32_t foundAt;
};

// The attempts look at 0, 150, 300 and 450 ms, so an answer at 440 is read at 450 and one at 451
// is missed. The final poll replaces the fourth pause: with 150 it looks until 600, with 1500
// until 1950, and an answer at 1234 is read at 450 + 16 * 50 = 1250.
TEST(GatewaySearch, AGatewayMustAnswerWithinAbout450MsOrWithinTheFinalPoll) {
  // Without a final poll the fourth attempt's pause is a plain one; with one, the answers
  // are looked for every 50 ms of it, from the last attempt on.
  const TimingCase cases[] = {
      {0, 0, true, 0},          {1, 0, true, 150},        {149, 0, true, 150},
      {440, 0, true, 450},      {450, 0, true, 450},      {451, 0, false, 0},
      {451, 150, true, 500},    {600, 150, true, 600},    {601, 150, false, 0},
      {1234, 1500, true, 1250}, {1950, 1500, true, 1950}, {1951, 1500, false, 0},
  };
  for (const TimingCase& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "answer at " << c.answerAt << " ms, final poll " << c.finalPollMs);
    VirtualNetwork network;
    network.Arrive(c.answerAt, AnswerFor(network.gatewayLocation));
    Trials trials;
    uint32_t foundAt = 0;
    SearchTiming timing;
    timing.finalPollMs = c.finalPollMs;
    EXPECT_EQ(SearchGateway(network, kDestinations, timing, network.Sleep(),
                            trials.Accepting(network.gatewayLocation, &foundAt, &network.now)),
              c.found);
    if (c.found) {
      EXPECT_EQ(foundAt, c.foundAt);
    }
  }
}

TEST(GatewaySearch, WithNoGatewayTheDefaultSearchTakesTheFourAttempts600Ms) {
  VirtualNetwork network;
  Trials trials;
  uint32_t foundAt = 0;
  EXPECT_FALSE(SearchGateway(network, kDestinations, SearchTiming{}, network.Sleep(),
                             trials.Accepting("", &foundAt, &network.now)));
  EXPECT_EQ(network.sent.size(), 8u);
  EXPECT_EQ(network.now, 600u);
}

TEST(GatewaySearch, AStopEndsTheSearchBeforeItsNextSendOrLook) {
  for (const uint32_t stopAt : {0u, 150u, 500u}) {
    SCOPED_TRACE(stopAt);
    VirtualNetwork network;
    network.Arrive(560, AnswerFor(network.gatewayLocation));  // too late: stopped by then
    Trials trials;
    uint32_t foundAt = 0;
    EXPECT_FALSE(SearchGateway(network, kDestinations, SearchTiming{}, network.Sleep(),
                               trials.Accepting(network.gatewayLocation, &foundAt, &network.now),
                               [&] { return network.now >= stopAt; }));
    EXPECT_LE(network.now, stopAt + 150) << "no pause after the stop";
    // With stopAt 150 only the first attempt's sends at 0 pass. For 0 the bound is raised to 1, as
    // no unsigned time lies below 0.
    for (const auto& sent : network.sent) EXPECT_LT(sent.at, std::max(stopAt, 1u));
    EXPECT_TRUE(trials.tried.empty());
  }
}

// Attempts 0 and 2 carry the root device text and stay unanswered. Attempt 1 goes out at 150 and
// is answered at 150 + 320 = 470, past the look at 450, so only the final poll finds it, at 500.
TEST(GatewaySearch, AGatewayThatIgnoresTheRootDeviceSearchIsFound) {
  for (const uint32_t finalPoll : {0u, 150u}) {
    SCOPED_TRACE(finalPoll);
    VirtualNetwork network;
    network.onlyGatewaySearch = true;
    network.answerEachSearchAfter = 320;  // the answer to attempt 1 comes after the last look
    Trials trials;
    uint32_t foundAt = 0;
    SearchTiming timing;
    timing.finalPollMs = finalPoll;
    const bool found =
        SearchGateway(network, kDestinations, timing, network.Sleep(),
                      trials.Accepting(network.gatewayLocation, &foundAt, &network.now));
    EXPECT_EQ(found, finalPoll > 0);
    if (found) {
      EXPECT_EQ(foundAt, 500u);
    }
  }
}

TEST(GatewaySearch, EveryQueuedAnswerIsReadInOneAttempt) {
  VirtualNetwork network;
  network.Arrive(0, "HTTP/1.1 404 Not Found\r\nLOCATION: http://10.0.0.9/x\r\n\r\n");
  network.Arrive(0, AnswerFor("HTTP://10.0.0.8/x"));
  network.Arrive(0, AnswerFor("http://10.0.0.7/x"));
  Trials trials;
  // Starts at 99 so that the 0 expected below proves the callback wrote it.
  uint32_t foundAt = 99;
  EXPECT_TRUE(SearchGateway(network, kDestinations, Literal(), network.Sleep(),
                            trials.Accepting("http://10.0.0.7/x", &foundAt, &network.now)));
  // The 404 answer and the one with the upper-case scheme are rejected before the trial, so only
  // the third location is tried.
  EXPECT_EQ(trials.tried, std::vector<std::string>{"http://10.0.0.7/x"});
  EXPECT_EQ(foundAt, 0u);
  EXPECT_EQ(network.sent.size(), 2u);
}

TEST(GatewaySearch, AnswersWithoutAUsableLocationGoOnAtOnce) {
  VirtualNetwork network;
  network.Arrive(0, "HTTP/1.1 500 Oops\r\n\r\n");
  Trials trials;
  uint32_t foundAt = 0;
  EXPECT_FALSE(SearchGateway(network, kDestinations, Literal(), network.Sleep(),
                             trials.Accepting("", &foundAt, &network.now)));
  ASSERT_EQ(network.sent.size(), 8u);
  EXPECT_EQ(network.sent[2].at, 0u);  // no pause after the rejected answer
  // Only three of the four attempts pause: 3 * 150 = 450.
  EXPECT_EQ(network.now, 450u);
}

// Six locations arrive three times, 18 answers in all. Only the first four are tried, each once,
// so the good one, the sixth, is never reached, yet every answer is still read from the channel.
TEST(GatewaySearch, AFailedLocationIsNotFetchedAgainAndFetchesAreLimited) {
  VirtualNetwork network;
  for (uint32_t at : {0u, 150u, 300u}) {
    for (int i = 0; i < 6; ++i)
      network.Arrive(at, AnswerFor("http://10.0.0." + std::to_string(i) + "/x"));
  }
  Trials trials;
  uint32_t foundAt = 0;
  EXPECT_FALSE(SearchGateway(network, kDestinations, SearchTiming{}, network.Sleep(),
                             trials.Accepting("http://10.0.0.5/x", &foundAt, &network.now)));
  EXPECT_EQ(trials.tried, (std::vector<std::string>{"http://10.0.0.0/x", "http://10.0.0.1/x",
                                                    "http://10.0.0.2/x", "http://10.0.0.3/x"}));
  EXPECT_EQ(network.received, 18);
}

TEST(GatewaySearch, AFailedLocationLeavesRoomForTheNextOne) {
  VirtualNetwork network;
  network.Arrive(0, AnswerFor("http://10.0.0.1/bad"));
  network.Arrive(200, AnswerFor("http://10.0.0.2/good"));
  Trials trials;
  uint32_t foundAt = 0;
  EXPECT_TRUE(SearchGateway(network, kDestinations, Literal(), network.Sleep(),
                            trials.Accepting("http://10.0.0.2/good", &foundAt, &network.now)));
  EXPECT_EQ(trials.tried.size(), 2u);
  // The good answer, due at 200, waits for the look at 300.
  EXPECT_EQ(foundAt, 300u);
}

}  // namespace
}  // namespace strova::upnp
