/*
 * Builds a ViewOptions from the command line and from configuration files, and holds the usage
 * text. ParseCommandLine walks the arguments from left to right; a --config file is applied at the
 * point where it appears, into the same options, so later settings replace earlier single-valued
 * ones. Both sources share the small parsers and the SetServer and SetDvr helpers, and so the same
 * limits. The first error ends the parse and is returned as text, while warnings are collected
 * separately. Checks that need the whole picture, such as a missing user, run after the last
 * argument.
 */
#include "view_options.h"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace strova::view {

// Limits and defaults are written out by hand here. A change to a check below, such as the 32
// recordings or the lowest tile size, does not reach this text by itself.
const char* const kUsageText =
    "Usage: strova-view [options] COMMAND...\n"
    "Watches the recordings of a DVR: through a rendezvous server by the DVR's lookup name,\n"
    "or straight at its host and port.\n"
    "\n"
    "Commands (any number, in order; play comes last):\n"
    "  channels                 the DVR's number of channels\n"
    "  days                     the days that hold recordings\n"
    "  recordings YYYY-MM-DD    the recordings of a day\n"
    "  play ITEM...             play recordings in a grid, one tile each (at most 32); ITEM is\n"
    "                           a recording name "
    "(C:\\DVR-MPG4\\2010-08-17\\03\\15-13-12-C03-ALC.avi)\n"
    "                           or CH,YYYY-MM-DD[,HH:MM:SS]: the recording of DVR channel CH on\n"
    "                           that day (the first one, or the one running at that time)\n"
    "\n"
    "Reaching the DVR:\n"
    "  --lookup NAME            find it by lookup name through the rendezvous server\n"
    "  --dvr HOST[:PORT]        connect straight to it (port default 8600)\n"
    "  --server ADDRESS[:PORT]  the rendezvous server, a dotted quad (port default 5191);\n"
    "                           give it twice for a second address (default 127.0.0.1)\n"
    "  --user NAME              the DVR user\n"
    "  --config FILE            key = value lines, # comments:\n"
    "                             user, password          the DVR login\n"
    "                             lookup-name, lookup-password\n"
    "                             dvr = HOST[:PORT]\n"
    "                             server-address (up to two lines), server-port\n"
    "                             server-password, peer-password   (32 hex digits)\n"
    "                             ssdp-destination = A.B.C.D:PORT  (up to two lines: where\n"
    "                               the router search goes; default the broadcast and\n"
    "                               the multicast address, port 1900)\n"
    "                           Passwords are read only from here (or asked for on the\n"
    "                           terminal) and never printed.\n"
    "  --local-port N           the library's UDP port (default 0: any free one)\n"
    "  --display-mode N         drawing path: 0 overlay, 1 offscreen YUV (default),\n"
    "                           2 offscreen RGB, 3 DIB\n"
    "\n"
    "Playing:\n"
    "  --tile WxH               size of a channel's tile (default 352x288; made smaller when\n"
    "                           the grid does not fit the screen)\n"
    "  --headless               no window even when DISPLAY is set\n"
    "  --mosaic FILE            write the grid as a PNG picture every few seconds and at the\n"
    "                           end (headless default: strova-view-mosaic.png)\n"
    "  --mosaic-every SECONDS   how often (default 2)\n"
    "  --stills DIR             write a BMP still of every channel at the end, as\n"
    "                           DIR/channel-N.bmp; snapshots go there too (default .)\n"
    "  --seconds S              stop after S seconds of playing (default: at the end of the\n"
    "                           recordings)\n"
    "  --stay                   keep the pictures up after the end, until 'quit', the end of\n"
    "                           the input or Ctrl-C\n"
    "  --stall-seconds S        give up when no playing tile gets a frame for S seconds\n"
    "                           (default 15)\n"
    "  --status-every SECONDS   status lines when the terminal is not one (default 1)\n"
    "  --no-status              no status lines\n"
    "  --help, --version\n"
    "\n"
    "While playing, type a command and Enter ([CH] is a tile number; none: every tile):\n"
    "  p [CH] pause   r [CH] resume   f [CH] fast   s [CH] slow   n [CH] normal speed\n"
    "  g SECONDS [CH] seek    c [CH] snapshot (BMP)    m mosaic now    q quit\n"
    "\n"
    "Exit status: 0 done, 1 a connect, login, query or open failed, 2 bad usage,\n"
    "130 stopped by Ctrl-C or SIGTERM.\n";

namespace {

// Text of nothing but white space gives an empty string, as both ends meet. The cast to unsigned
// char is needed because isspace is undefined for negative values. A '\r' from a file with Windows
// line ends goes too.
std::string Trim(const std::string& s) {
  size_t a = 0, b = s.size();
  while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
  return s.substr(a, b - a);
}

// Accepts the text only if the number uses all of it, so "12x" and " 12" fail. The value is read
// as a long long and compared with the limits before narrowing: 70000 for a 16-bit port is refused
// instead of wrapping to 4464. On failure *out keeps its old value, which is how defaults survive.
template <typename T>
bool ParseInteger(const std::string& text, T low, T high, T* out) {
  long long value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || ptr != end || value < static_cast<long long>(low) ||
      value > static_cast<long long>(high)) {
    return false;
  }
  *out = static_cast<T>(value);
  return true;
}

bool ParseSeconds(const std::string& text, double low, double* out) {
  double value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // Written as !(value >= low) so that "nan", which from_chars accepts, is refused too: every
  // comparison with it is false. The upper limit of one day also stops "inf".
  if (text.empty() || ec != std::errc() || ptr != end || !(value >= low) || value > 86400) {
    return false;
  }
  *out = value;
  return true;
}

bool IsDottedQuad(const std::string& text) {
  in_addr address{};
  // inet_pton takes numeric addresses only, so a host name such as "localhost" fails here without
  // any lookup.
  return inet_pton(AF_INET, text.c_str(), &address) == 1;
}

// Checks the form only; upper and lower case digits both pass, and the text is not converted here.
bool IsHexPassword(const std::string& text) {
  if (text.size() != 32) return false;
  for (char c : text) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// HOST[:PORT]; the port part is optional.
bool SplitHostPort(const std::string& text, uint16_t defaultPort, std::string* host,
                   uint16_t* port) {
  // Without a colon, substr(0, npos) takes the whole text as the host and the default port stays.
  // "dvr:9000" gives "dvr" and 9000, while "dvr:" fails on the empty port and ":9000" on the empty
  // host. The outputs are written even when the result is false, so a caller must give up on
  // failure.
  const size_t colon = text.rfind(':');
  *host = text.substr(0, colon);
  *port = defaultPort;
  if (colon != std::string::npos &&
      !ParseInteger<uint16_t>(text.substr(colon + 1), 1, 65535, port)) {
    return false;
  }
  return !host->empty();
}

// Adds one address to a list shared by --server and server-address lines, so the limit of two
// counts both sources together.
bool SetServer(const std::string& value, ViewOptions* o, std::string* why) {
  std::string host;
  uint16_t port = 0;
  if (!SplitHostPort(value, kDefaultServerPort, &host, &port) || !IsDottedQuad(host)) {
    *why = "'" + value + "' is not ADDRESS[:PORT] with a dotted-quad address";
    return false;
  }
  if (o->serverAddresses.size() == 2) {
    *why = "at most two server addresses";
    return false;
  }
  // There is one port for both servers, and only a port that was spelled out takes part. After a
  // first server with port 6000, a second with 6001 is refused, but one without a port is accepted
  // and shares 6000.
  if (o->serverPort && value.find(':') != std::string::npos && *o->serverPort != port) {
    *why = "both server addresses need the same port";
    return false;
  }
  o->serverAddresses.push_back(host);
  // The default is not stored, so a later address or server-port line can still set the port
  // without a conflict.
  if (value.find(':') != std::string::npos) o->serverPort = port;
  return true;
}

// Keeps the two ways to reach the DVR exclusive: this drops the lookup name, and both places that
// set a lookup name drop the host.
bool SetDvr(const std::string& value, ViewOptions* o, std::string* why) {
  if (!SplitHostPort(value, kDefaultDvrPort, &o->dvrHost, &o->dvrPort)) {
    *why = "'" + value + "' is not HOST[:PORT] with a port from 1 to 65535";
    return false;
  }
  o->lookupName.clear();  // the later way to reach the DVR wins
  return true;
}

// An unknown key is quoted only when it looks like a key: a line such as "password s3cr3t=="
// has its '=' inside the secret.
std::string KeyForMessage(const std::string& key) {
  // In the example the text before the first '=' is "password s3cr3t", and its space is enough to
  // keep it out of the message. Capitals, other punctuation and more than 32 characters have the
  // same effect.
  const bool keyLike =
      !key.empty() && key.size() <= 32 && std::all_of(key.begin(), key.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
      });
  return keyLike ? "'" + key + "'" : "(not shown: the line may hold a secret)";
}

// Splits at the first 'x', so "352x288" gives 352 and 288, and "352x288x2" fails because "288x2"
// is not wholly a number. The width may already be written when the height turns out bad.
bool ParseTile(const std::string& text, int32_t* w, int32_t* h) {
  const size_t x = text.find('x');
  return x != std::string::npos && ParseInteger<int32_t>(text.substr(0, x), 16, 4096, w) &&
         ParseInteger<int32_t>(text.substr(x + 1), 16, 4096, h);
}

}  // namespace

// Applies each line as it is read and stops at the first bad one. The lines before it stay
// applied, so the options are not fit for use after a false result.
bool ApplyConfigText(const std::string& text, const std::string& fileName, ViewOptions* o,
                     std::string* error) {
  std::istringstream in(text);
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    // Counted before blank lines and comments are skipped, so the number in a message matches the
    // line in an editor.
    ++number;
    const std::string where = fileName + ":" + std::to_string(number) + ": ";
    const std::string trimmed = Trim(line);
    // A '#' starts a comment only at the beginning of a line; after a value it belongs to the
    // value.
    if (trimmed.empty() || trimmed[0] == '#') continue;
    // The first '=' splits the line, so a value may itself contain '='.
    const size_t equals = trimmed.find('=');
    if (equals == std::string::npos) {
      *error = where + "expected key = value";
      return false;
    }
    const std::string key = Trim(trimmed.substr(0, equals));
    const std::string value = Trim(trimmed.substr(equals + 1));
    // Branches may fill this in even when the value is good; it is read only when good is false.
    std::string why;
    bool good = true;
    if (key == "user") {
      o->user = value;
      good = !value.empty();
      why = "empty user";
    } else if (key == "password") {
      o->password = value;
    } else if (key == "lookup-name") {
      o->lookupName = value;
      // Mirrors SetDvr: the last way given to reach the DVR is the one that stays.
      o->dvrHost.clear();
      good = !value.empty();
      why = "empty lookup name";
    } else if (key == "lookup-password") {
      o->lookupPassword = value;
    } else if (key == "dvr") {
      good = SetDvr(value, o, &why);
    } else if (key == "server-address") {
      good = SetServer(value, o, &why);
    } else if (key == "server-port") {
      uint16_t port = 0;
      good = ParseInteger<uint16_t>(value, 1, 65535, &port);
      // Replaces a port taken from an earlier server-address line. An address further down that
      // spells out a different port is then refused by SetServer.
      if (good) o->serverPort = port;
      why = "the port is not a number from 1 to 65535";
    } else if (key == "ssdp-destination") {
      std::string host;
      uint16_t port = 0;
      // The colon is required here, unlike for the other addresses, so the 1900 passed along never
      // ends up in use. The value is stored whole, port included.
      good = value.find(':') != std::string::npos && SplitHostPort(value, 1900, &host, &port) &&
             IsDottedQuad(host) && o->ssdpDestinations.size() < 2;
      // Must be worked out before the push below, while the size still counts only the earlier
      // destinations. With two already stored, the message about the limit wins over one about the
      // form.
      why = o->ssdpDestinations.size() < 2 ? "'" + value + "' is not A.B.C.D:PORT"
                                           : "at most two ssdp destinations";
      if (good) o->ssdpDestinations.push_back(value);
    } else if (key == "server-password" || key == "peer-password") {
      // The value itself never goes into a message.
      good = IsHexPassword(value);
      why = key + " is not 32 hex digits";
      // One branch serves both keys, and the key picks the member that receives the value.
      if (good) (key == "server-password" ? o->serverPassword : o->peerPassword) = value;
    } else {
      good = false;
      why = "unknown key " + KeyForMessage(key);
    }
    if (!good) {
      *error = where + why;
      return false;
    }
  }
  return true;
}

// The whole file is read before any line is applied. An empty file is accepted and changes
// nothing.
bool ApplyConfigFile(const std::string& path, ViewOptions* o, std::string* error) {
  std::ifstream file(path);
  if (!file) {
    *error = "cannot read the configuration file " + path;
    return false;
  }
  std::ostringstream text;
  text << file.rdbuf();
  return ApplyConfigText(text.str(), path, o, error);
}

// Returns an empty string when there is nothing to warn about, or when the file's state cannot be
// read. Mode 0640 warns because of the group's read bit; 0600 does not.
std::string ConfigReadableWarning(const std::string& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0 || (info.st_mode & (S_IRGRP | S_IROTH)) == 0) return {};
  char mode[8];
  // The mask removes the file type bits, leaving at most four octal digits, which fit the buffer
  // with room to spare.
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
  return path + " holds passwords but other users may read it (mode " + mode + "); chmod 600 " +
         path;
}

// An empty error in the result means success. The options are filled in as the arguments are read,
// so after an error they hold only part of the settings.
ParseResult ParseCommandLine(const std::vector<std::string>& args) {
  ParseResult result;
  ViewOptions& o = result.options;
  std::string& error = result.error;
  size_t i = 0;
  // Moves i onto the value, so the loop's own increment then steps past it. The next argument is
  // taken whatever it looks like, even if it begins with '-'. At the end of the list it sets the
  // error, which also ends the loop.
  auto value = [&](const std::string& option, std::string* out) {
    if (i + 1 >= args.size()) {
      error = option + " needs a value";
      return false;
    }
    *out = args[++i];
    return true;
  };
  bool sawPlay = false;
  for (; i < args.size() && error.empty(); ++i) {
    const std::string& a = args[i];
    std::string v;
    // After play, every argument is an item, so options have to come before it: a later --stay is
    // reported as a bad recording. For the same reason play stays the last command, and back() is
    // the right one to add to.
    if (sawPlay) {
      std::string why;
      auto item = ParsePlayItem(a, &why);
      if (!item) {
        error = why;
        break;
      }
      o.commands.back().items.push_back(*item);
      continue;
    }
    if (a == "--help" || a == "-h") {
      o.help = true;
    } else if (a == "--version") {
      o.version = true;
    } else if (a == "--lookup") {
      if (value(a, &v)) {
        if (v.empty()) error = "--lookup needs a name";
        o.lookupName = v;
        o.dvrHost.clear();
      }
    } else if (a == "--dvr") {
      std::string why;
      // The value is fetched first; when it is missing, the && skips SetDvr and the message from
      // the lambda stands. The other options with a value follow the same pattern.
      if (value(a, &v) && !SetDvr(v, &o, &why)) error = "--dvr: " + why;
    } else if (a == "--server") {
      std::string why;
      if (value(a, &v) && !SetServer(v, &o, &why)) error = "--server: " + why;
    } else if (a == "--user") {
      if (value(a, &v)) {
        if (v.empty()) error = "--user needs a name";
        o.user = v;
      }
    } else if (a == "--password" || a == "--lookup-password" || a == "--server-password" ||
               a == "--peer-password") {
      // Every user of the machine can read a command line.
      error = a + " is not taken on the command line: put " + a.substr(2) +
              " = ... in the --config file";
    } else if (a == "--config") {
      // The file writes straight into error, so a bad line in it ends the loop like any bad
      // argument. A user name given before --config is replaced by one in the file; given after
      // it, the command line wins.
      if (value(a, &v) && ApplyConfigFile(v, &o, &error)) {
        if (std::string warning = ConfigReadableWarning(v); !warning.empty()) {
          result.warnings.push_back(std::move(warning));
        }
      }
    } else if (a == "--local-port") {
      if (value(a, &v) && !ParseInteger<int32_t>(v, 0, 65535, &o.localPort)) {
        error = "--local-port: '" + v + "' is not a port from 0 to 65535";
      }
    } else if (a == "--display-mode") {
      // The target is written only when the check passes, so the default in ViewOptions holds
      // until a good value arrives.
      if (value(a, &v) && !ParseInteger<int32_t>(v, 0, 3, &o.displayMode)) {
        error = "--display-mode: '" + v + "' is not 0, 1, 2 or 3";
      }
    } else if (a == "--tile") {
      if (value(a, &v) && !ParseTile(v, &o.tileWidth, &o.tileHeight)) {
        error = "--tile: '" + v + "' is not WIDTHxHEIGHT with sides from 16 to 4096";
      }
    } else if (a == "--headless") {
      o.headless = true;
    } else if (a == "--mosaic") {
      if (value(a, &v)) {
        if (v.empty()) error = "--mosaic needs a file name";
        o.mosaicPath = v;
      }
    } else if (a == "--mosaic-every") {
      if (value(a, &v) && (!ParseSeconds(v, 0.1, &o.mosaicEverySeconds))) {
        error = "--mosaic-every: '" + v + "' is not a number of seconds from 0.1";
      }
    } else if (a == "--stills") {
      if (value(a, &v)) {
        if (v.empty()) error = "--stills needs a folder";
        o.stillsDir = v;
      }
    } else if (a == "--seconds") {
      if (value(a, &v) && !ParseSeconds(v, 0, &o.playSeconds)) {
        error = "--seconds: '" + v + "' is not a number of seconds";
      }
    } else if (a == "--stall-seconds") {
      if (value(a, &v) && !ParseSeconds(v, 0.5, &o.stallSeconds)) {
        error = "--stall-seconds: '" + v + "' is not a number of seconds from 0.5";
      }
    } else if (a == "--stay") {
      o.stay = true;
    } else if (a == "--status-every") {
      if (value(a, &v) && !ParseSeconds(v, 0.1, &o.statusEverySeconds)) {
        error = "--status-every: '" + v + "' is not a number of seconds from 0.1";
      }
    } else if (a == "--no-status") {
      o.showStatus = false;
    } else if (a == "channels") {
      o.commands.push_back(Command{CommandKind::kChannels, {}, {}});
    } else if (a == "days") {
      o.commands.push_back(Command{CommandKind::kDays, {}, {}});
    } else if (a == "recordings") {
      if (value(a, &v)) {
        const auto day = ParseDay(v);
        if (!day) {
          error = "recordings: '" + v + "' is not a day YYYY-MM-DD";
        } else {
          o.commands.push_back(Command{CommandKind::kRecordings, *day, {}});
        }
      }
    } else if (a == "play") {
      // Pushed with no items; the arguments that follow fill it, and the check after the loop
      // catches a play that got none.
      o.commands.push_back(Command{CommandKind::kPlay, {}, {}});
      sawPlay = true;
    } else if (!a.empty() && a[0] == '-') {
      error = "unknown option " + a;
    } else {
      error = "unknown command '" + a + "'";
    }
  }
  // Help and version need no command, DVR or user, so they return before those checks. An error
  // from the loop still comes back with them: "--help --bogus" reports the unknown option.
  if (!error.empty() || o.help || o.version) return result;
  // These wait until all arguments are read, because the DVR and the user may come from any option
  // or file before or after a command. Only the first failing check is reported.
  if (o.commands.empty()) {
    error = "no command: channels, days, recordings DAY or play ITEM...";
  } else if (sawPlay && o.commands.back().items.empty()) {
    error = "play needs at least one recording";
  } else if (sawPlay && o.commands.back().items.size() > 32) {
    error = "play takes at most 32 recordings";
  } else if (o.lookupName.empty() && o.dvrHost.empty()) {
    error = "say how to reach the DVR: --lookup NAME or --dvr HOST[:PORT]";
  } else if (o.user.empty()) {
    error = "no DVR user: --user NAME, or user = NAME in the --config file";
  }
  return result;
}

}  // namespace strova::view
