/*
 * Runs small real programs, mostly sh scripts and cat, through Process and checks how they ended,
 * what they printed and what they left behind. shell() builds a child, readAll() drains its output
 * and exceptionText() turns a throw into text that can be compared. The tests keep to the order a
 * caller needs: arguments and redirections first, then start(), then reading, with getResult()
 * last. The live-child count and the log settings belong to the whole test process, so the tests
 * using them compare with an earlier count or put the log directory back.
 */
#include "process/Process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/Exception.h"
#include "base/Log.h"
#include "testing/TempDir.h"

namespace kelvane {
namespace {

std::unique_ptr<Process> shell(const std::string& script) {
  auto p = std::make_unique<Process>("sh");
  p->addArg("-c");
  p->addArg(script);
  return p;
}

// Stops after 100 lines, so a child that never stops printing cannot hang the test. A silence of
// ten seconds throws "timeout" out of here and fails the test.
std::vector<std::string> readAll(Process& p) {
  std::vector<std::string> lines;
  for (int i = 0; i < 100; ++i) {
    auto line = p.readLine(10);
    if (!line) break;
    lines.push_back(*line);
  }
  return lines;
}

std::string exceptionText(const std::function<void()>& f) {
  try {
    f();
  } catch (const Exception& e) {
    return e.message();
  }
  return "<no exception>";
}

TEST(ProcessTest, ResultCodesTellHowTheChildEnded) {
  struct Case {
    const char* name;
    std::string program;
    std::vector<std::string> args;
    std::string directory;
    int result;
  } cases[] = {
      {"exit status", "sh", {"-c", "exit 3"}, "", 3},
      {"success", "true", {}, "", 0},
      {"missing program", "kelvane-no-such-program", {}, "", Process::kExecFailed},
      {"missing program path", "/nonexistent/tool", {}, "", Process::kExecFailed},
      {"missing working directory", "true", {}, "/nonexistent/dir", Process::kChdirFailed},
      {"killed by SIGTERM", "sh", {"-c", "kill -TERM $$; sleep 5"}, "", 1015},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Process p(c.program);
    for (const std::string& a : c.args) p.addArg(a);
    p.start(c.directory, false);
    // The streams are merged here, so the empty list also shows that a child unable to run its
    // program prints nothing on either of them.
    EXPECT_EQ(std::vector<std::string>{}, readAll(p));
    EXPECT_EQ(c.result, p.getResult());
    EXPECT_EQ(c.result, p.getResult());  // known results are kept
  }
}

TEST(ProcessTest, NeverStartedResultIsMinusOneWithoutWaiting) {
  Process p("sleep");
  EXPECT_EQ(-1, p.getResult());
  EXPECT_EQ(-1, p.terminate());
  EXPECT_FALSE(p.readLine(1));
}

TEST(ProcessTest, RunReadsToTheEndAndReturnsTheResult) {
  auto p = shell("echo one; printf 'two'; exit 7");
  EXPECT_EQ(7, p->run());
}

TEST(ProcessTest, ReadLineTimesOutWhenToolIsSilent) {
  // exec replaces the shell with sleep, so the pid is sleep's own and the SIGTERM below reaches it
  // directly. The result is then 1000 + 15 = 1015.
  auto p = shell("echo first; exec sleep 30");
  p->start();
  EXPECT_EQ("first", p->readLine(10).value_or("<none>"));
  EXPECT_EQ("timeout", exceptionText([&] { p->readLine(1); }));
  // The time-out only ends the wait. The child is still running and has to be ended separately.
  EXPECT_EQ(1015, p->terminate());
}

TEST(ProcessTest, KillsAndReapsChildWhenDestroyed) {
  pid_t pid;
  {
    auto p = shell("exec sleep 30");
    p->start();
    pid = p->pid();
    ASSERT_GT(pid, 0);
  }
  errno = 0;
  // ECHILD means the pid is no longer a child to wait for. A child that was killed but not reaped
  // would give 0 or its pid instead.
  EXPECT_EQ(-1, waitpid(pid, nullptr, WNOHANG));
  EXPECT_EQ(ECHILD, errno);
}

TEST(ProcessTest, SignalAllReachesEveryChildNotYetReaped) {
  // The count covers every Process in the test program, so the checks are relative to it. It falls
  // back only once getResult() has reaped both children; the signal alone does not lower it.
  const size_t before = Process::liveCount();
  auto first = shell("exec sleep 30");
  auto second = shell("exec sleep 30");
  first->start();
  second->start();
  EXPECT_EQ(before + 2, Process::liveCount());
  Process::signalAll(SIGTERM);
  EXPECT_EQ(1015, first->getResult());
  EXPECT_EQ(1015, second->getResult());
  EXPECT_EQ(before, Process::liveCount());
}

TEST(ProcessTest, ErrorStreamSeparateOrMerged) {
  const std::string script = "echo out; echo err >&2";
  {
    auto p = shell(script);
    p->start("", false);
    EXPECT_EQ((std::vector<std::string>{"out", "err"}), readAll(*p));
    EXPECT_EQ(-1, p->stderrFd());
  }
  {
    auto p = shell(script);
    p->start("", true);
    EXPECT_EQ(std::vector<std::string>{"err"}, readAll(*p));
    char buffer[64];
    // The script writes "out" before "err", so the text already waits in the stdout pipe when the
    // error stream has ended, and this read does not block.
    ssize_t n = read(p->stdoutFd(), buffer, sizeof buffer);
    EXPECT_EQ("out\n", std::string(buffer, n > 0 ? n : 0));
    EXPECT_EQ(0, p->getResult());
  }
}

TEST(ProcessTest, ArgumentListLimits) {
  Process p("true");
  // The program itself is entry 0, so this loop adds 254 arguments and fills the list to exactly
  // 255. The next addArg must throw.
  for (int i = 1; i < Process::kMaxArgs; ++i) p.addArg("x");
  EXPECT_EQ(static_cast<size_t>(Process::kMaxArgs), p.args().size());
  EXPECT_EQ("Process::addArg: to many args", exceptionText([&] { p.addArg("y"); }));

  Process q("echo");
  q.addArg(std::string(2000, 'a'));
  q.addArgWords(" -v\tspeed=4  -dummy ");
  EXPECT_EQ(
      (std::vector<std::string>{"echo", std::string(Process::kMaxArgLength, 'a'), "-v", "speed=4", "-dummy"}),
      q.args());
  q.start();
  EXPECT_EQ(std::vector<std::string>{std::string(Process::kMaxArgLength, 'a') + " -v speed=4 -dummy"},
            readAll(q));
}

TEST(ProcessTest, StdinFromGivenDescriptorAndRawPumping) {
  int fds[2];
  // Close-on-exec matters here: if cat inherited a copy of the write end, resetting writeEnd would
  // not end its input and readAll would time out.
  ASSERT_EQ(0, pipe2(fds, O_CLOEXEC));
  UniqueFd writeEnd(fds[1]);
  Process cat("cat");
  cat.setStdin(UniqueFd(fds[0]));
  cat.start();
  ASSERT_EQ(6, write(writeEnd.get(), "hello\n", 6));
  writeEnd.reset();
  EXPECT_EQ(std::vector<std::string>{"hello"}, readAll(cat));
  EXPECT_EQ(0, cat.getResult());

  Process pump("cat");
  pump.start();
  // Nothing has been sent yet, so it is the empty stdin pipe being writable that ends this wait.
  ASSERT_TRUE(pump.waitReady(10000));
  EXPECT_EQ(4, pump.writeRaw("data", 4));
  pump.closeStdin();
  std::string got;
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(pump.waitReady(10000));
    char buffer[16];
    ssize_t n = pump.readRaw(buffer, sizeof buffer);
    // 0 is the end of the output, reached once cat has seen its closed input and exited. EAGAIN
    // only means nothing is there yet, so the loop waits again.
    if (n == 0) break;
    if (n < 0) {
      ASSERT_EQ(EAGAIN, errno);
      continue;
    }
    got.append(buffer, n);
  }
  EXPECT_EQ("data", got);
  EXPECT_EQ(0, pump.getResult());
}

TEST(ProcessTest, EnlargePipeGrowsOnlyPipesAndNeverShrinks) {
  int fds[2];
  // With O_NONBLOCK a pipe that is too small shows up as a short write below instead of a test
  // that hangs.
  ASSERT_EQ(0, pipe2(fds, O_CLOEXEC | O_NONBLOCK));
  UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
  constexpr int kWanted = 256 * 1024;  // within the default pipe-max-size
  int size = Process::enlargePipe(readEnd.get(), kWanted);
  ASSERT_GE(size, kWanted);
  // The whole amount fits without a reader: the pipe really holds it.
  std::string data(kWanted, 'x');
  EXPECT_EQ(kWanted, write(writeEnd.get(), data.data(), data.size()));
  EXPECT_EQ(size, Process::enlargePipe(writeEnd.get(), 4096));

  testing::TempDir dir;
  testing::writeFile(dir.file("plain"), "not a pipe");
  UniqueFd file(open(dir.file("plain").c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_EQ(-1, Process::enlargePipe(file.get(), kWanted));
}

TEST(ProcessTest, EchoesLinesToOutputFileAtHighLogLevel) {
  testing::TempDir dir;
  // The slash in the user name must not make another directory level, and the counter 7 is padded
  // to three digits.
  std::string path = Process::outputFileName(dir.path(), "al/ice", 0, 7);
  EXPECT_EQ(dir.path() + "/al_ice/", path.substr(0, dir.path().size() + 8));
  EXPECT_EQ(".007", path.substr(path.size() - 4));
  auto p = shell("printf 'a\\r\\nb'");
  p->setOutputFile(path, 9);
  p->start();
  readAll(*p);
  // The carriage return is gone and the unfinished last line has gained a line end. The file is
  // read while p still lives, so the echo must have reached it by the end of the output.
  EXPECT_EQ("a\nb\n", testing::readFile(path));
}

TEST(ProcessTest, ChildWritesTraceMarksWhenAskedTo) {
  testing::TempDir dir;
  Log& log = Log::get();
  const std::string logDir = log.logDir();
  log.setDebug("Server Process::start");
  log.setLogDir(dir.path());
  struct Case {
    std::string program;
    std::string marks;
  } cases[] = {
      {"true", "1\n2\n3\n4\n"},
      {"kelvane-no-such-program", "1\n2\n3\n4\n5\n"},
  };
  // Marks 1 to 4 come before the exec. A successful exec replaces the child's code, so mark 5
  // appears only when the program could not be run.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    Process p(c.program);
    p.start();
    p.getResult();
    // getResult() has reaped the child, so its marks are complete, and pid() must still give the
    // old number.
    EXPECT_EQ(c.marks, testing::readFile(dir.path() + "/childs/" + std::to_string(p.pid())));
  }
  log.setDebug("");
  log.setLogDir(logDir);
}

}  // namespace
}  // namespace kelvane
