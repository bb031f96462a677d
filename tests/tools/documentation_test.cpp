// Every man page renders without a warning and names itself as its file does; the API
// reference and the library's man page name every function the library exports.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>
#include <sstream>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tools/run_command.h"

namespace {

namespace fs = std::filesystem;
using strova::testing::ReadWholeFile;
using strova::testing::RunCommand;

// Takes the pages of sections 1 and 3 and passes over other files. Directory order is unspecified,
// so the list is sorted to keep test output stable.
std::vector<fs::path> ManPages() {
  std::vector<fs::path> pages;
  for (const auto& entry : fs::directory_iterator(STROVA_MAN_DIR)) {
    const std::string extension = entry.path().extension().string();
    if (extension == ".1" || extension == ".3") pages.push_back(entry.path());
  }
  std::sort(pages.begin(), pages.end());
  return pages;
}

// The names are listed by hand because ManPages returns just what exists and could not show that a
// page is missing. A new tool's page has to be added here.
TEST(ManPages, ThereIsOneForEachToolAndTheLibrary) {
  for (const char* name : {"strova-m4vdec.1", "strova-rendezvous.1", "strova-dvrsim.1",
                           "strova-netinfo.1", "strova.3"}) {
    EXPECT_TRUE(fs::exists(fs::path(STROVA_MAN_DIR) / name)) << name;
  }
}

TEST(ManPages, RenderWithoutWarnings) {
  const auto pages = ManPages();
  // Without this an empty directory would pass, as the loop would check nothing.
  ASSERT_FALSE(pages.empty());
  for (const fs::path& page : pages) {
    SCOPED_TRACE(page.filename().string());
    // -ww turns on all of groff's warnings. They go to stderr and need not change the exit status,
    // hence the separate check that stderr is empty.
    const auto rendered = RunCommand({"groff", "-man", "-Tutf8", "-ww", "-P-cbou", page.string()});
    EXPECT_EQ(rendered.status, 0);
    EXPECT_EQ(rendered.err, "");
    // -P-cbou: plain text, no overstriking, so the headings can be found.
    EXPECT_NE(rendered.out.find("\nNAME\n"), std::string::npos);
    EXPECT_NE(rendered.out.find("\nDESCRIPTION\n"), std::string::npos);
  }
}

TEST(ManPages, TitleAndNameMatchTheFile) {
  for (const fs::path& page : ManPages()) {
    SCOPED_TRACE(page.filename().string());
    const std::string text = ReadWholeFile(page);
    const std::string stem = page.stem().string();
    const std::string section = page.extension().string().substr(1);
    std::string upper = stem;
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    // rfind from position 0 matches at the very start alone. For strova.3 the file must begin with
    // ".TH STROVA 3 ".
    EXPECT_EQ(text.rfind(".TH " + upper + " " + section + " ", 0), 0u);
    const size_t name = text.find(".SH NAME\n");
    ASSERT_NE(name, std::string::npos);
    // 9 is the length of ".SH NAME\n", and the 3 covers the blank, backslash and hyphen after the
    // name.
    EXPECT_EQ(text.compare(name + 9, stem.size() + 3, stem + " \\-"), 0);
  }
}

// The C_* names in the library's dynamic symbol table.
std::set<std::string> ExportedFunctions() {
  std::set<std::string> names;
  const auto symbols = RunCommand({"nm", "-D", "--defined-only", STROVA_LIBRARY_PATH});
  EXPECT_EQ(symbols.status, 0) << symbols.err;
  std::istringstream lines(symbols.out);
  // "T" is nm's mark for a global symbol in the code section, so exported data is passed over. The
  // group keeps the name without its address.
  const std::regex function(R"( T (C_\w+)$)");
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_search(line, m, function)) names.insert(m[1]);
  }
  return names;
}

TEST(ApiReference, NamesEveryExportedFunction) {
  const auto exported = ExportedFunctions();
  // A floor for the count, so that a library with few or no visible symbols cannot pass by leaving
  // the loop little to check.
  ASSERT_GE(exported.size(), 43u) << "the library's own entry points at least";
  const std::string reference = ReadWholeFile(STROVA_DOCS_DIR "/api.md");
  const std::string page = ReadWholeFile(fs::path(STROVA_MAN_DIR) / "strova.3");
  // A bare mention such as "name()" in api.md is not enough, since an argument or void must follow
  // the parenthesis. In the man page the trailing blank stops a longer name with the same
  // beginning from matching.
  for (const std::string& name : exported) {
    // Its signature: the name with its argument list.
    EXPECT_TRUE(std::regex_search(reference, std::regex("\\b" + name + "\\((void|[A-Za-z])")))
        << name << ": no signature in api.md";
    EXPECT_NE(page.find(".BR " + name + " "), std::string::npos) << name << " in strova(3)";
  }
}

}  // namespace
