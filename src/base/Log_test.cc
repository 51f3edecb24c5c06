/*
 * Drives the process-wide Log against temporary directories and reads the written file back. The
 * fixture resets level, debug text and directory before a test and detaches the log afterwards.
 * The log object outlives the tests and its folding state carries over, so the first text a test
 * writes must differ from the last one written before it.
 */
#include "base/Log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <sstream>
#include <vector>

#include "testing/TempDir.h"

namespace kelvane {
namespace {

// The log is a process-wide object; each test points it at a fresh directory.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Log::get().setLogDir(dir_.path());
    Log::get().setLevel(1);
    Log::get().setDebug("");
    // Comes after setLogDir, which only stores the path; open is what uses it.
    Log::get().open(false);
  }
  void TearDown() override {
    Log::get().setLevel(1);
    Log::get().setDebug("");
    Log::get().setLogDir("/nonexistent");
    Log::get().reopen();  // drops the file: later tests log nowhere
  }
  // Reads the file while the log still has it open, which works because write flushes after every
  // line.
  std::vector<std::string> lines() {
    std::istringstream in(testing::readFile(dir_.file("log")));
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  // Destroyed after TearDown, when the log has already closed its file in here.
  testing::TempDir dir_;
};

// Body of a normal line: everything after "HHMMSS Tnnnnn Ln ".
std::string body(const std::string& line) {
  // The task id is padded to five digits but may be longer; the level field is a digit, or * from
  // debugRaw.
  static const std::regex re(R"(^\d{6} T\d{5,} L[0-9*] (.*)$)");
  std::smatch m;
  return std::regex_match(line, m, re) ? m[1].str() : "<bad prefix: " + line + ">";
}

TEST_F(LogTest, FoldsRepeatedLinesWhateverTheirLevel) {
  Log::get().setLevel(5);
  Log::get().log(1, "same");
  Log::get().log(3, "same");
  Log::get().log(5, "same");
  // A different text ends the run, so the count of the two folded lines is written first.
  Log::get().log(2, "other");
  auto l = lines();
  ASSERT_EQ(l.size(), 3u);
  EXPECT_EQ(body(l[0]), "same");
  EXPECT_EQ(l[1], "repeated 2 times");
  EXPECT_EQ(body(l[2]), "other");
  EXPECT_NE(l[2].find(" L2 "), std::string::npos);
}

TEST_F(LogTest, NewlinesBecomeBreakTags) {
  Log::get().log(1, "a\nb\n");
  auto l = lines();
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(body(l[0]), "a<br>b<br>");
}

TEST_F(LogTest, LevelThresholdDropsHigherLevels) {
  // Threshold 2 lets level 2 through and stops info and verbose, which write at 3 and 4.
  Log::get().setLevel(2);
  Log::get().info("info line");
  Log::get().verbose("verbose line");
  Log::get().log(2, "level two");
  auto l = lines();
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(body(l[0]), "level two");
}

TEST_F(LogTest, DebugCategoriesAreSubstringsOfTheDebugText) {
  struct Case {
    int level;
    std::string debug;
    std::string category;
    bool shown;
  } cases[] = {
      {1, "Process threads", "threads", true},
      {1, "Process threads", "Process", true},
      {1, "Process threads", "HTTPServer", false},
      {1, "", "threads", false},
      {9, "", "HTTPServer", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.debug + " / " + c.category);
    Log::get().setLevel(c.level);
    Log::get().setDebug(c.debug);
    EXPECT_EQ(Log::get().debugOn(c.category), c.shown);
  }
  Log::get().setLevel(1);
  Log::get().setDebug("threads");
  Log::get().debugRaw("threads", "terminated");
  Log::get().debugRaw("threads", "terminated");  // not folded
  auto l = lines();
  ASSERT_EQ(l.size(), 2u);
  EXPECT_NE(l[0].find(" L* terminated"), std::string::npos);
}

TEST_F(LogTest, ReopenFollowsTheLogDirectory) {
  Log::get().log(1, "first");
  testing::TempDir other;
  Log::get().setLogDir(other.path());
  // The request is only noted here. The next log call reopens the file, so "second" lands in the
  // new directory and the old file keeps one line.
  Log::get().requestReopen();
  Log::get().log(1, "second");
  EXPECT_EQ(lines().size(), 1u);
  EXPECT_NE(testing::readFile(other.file("log")).find("second"), std::string::npos);
}

// A log directory that is missing at the start (or taken away) drops the
// lines only until a reopen finds it again.
TEST_F(LogTest, ReopenRecoversALogThatCouldNotBeOpened) {
  testing::TempDir other;
  const std::string later = other.file("later");
  Log::get().setLogDir(later);
  Log::get().open(false);
  Log::get().log(1, "dropped");
  // The open above failed because fopen creates a missing file but not a missing directory.
  ASSERT_EQ(mkdir(later.c_str(), 0700), 0);
  Log::get().reopen();
  Log::get().log(1, "kept");
  std::string text = testing::readFile(later + "/log");
  EXPECT_EQ(text.find("dropped"), std::string::npos);
  EXPECT_NE(text.find("kept"), std::string::npos) << text;
}

}  // namespace
}  // namespace kelvane
