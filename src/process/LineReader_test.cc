#include "process/LineReader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/Exception.h"
#include "base/UniqueFd.h"

namespace kelvane {
namespace {

struct Pipe {
  Pipe() {
    int fds[2];
    EXPECT_EQ(0, pipe2(fds, O_CLOEXEC));
    readEnd.reset(fds[0]);
    writeEnd.reset(fds[1]);
  }
  void put(const std::string& bytes) {
    ASSERT_EQ(static_cast<ssize_t>(bytes.size()), write(writeEnd.get(), bytes.data(), bytes.size()));
  }
  UniqueFd readEnd, writeEnd;
};

// Everything is written before anything is read, so bytes must fit in the pipe or put() blocks;
// the longest input here is 27001 bytes.
std::vector<std::string> allLines(const std::string& bytes, int maxLines = 100) {
  Pipe p;
  p.put(bytes);
  p.writeEnd.reset();
  LineReader reader(p.readEnd.get());
  std::vector<std::string> lines;
  for (int i = 0; i < maxLines; ++i) {
    auto line = reader.readLine(5);
    if (!line) break;
    lines.push_back(*line);
  }
  return lines;
}

TEST(LineReaderTest, SplitsOutputIntoLinesAsToolsPrintThem) {
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::string> lines;
  } cases[] = {
      {"CR LF is one line end", "abc\r\n", {"abc"}},
      {"LF LF swallows the empty line", "a\n\nb\n", {"a", "b"}},
      {"a third LF gives an empty line", "a\n\n\nb\n", {"a", "", "b"}},
      {"carriage returns redraw a progress line", "1 of 9\r2 of 9\r", {"1 of 9", "2 of 9"}},
      {"backspaces redraw a counter", "12%\b\b\b13%\n", {"12%", "13%"}},
      {"text before fewer backspaces stays", "ab\bc\n", {"ab", "ac"}},
      {"last line without line end", "one\nlast", {"one", "last"}},
      {"no output", "", {}},
      {"full buffer without line end is a line",
       std::string(5000, 'x'),
       {std::string(LineReader::kBufferSize, 'x'), std::string(5000 - LineReader::kBufferSize, 'x')}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.lines, allLines(c.bytes));
  }
}

// The CR and the first backspace each end a line as the last buffered byte, so their partners must
// be recognised after the next read. The kept length of "99%" drops from 3 to 2, then to 0,
// leaving no prefix before "100%".
TEST(LineReaderTest, LineEndsSplitAcrossReadsCountOnce) {
  Pipe p;
  LineReader reader(p.readEnd.get());
  p.put("a\r");
  EXPECT_EQ("a", reader.readLine(5).value_or("<none>"));
  p.put("\nb\n");
  EXPECT_EQ("b", reader.readLine(5).value_or("<none>"));
  p.put("99%\b");
  EXPECT_EQ("99%", reader.readLine(5).value_or("<none>"));
  p.put("\b\b100%\n");
  EXPECT_EQ("100%", reader.readLine(5).value_or("<none>"));
  p.writeEnd.reset();
  EXPECT_FALSE(reader.readLine(5));
}

TEST(LineReaderTest, BackspaceCarryOverCannotGrowLinePastBound) {
  std::string bytes;
  for (int i = 0; i < 9000; ++i) bytes += "xy\b";
  std::vector<std::string> lines = allLines(bytes + "\n", 10000);
  ASSERT_FALSE(lines.empty());
  size_t longest = 0;
  for (const std::string& l : lines) longest = std::max(longest, l.size());
  EXPECT_EQ(LineReader::kMaxLineLength, longest);
}

TEST(LineReaderTest, HasLineOnlyWhenReadWouldNotBlock) {
  Pipe p;
  LineReader reader(p.readEnd.get());
  EXPECT_FALSE(reader.hasLine());
  p.put("one\ntwo\npart");
  EXPECT_EQ("one", reader.readLine(5).value_or("<none>"));
  EXPECT_TRUE(reader.hasLine());
  EXPECT_EQ("two", reader.readLine(5).value_or("<none>"));
  EXPECT_FALSE(reader.hasLine());
  // The time-out leaves "part" in the buffer, and closing the pipe then releases it as the last
  // line.
  EXPECT_THROW(reader.readLine(1), TimeoutError) << "a silent tool is a timeout, not a failure";
  p.writeEnd.reset();
  EXPECT_EQ("part", reader.readLine(5).value_or("<none>"));
}

}  // namespace
}  // namespace kelvane
