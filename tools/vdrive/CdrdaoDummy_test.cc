/*
 * Runs the simulated disc-at-once copy through the tool runner and checks both what it prints and
 * what it leaves on the target disc. Control commands load the source drive at 0,2,0 and the
 * target at 0,0,0, the helper starts the copy, and the test then parses the output or exports the
 * target to compare bytes. The refusal cases share one pair of drives and run in order, so each
 * setup builds on the state the one before it left.
 */
#include "vdrive/CdrdaoDummy.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "vdrive/VdriveTest.h"

namespace kelvane::vdrive {
namespace {

using namespace kelvane::vdrive::testing;

class CdrdaoDummyTest : public VdriveTest {
 protected:
  // The extra options land between the fixed copy options and the speed and device ones.
  ToolResult cdrdao(std::vector<std::string> extra) {
    std::vector<std::string> args = {
        "copy", "-n", "--on-the-fly", "--source-driver", "generic-mmc-raw", "--driver", "generic-mmc"};
    args.insert(args.end(), extra.begin(), extra.end());
    for (const char* a : {"--speed", "4", "-v", "2", "--source-device", "0,2,0", "--device", "0,0,0"})
      args.push_back(a);
    return tools_.run(ToolRunner::program("cdrdao-dummy"), args);
  }
};

TEST_F(CdrdaoDummyTest, CopiesDataAndAudioMastersWithTheLinesTheServerReads) {
  std::string image = work_.file("master.iso");
  std::string bytes(3 * 1024 * 1024 + 4096, '\0');
  // The pattern repeats after 253 bytes, which does not divide a 2048-byte sector, so a shifted or
  // swapped sector shows in the comparison.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i % 253);
  writeFile(image, bytes);
  std::string wav = work_.file("a.wav");
  ASSERT_EQ(tools_.run("sox", {"-n", "-r", "44100", "-b", "16", "-c", "2", wav, "synth", "1", "sine", "300"})
                .status,
            0);

  struct Case {
    std::vector<std::string> master;
    bool dataLine;  // "1 DATA n" in the table of contents
    const char* exported;
    std::string expected;
  };
  const Case cases[] = {
      {{"--image", image}, true, "session1.iso", bytes},
      {{"--audio", wav, "--audio", wav}, false, "track02.wav", readFile(wav)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.exported);
    std::vector<std::string> insert = {"insert", "0,2,0", "cd-rom"};
    insert.insert(insert.end(), c.master.begin(), c.master.end());
    control(insert);
    control({"insert", "0,0,0", "cd-r"});
    ToolResult r = cdrdao({});
    ASSERT_EQ(r.status, 0) << r.output;
    bool dataLine = false;
    int written = -1, total = -1, buffer = -1;
    for (const std::string& l : r.lines()) {
      // The buffer figure may be absent from a line: p then keeps 100 and two matched numbers are
      // enough.
      int a, b, p = 100;
      if (sscanf(l.c_str(), "%d DATA %d", &a, &b) == 2 && a == 1) dataLine = true;
      // Later lines overwrite earlier ones, so the values left after the loop are those of the
      // final progress line.
      if (sscanf(l.c_str(), "Wrote %d of %d MB (Buffer %d", &a, &b, &p) >= 2) {
        written = a;
        total = b;
        buffer = p;
      }
    }
    EXPECT_EQ(dataLine, c.dataLine) << r.output;
    EXPECT_EQ(written, total);
    // Also proves that a progress line was seen: without one, written and total would both be -1
    // and compare equal.
    EXPECT_EQ(buffer, 100);
    std::string out = work_.file(std::string("out-") + c.exported);
    ASSERT_EQ(tools_.control({"export", "0,0,0", out}).status, 0);
    EXPECT_TRUE(readFile(out + "/" + c.exported) == c.expected);
  }
}

TEST_F(CdrdaoDummyTest, RefusalsEndWithAFailingStatus) {
  std::string image = work_.file("m.iso");
  writeFile(image, std::string(40960, 'm'));
  control({"insert", "0,2,0", "cd-rom", "--image", image});
  // A simulation writes nothing.
  ToolResult r = cdrdao({"--simulate"});
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(tools_.cdrecord({"dev=0,0,0", "-toc"}).lineStarting("track:"), "");
  struct Case {
    std::vector<std::string> setup;
    const char* message;
  };
  const Case cases[] = {
      {{"insert", "0,0,0", "cd-r", "--image", image}, "Medium in recorder is not empty"},
      {{"remove", "0,0,0"}, "Unit not ready"},
      {{"remove", "0,2,0"}, "Unit not ready"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    control(c.setup);
    r = cdrdao({});
    EXPECT_NE(r.status, 0);
    EXPECT_TRUE(r.has(c.message)) << r.output;
  }
}

}  // namespace
}  // namespace kelvane::vdrive
