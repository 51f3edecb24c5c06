/*
 * Runs the built setScheduler program as a child process and judges it by its exit status and
 * printed text. runTool does this for all the tests; the last one also asks the kernel whether the
 * policy really changed. That test needs the right to set real-time scheduling and is skipped
 * where it is refused.
 */
#include <sched.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "process/Process.h"

namespace kelvane {
namespace {

const std::string kTool = std::string(KELVANE_BINARY_DIR) + "/setScheduler";

struct Outcome {
  int result;
  std::string output;
};

// Collects at most 20 lines, stopping early when no line comes, and only then asks for the exit
// status.
Outcome runTool(const std::vector<std::string>& args) {
  Process p(kTool);
  for (const std::string& a : args) p.addArg(a);
  p.start();
  Outcome o;
  for (int i = 0; i < 20; ++i) {
    auto line = p.readLine(10);
    if (!line) break;
    o.output += *line + "\n";
  }
  o.result = p.getResult();
  return o;
}

// Each case fails while the arguments are checked, so process 1 is named here but never changed.
TEST(SetSchedulerTest, RefusesBadArgumentsWithAMessage) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {"no arguments", {}, "expected three arguments"},
      {"pid not a number", {"12x", "RR", "10"}, "PID must be a positive number"},
      {"pid zero", {"0", "RR", "10"}, "PID must be a positive number"},
      {"other policy", {"1", "FIFO", "10"}, "the only policy is RR"},
      {"priority out of range", {"1", "RR", "100"}, "PRIORITY must be a number from"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = runTool(c.args);
    EXPECT_EQ(2, o.result);
    EXPECT_NE(std::string::npos, o.output.find(c.message)) << o.output;
  }
}

TEST(SetSchedulerTest, ReportsAMissingProcess) {
  // The highest pid the kernel may hand out is still unused almost always.
  Outcome o = runTool({"4194304", "RR", "10"});
  // The arguments are valid, so the status is 1 for a failed call and not 2.
  EXPECT_EQ(1, o.result);
  EXPECT_NE(std::string::npos, o.output.find("cannot set process 4194304 to RR 10")) << o.output;
}

TEST(SetSchedulerTest, GivesAChildRoundRobinScheduling) {
  Process child("sleep");
  child.addArg("30");
  child.start();
  Outcome o = runTool({std::to_string(child.pid()), "RR", "10"});
  // Only a refusal for lack of permission skips the test; any other failure reaches the assertion
  // below.
  if (o.result == 1 && o.output.find("Operation not permitted") != std::string::npos)
    GTEST_SKIP() << "real-time scheduling is not permitted here: " << o.output;
  ASSERT_EQ(0, o.result) << o.output;
  // Read back from the kernel, so the check does not rely on the tool's own report.
  EXPECT_EQ(SCHED_RR, sched_getscheduler(child.pid()));
  struct sched_param param {};
  ASSERT_EQ(0, sched_getparam(child.pid(), &param));
  EXPECT_EQ(10, param.sched_priority);
}

}  // namespace
}  // namespace kelvane
