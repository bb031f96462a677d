// strova-view's command line and configuration file: what each is taken as, and the words
// of every refusal.
#include "view_options.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace strova::view {
namespace {

using Args = std::vector<std::string>;

// Puts a valid DVR address and user in front, so that a refusal comes from the extra arguments and
// not from a missing connection setting. Cases that give --dvr again rely on the later one being
// read too.
Args With(Args extra) {
  Args a = {"--dvr", "127.0.0.1:8600", "--user", "admin"};
  a.insert(a.end(), extra.begin(), extra.end());
  return a;
}

// The words are only a part of the message, so its remaining text may change without breaking the
// test.
struct Refusal {
  Args args;
  std::string words;  // a part of the message
};

// Each case holds one mistake. The first three do without With because they are about the command,
// address or user being absent. Many others end in the valid command days, so that a missing
// command cannot be what gets refused.
TEST(ViewCommandLine, RefusesWithAMessageThatSaysWhy) {
  // The two server cases with ports differ only in the port, 5000 against 5001, and are refused
  // for that, while three addresses are refused for their number. In the --seconds case the -1 is
  // taken as the option's value, although it starts with a dash.
  const std::vector<Refusal> cases = {
      {{}, "no command"},
      {{"--user", "admin", "days"}, "--lookup NAME or --dvr HOST[:PORT]"},
      {{"--dvr", "10.0.0.1", "days"}, "no DVR user"},
      {With({"play"}), "play needs at least one recording"},
      {With({"play", "3"}), "no day"},
      {With({"play", "x,2010-08-17"}), "the channel is not a number"},
      {With({"play", "3,2010-13-01"}), "the day is not a date"},
      {With({"play", "3,2010-08-17,25:00:00"}), "the time is not HH:MM:SS"},
      {With({"play", "C:\\DVR-MPG4\\2010-08-17\\03\\15-13-12-C04-ALC.avi"}),
       "is not a recording name"},
      {With({"play", "C:\\DVR-MPG4\\2010-08-17\\03\\15-13-12-C03-XYZ.avi"}),
       "is not a recording name"},
      {With({"recordings"}), "recordings needs a value"},
      {With({"recordings", "17.08.2010"}), "is not a day YYYY-MM-DD"},
      {With({"--dvr", "host:0", "days"}), "--dvr: 'host:0' is not HOST[:PORT]"},
      {With({"--server", "example.org", "days"}), "dotted-quad"},
      {With({"--server", "1.2.3.4", "--server", "1.2.3.5", "--server", "1.2.3.6", "days"}),
       "at most two server addresses"},
      {With({"--server", "1.2.3.4:5000", "--server", "1.2.3.5:5001", "days"}), "same port"},
      {With({"--password", "secret", "days"}), "not taken on the command line"},
      {With({"--lookup-password", "x", "days"}), "lookup-password = ... in the --config file"},
      {With({"--display-mode", "4", "days"}), "is not 0, 1, 2 or 3"},
      {With({"--local-port", "70000", "days"}), "not a port"},
      {With({"--tile", "8x8", "days"}), "sides from 16 to 4096"},
      {With({"--tile", "352", "days"}), "WIDTHxHEIGHT"},
      {With({"--mosaic-every", "0", "days"}), "from 0.1"},
      {With({"--seconds", "-1", "days"}), "not a number of seconds"},
      {With({"--stall-seconds", "0.1", "days"}), "from 0.5"},
      {With({"--frobnicate", "days"}), "unknown option --frobnicate"},
      {With({"list"}), "unknown command 'list'"},
      {With({"--config", "/nonexistent/strova-view.conf", "days"}), "cannot read"},
  };
  for (const Refusal& c : cases) {
    const ParseResult r = ParseCommandLine(c.args);
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    // An accepted command line fails here too, since an empty error contains none of the words.
    EXPECT_NE(r.error.find(c.words), std::string::npos)
        << "args: " << joined << "\nmessage: " << r.error;
  }
}

TEST(ViewCommandLine, CommandsInOrderAndPlayItems) {
  // recordings takes just the one word after it, so play is read as the next command, and play
  // then takes the three words that follow as its items.
  const ParseResult r = ParseCommandLine(With(
      {"--tile", "176x144", "--headless", "--stills", "/tmp/x", "channels", "days", "recordings",
       "2010-08-17", "play", "C:\\DVR-MPG4\\2010-08-17\\03\\15-13-12-C03-ALC.avi", "1,2010-08-17",
       "2,2010-08-18,09:00:05"}));
  // The options mean something only when there is no error, so the test stops here otherwise.
  ASSERT_EQ(r.error, "");
  const ViewOptions& o = r.options;
  EXPECT_EQ(o.dvrHost, "127.0.0.1");
  EXPECT_EQ(o.dvrPort, 8600);
  EXPECT_EQ(o.tileWidth, 176);
  EXPECT_EQ(o.tileHeight, 144);
  EXPECT_TRUE(o.headless);
  EXPECT_EQ(o.stillsDir, "/tmp/x");
  // This has to be an ASSERT, as the lines below index the commands and would read past the end of
  // a shorter list.
  ASSERT_EQ(o.commands.size(), 4u);
  EXPECT_EQ(o.commands[0].kind, CommandKind::kChannels);
  EXPECT_EQ(o.commands[1].kind, CommandKind::kDays);
  EXPECT_EQ(o.commands[2].kind, CommandKind::kRecordings);
  EXPECT_EQ(o.commands[2].day, (Day{2010, 8, 17}));
  ASSERT_EQ(o.commands[3].items.size(), 3u);
  const auto& items = o.commands[3].items;
  // An item given as a file name is held parsed in byName. Its disk letter C becomes index 2 and
  // its type ALC index 9.
  ASSERT_TRUE(items[0].byName.has_value());
  EXPECT_EQ(items[0].byName->channel, 3);
  EXPECT_EQ(items[0].byName->diskIndex, 2);
  EXPECT_EQ(items[0].byName->typeIndex, 9);
  EXPECT_EQ(items[1].channel, 1);
  // Without a time, at stays empty, which is kept apart from a time of 00:00:00.
  EXPECT_FALSE(items[1].at.has_value());
  EXPECT_EQ(items[2].day, (Day{2010, 8, 18}));
  ASSERT_TRUE(items[2].at.has_value());
  EXPECT_EQ(items[2].at->Seconds(), 9 * 3600 + 5);
  EXPECT_FALSE(o.password.has_value()) << "no password unless the file gives one";
}

// Choosing one way must also clear the other, not just set its own field; hence the checks for an
// empty host and an empty lookup name.
TEST(ViewCommandLine, TheLaterWayToReachTheDvrWins) {
  auto r = ParseCommandLine({"--dvr", "10.1.1.1", "--lookup", "shop", "--user", "u", "days"});
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.options.lookupName, "shop");
  EXPECT_EQ(r.options.dvrHost, "");
  r = ParseCommandLine({"--lookup", "shop", "--dvr", "10.1.1.1:9000", "--user", "u", "days"});
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.options.lookupName, "");
  EXPECT_EQ(r.options.dvrPort, 9000);
  // One port serves both servers. The second address names none and is accepted, leaving the 6000
  // of the first in force.
  r = ParseCommandLine({"--lookup", "shop", "--server", "10.0.0.5:6000", "--server", "10.0.0.6",
                        "--user", "u", "days"});
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.options.serverAddresses, (std::vector<std::string>{"10.0.0.5", "10.0.0.6"}));
  EXPECT_EQ(r.options.serverPort, 6000);
}

TEST(ViewConfigFile, SecretsAndSettingsFromTheFileAndErrorsByLine) {
  ViewOptions o;
  std::string error;
  // The text also covers the lenient side of the format: a comment, a blank line and extra spaces
  // around a value are skipped, while the space inside "two words" stays. The hex digits may be in
  // upper or lower case.
  ASSERT_TRUE(
      ApplyConfigText("# demo\n\nuser = admin\npassword =  two words \n"
                      "lookup-name = demo-dvr\nlookup-password = lookup\n"
                      "server-address = 127.0.0.2:6000\nserver-address = 127.0.0.3\n"
                      "server-password = 00112233445566778899AABBCCDDEEFF\n"
                      "peer-password = 00112233445566778899aabbccddeeff\n"
                      "ssdp-destination = 127.0.0.1:1900\n",
                      "view.conf", &o, &error))
      << error;
  EXPECT_EQ(o.user, "admin");
  EXPECT_EQ(o.password, "two words");
  EXPECT_EQ(o.lookupName, "demo-dvr");
  EXPECT_EQ(o.lookupPassword, "lookup");
  EXPECT_EQ(o.serverAddresses.size(), 2u);
  EXPECT_EQ(o.serverPort, 6000);
  // The length is 32, one for each hex digit given, not the 16 bytes they would pack into.
  EXPECT_EQ(o.serverPassword.size(), 32u);
  EXPECT_EQ(o.peerPassword.size(), 32u);
  EXPECT_EQ(o.ssdpDestinations, (std::vector<std::string>{"127.0.0.1:1900"}));

  const std::vector<std::pair<std::string, std::string>> bad = {
      {"user admin\n", "view.conf:1: expected key = value"},
      {"# ok\ncolour = red\n", "view.conf:2: unknown key 'colour'"},
      // The '=' inside a secret: nothing of such a line is repeated.
      {"password 0011pw==\n", "view.conf:1: unknown key (not shown"},
      {"user admin 0011=x\n", "view.conf:1: unknown key (not shown"},
      {"Password = 0011\n", "view.conf:1: unknown key (not shown"},
      {"server-password = 0011\n", "view.conf:1: server-password is not 32 hex digits"},
      {"peer-password = 00112233445566778899aabbccddeefg\n", "peer-password is not 32 hex"},
      {"server-port = 0\n", "not a number from 1 to 65535"},
      {"dvr = :8600\n", "is not HOST[:PORT]"},
      {"ssdp-destination = 127.0.0.1\n", "is not A.B.C.D:PORT"},
      {"ssdp-destination = router:1900\n", "is not A.B.C.D:PORT"},
      {"ssdp-destination = 1.1.1.1:1\nssdp-destination = 1.1.1.2:1\n"
       "ssdp-destination = 1.1.1.3:1\n",
       "view.conf:3: at most two ssdp destinations"},
  };
  for (const auto& [text, words] : bad) {
    // Fresh options for each case, so that destinations or settings from an earlier text cannot
    // add to the limits of this one.
    ViewOptions other;
    std::string why;
    EXPECT_FALSE(ApplyConfigText(text, "view.conf", &other, &why)) << text;
    EXPECT_NE(why.find(words), std::string::npos) << why;
    // 0011 and eefg are pieces of the password values above, so finding either in a message means
    // that a value leaked into it. A new case with a password should contain one of them, or these
    // checks will not notice it.
    EXPECT_EQ(why.find("0011"), std::string::npos) << "a password value is never repeated";
    EXPECT_EQ(why.find("eefg"), std::string::npos) << "a password value is never repeated";
  }
}

TEST(ViewConfigFile, AFileOthersMayReadIsWarnedAbout) {
  namespace fs = std::filesystem;
  // The process id keeps test processes that run at the same time from sharing a file, and the
  // word mode keeps this name apart from that of the next test.
  const fs::path file =
      fs::temp_directory_path() / ("strova-view-mode-" + std::to_string(getpid()) + ".conf");
  // The unnamed stream closes at the end of this statement, so the text is on disk before the file
  // is parsed.
  std::ofstream(file) << "user = admin\npassword = secret\n";
  // The owner can read the file in all three cases, so it always parses and only the warning
  // differs. The modes are 0600, 0440 and 0604: read access for either the group or the others is
  // enough for a warning.
  for (const auto& [perms, warned] :
       {std::pair{fs::perms::owner_read | fs::perms::owner_write, false},
        std::pair{fs::perms::owner_read | fs::perms::group_read, true},
        std::pair{fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read, true}}) {
    fs::permissions(file, perms);
    const auto r = ParseCommandLine({"--config", file.string(), "--dvr", "127.0.0.1", "days"});
    ASSERT_EQ(r.error, "");
    // Checking the count with ASSERT makes the access to the first warning below valid.
    ASSERT_EQ(r.warnings.size(), warned ? 1u : 0u);
    if (warned) {
      EXPECT_NE(r.warnings[0].find("other users may read it"), std::string::npos) << r.warnings[0];
      // The warning is about the file that holds the password and must not show the password
      // itself.
      EXPECT_EQ(r.warnings[0].find("secret"), std::string::npos);
    }
  }
  fs::remove(file);
}

TEST(ViewConfigFile, OptionsAfterTheFileOverrideIt) {
  const std::filesystem::path file = std::filesystem::temp_directory_path() /
                                     ("strova-view-" + std::to_string(getpid()) + ".conf");
  std::ofstream(file) << "user = fromfile\npassword = secret\ndvr = 127.0.0.1:9100\n";
  // Options apply in the order they stand, with the file taking effect at the place of --config.
  // It therefore replaces the user given before it, and in the second call it is replaced by the
  // one given after. The DVR address comes from the file alone.
  auto r = ParseCommandLine({"--user", "early", "--config", file.string(), "days"});
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.options.user, "fromfile");
  EXPECT_EQ(r.options.dvrPort, 9100);
  EXPECT_EQ(r.options.password, "secret");
  r = ParseCommandLine({"--config", file.string(), "--user", "late", "days"});
  EXPECT_EQ(r.options.user, "late");
  std::filesystem::remove(file);
}

}  // namespace
}  // namespace strova::view
