// Every command-line program answers --help with its full usage on stdout and exit status 0,
// and a bad option with a clear message on stderr and exit status 2. The options of the usage
// and of the man page are the same set.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>

#include "tools/run_command.h"

namespace {

namespace fs = std::filesystem;
using strova::testing::RunCommand;

struct Tool {
  const char* name;
  const char* path;
  const char* option_with_value;  // given without its value it must be refused
};

const Tool kTools[] = {
    {"strova-m4vdec", STROVA_M4VDEC_PATH, "--size"},
    {"strova-rendezvous", STROVA_RENDEZVOUS_PATH, "--port"},
    {"strova-dvrsim", STROVA_DVRSIM_PATH, "--port"},
    {"strova-netinfo", STROVA_NETINFO_PATH, "--port"},
};

void PrintTo(const Tool& tool, std::ostream* out) { *out << tool.name; }

std::string Name(const ::testing::TestParamInfo<Tool>& info) {
  std::string name = info.param.name;
  for (char& c : name) {
    if (c == '-') c = '_';
  }
  return name;
}

// The long options a usage text lists: each "--name" that begins an indented line.
std::set<std::string> UsageOptions(const std::string& usage) {
  std::set<std::string> options;
  const std::regex option(R"(^\s+(?:-\w, )?(--[a-z][a-z0-9-]*))");
  std::istringstream lines(usage);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_search(line, m, option)) options.insert(m[1]);
  }
  return options;
}

// The long options a man page describes: the tags of its OPTIONS section (and subsections).
std::set<std::string> ManPageOptions(const fs::path& page) {
  std::set<std::string> options;
  std::ifstream in(page);
  bool inOptions = false;
  bool tagNext = false;
  const std::regex tag(R"(^\.(?:B|BI|BR) (?:\\-\w ", " )?\\-\\-([a-z][a-z0-9\\-]*))");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(".SH", 0) == 0) inOptions = line.find("OPTIONS") != std::string::npos;
    if (!inOptions) continue;
    if (line == ".TP") {
      tagNext = true;
      continue;
    }
    std::smatch m;
    if (tagNext && std::regex_search(line, m, tag)) {
      std::string name = m[1];
      name = std::regex_replace(name, std::regex(R"(\\-)"), "-");
      options.insert("--" + name);
    }
    tagNext = false;
  }
  return options;
}

class ToolUsage : public ::testing::TestWithParam<Tool> {};

TEST_P(ToolUsage, HelpPrintsTheFullUsageOnStdoutAndSucceeds) {
  const Tool& tool = GetParam();
  const auto help = RunCommand({tool.path, "--help"});
  EXPECT_EQ(help.status, 0) << help.err;
  EXPECT_EQ(help.err, "");
  EXPECT_EQ(help.out.rfind(std::string("Usage: ") + tool.name, 0), 0u) << help.out;
  EXPECT_NE(help.out.find("--help"), std::string::npos);
  EXPECT_GE(UsageOptions(help.out).size(), 2u) << "each option on a line of its own:\n" << help.out;

  const auto shortHelp = RunCommand({tool.path, "-h"});
  EXPECT_EQ(shortHelp.status, 0);
  EXPECT_EQ(shortHelp.out, help.out);
}

TEST_P(ToolUsage, UnknownOptionAndMissingValueAreRefusedWithStatusTwo) {
  const Tool& tool = GetParam();
  const auto unknown = RunCommand({tool.path, "--no-such-option"});
  EXPECT_EQ(unknown.status, 2);
  EXPECT_EQ(unknown.out, "") << "errors go to stderr";
  EXPECT_NE(unknown.err.find("unknown option"), std::string::npos) << unknown.err;
  EXPECT_NE(unknown.err.find("--no-such-option"), std::string::npos) << unknown.err;
  EXPECT_NE(unknown.err.find("--help"), std::string::npos) << "points to the usage";

  const auto missing = RunCommand({tool.path, tool.option_with_value});
  EXPECT_EQ(missing.status, 2) << missing.out << missing.err;
  EXPECT_EQ(missing.out, "");
  EXPECT_NE(missing.err.find(tool.option_with_value), std::string::npos) << missing.err;
}

TEST_P(ToolUsage, ManPageDescribesExactlyTheOptionsOfTheUsage) {
  const Tool& tool = GetParam();
  const fs::path page = fs::path(STROVA_MAN_DIR) / (std::string(tool.name) + ".1");
  ASSERT_TRUE(fs::exists(page)) << page;
  const auto help = RunCommand({tool.path, "--help"});
  ASSERT_EQ(help.status, 0);
  EXPECT_EQ(ManPageOptions(page), UsageOptions(help.out));
}

INSTANTIATE_TEST_SUITE_P(EveryTool, ToolUsage, ::testing::ValuesIn(kTools), Name);

}  // namespace
