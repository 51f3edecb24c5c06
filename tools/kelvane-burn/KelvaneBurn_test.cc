// kelvane-burn driven as a program against the real daemon on simulated
// drives: uploads, refusals and their exit status, the output modes, and
// data, audio, copy and blank jobs.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>
#include <thread>

#include "base/UniqueFd.h"
#include "client/Accounts.h"
#include "testing/Daemon.h"
#include "testing/IsoFiles.h"
#include "testing/JsonParser.h"
#include "testing/ProtocolClient.h"
#include "testing/TempDir.h"
#include "testing/TestCertificate.h"

// posix_spawn takes the environment as an argument, so RunningClient hands over this process's own
// for the client to inherit.
extern char** environ;

namespace kelvane::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// kClient is built from kBin, so the two must stay in this order: within one source file such
// constants are initialised from top to bottom.
const std::string kBin = KELVANE_BINARY_DIR;
const std::string kClient = kBin + "/kelvane-burn";

// A status of -1 means there is no exit status to report, as when burnOnTerminal cannot fork or
// the client was ended by a signal.
struct ClientRun {
  int status = -1;
  std::string output;
};

// Runs kelvane-burn against the daemon with the arguments.
ClientRun burn(const Daemon& daemon, std::vector<std::string> args,
               std::chrono::seconds timeout = std::chrono::seconds(120)) {
  // The test's own arguments follow the daemon's --port, so a test can name another port and the
  // later one counts. The "unreachable" case depends on this.
  std::vector<std::string> argv = {kClient, "--port", std::to_string(daemon.port())};
  argv.insert(argv.end(), args.begin(), args.end());
  ClientRun r;
  r.status = runCommand(argv, &r.output, timeout);
  return r;
}

// Runs kelvane-burn with its output on a pseudo-terminal.
ClientRun burnOnTerminal(const Daemon& daemon, std::vector<std::string> args) {
  std::vector<std::string> argv = {kClient, "--port", std::to_string(daemon.port())};
  argv.insert(argv.end(), args.begin(), args.end());
  // execv wants a null-terminated array of mutable pointers. These point into the strings of argv,
  // so argv must not change from here on. All of it is prepared before the fork, which leaves the
  // child nothing to do but execv.
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  int master = -1;
  // The child gets the terminal's other side as its standard input, output and error, so the
  // client sees a real terminal and chooses its output mode accordingly.
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    execv(cargv[0], cargv.data());
    // Reached only if execv failed. _exit skips the exit handlers and stream buffers copied from
    // the test process, which would otherwise run or be printed twice; 127 is the shell's status
    // for a command that cannot be run.
    _exit(127);
  }
  ClientRun r;
  if (pid < 0) return r;
  UniqueFd fd(master);
  auto deadline = Clock::now() + std::chrono::seconds(120);
  char buf[4096];
  // Each poll waits at most a second, so the deadline is looked at even while the client prints
  // nothing. Reading on until the client has gone also keeps it from blocking on a full terminal
  // buffer.
  while (Clock::now() < deadline) {
    pollfd p{fd.get(), POLLIN, 0};
    if (poll(&p, 1, 1000) <= 0) continue;
    ssize_t n = read(fd.get(), buf, sizeof buf);
    if (n <= 0) break;  // EIO once the client has gone
    r.output.append(buf, static_cast<size_t>(n));
  }
  int status = 0;
  // Gives the client up to 100 times 50 ms, five seconds, to exit after its output ended. If the
  // loop has already collected it, the waitpid below returns -1 instead of 0, so the kill is
  // skipped and status keeps the value from the loop.
  for (int i = 0; i < 100 && waitpid(pid, &status, WNOHANG) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (waitpid(pid, &status, WNOHANG) == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// A failing kelvane-vdrive is recorded here together with its output, so callers can ignore the
// return value. The failure is not fatal: the calling test goes on.
int vdrive(const Daemon& daemon, std::vector<std::string> args, std::string* out = nullptr) {
  std::vector<std::string> argv = {kBin + "/kelvane-vdrive", "--dir", daemon.vdriveDir()};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string text;
  int rc = runCommand(argv, &text);
  if (out) *out = text;
  EXPECT_EQ(0, rc) << text;
  return rc;
}

// A terminal turns "\n" into "\r\n", so the "\r" at a line's end is dropped and both kinds of run
// compare alike: "a\r\nb\n" gives "a" and "b". A "\r" inside a line, as the progress bars print
// it, stays, and a final newline adds no empty line.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// Blank lines at the end are passed over; a text without any other line gives an empty string.
std::string lastLine(const std::string& text) {
  auto lines = linesOf(text);
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines.empty() ? "" : lines.back();
}

Daemon::Options withConfig(std::map<std::string, std::string> config) {
  Daemon::Options options;
  options.config = std::move(config);
  return options;
}

// An account anna with the password "pw 1" and the file that holds it.
std::string addAnna(const Daemon& daemon, const TempDir& dir) {
  // The daemon is already running when this is written, so the tests that log in rely on it seeing
  // an accounts file that appears after its start. Each line holds name, password hash and mail
  // address, separated by colons.
  writeFile(daemon.configDir() + "/accounts",
            "anna:" + Accounts::hashPassword("pw 1") + ":anna@example.org\n");
  // The file ends in a newline while the hash covers "pw 1" alone, so logging in also shows that
  // the client leaves the line end out of the password.
  writeFile(dir.file("password"), "pw 1\n");
  return dir.file("password");
}

// Sets access and modification time to the same whole second. ASSERT_EQ returns from this function
// only, so after a failure the caller still carries on.
void setTimes(const std::string& path, time_t t) {
  timespec times[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), times, 0)) << path;
}

// A tree with blanks, a percent sign and non-ASCII in its names, an empty
// file and directory, a file of several upload blocks, and set modes and times.
void makeTree(const std::string& root) {
  fs::create_directories(root + "/sub dir/deep caf\xc3\xa9");
  fs::create_directories(root + "/empty dir");
  fs::create_directories(root + "/100%");
  writeFile(root + "/a b.txt", "first file\n");
  // The 17 bytes beyond 3 MiB keep the size from being a round number, so the end of the file has
  // to be handled as a partial piece.
  std::string big(3 * 1024 * 1024 + 17, '\0');
  // Neighbouring bytes differ, so a shifted byte changes the digest. Byte 1, for example, is 7919
  // >> 3 = 989, of which the low eight bits, 221, are kept.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) >> 3);
  writeFile(root + "/sub dir/big.bin", big);
  writeFile(root + "/sub dir/deep caf\xc3\xa9/\xe2\x82\xac note.txt", "x");
  writeFile(root + "/sub dir/deep caf\xc3\xa9/empty", "");
  writeFile(root + "/100%/x", "percent");
  chmod((root + "/a b.txt").c_str(), 0640);
  chmod((root + "/sub dir/big.bin").c_str(), 0755);
  chmod((root + "/100%/x").c_str(), 04750);  // sent without its set-user-id bit
  // The times come last because creating an entry inside a directory updates that directory's
  // modification time. Set any earlier, the times of "sub dir" and the directory below it would be
  // overwritten by the writes above.
  setTimes(root + "/a b.txt", 1600000000);
  setTimes(root + "/sub dir/big.bin", 1600000100);
  setTimes(root + "/sub dir/deep caf\xc3\xa9/\xe2\x82\xac note.txt", 1600000200);
  setTimes(root + "/sub dir/deep caf\xc3\xa9", 1500000000);
  setTimes(root + "/sub dir", 1400000000);
  setTimes(root + "/empty dir", 1300000000);
}

// A short stand-in for a file's bytes, so that a failure prints no binary.
std::string digest(const std::string& bytes) {
  // Both sides of a comparison are computed in the same test process, so std::hash need not give
  // the same value from one run or library to the next.
  return std::to_string(bytes.size()) + " bytes, hash " + std::to_string(std::hash<std::string>{}(bytes));
}

// Every entry under root: relative path -> "d <mtime>" or "f <mode> <mtime> <digest>".
std::map<std::string, std::string> describeTree(const std::string& root, bool withModes) {
  // Paths are relative to root and the map sorts them, so two trees in different places compare
  // with a plain ==, whatever order the directories are read in.
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    struct stat st;
    // lstat describes a link itself rather than its target. An entry that cannot be examined is
    // left out, and then shows up as a difference from the other tree.
    if (lstat(e.path().c_str(), &st) != 0) continue;
    std::string rel = fs::relative(e.path(), root).string();
    if (S_ISDIR(st.st_mode)) {
      out[rel] = "d " + std::to_string(st.st_mtime);
    } else {
      // The mode is printed in decimal: "a b.txt" with 0640 begins "f 416 1600000000 11 bytes".
      // Directories are described without their mode.
      std::string mode = withModes ? std::to_string(st.st_mode & 07777) + " " : "";
      out[rel] = "f " + mode + std::to_string(st.st_mtime) + " " + digest(readFile(e.path()));
    }
  }
  return out;
}

// Runs once for each pairing of the server's useUTF8 setting with the client's --name-encoding.
// Either way the names, contents, modes and times in the spool must equal those of the local tree,
// apart from the one mode adjusted below.
TEST(KelvaneBurnTest, UploadedTreeLandsByteForByteInTheSpool) {
  struct Case {
    const char* name;
    const char* useUTF8;
    const char* encoding;
  } cases[] = {{"bytes", "off", "bytes"}, {"unicode", "on", "unicode"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Daemon daemon(withConfig({{"useUTF8", c.useUTF8}}));
    TempDir dir;
    std::string password = addAnna(daemon, dir);
    makeTree(dir.file("tree"));
    ClientRun r = burn(daemon, {"--user", "anna", "--password-file", password, "--session", "photos",
                                "--name-encoding", c.encoding, "upload", dir.file("tree")});
    ASSERT_EQ(0, r.status) << r.output << daemon.output();
    // The password must not turn up in what the client prints.
    EXPECT_EQ(std::string::npos, r.output.find("pw 1"));
    const std::string track = daemon.spoolDir() + "/anna-photos/track001";
    ASSERT_TRUE(fs::is_directory(track)) << r.output;
    std::map<std::string, std::string> expected = describeTree(dir.file("tree"), true);
    std::string& x = expected["100%/x"];
    // Locally the mode is 04750, printed as 2536. The search from position 2 finds the blank after
    // that number, so only "f 2536" is replaced and the time and digest stay: 0750 is 7*64 + 5*8 =
    // 488.
    x = "f 488" + x.substr(x.find(' ', 2));  // 0750
    EXPECT_EQ(expected, describeTree(track, true));
  }
}

// A stand-in server that greets, then either answers every line with OK and
// hangs up in the middle of a blank, as a crashing server would, or says
// nothing more, as a hung one would.
class BrokenServer {
 public:
  enum class Fault { kHangsUp, kFallsSilent };
  // The port in addr is 0, so the kernel picks a free one, and getsockname reads it back for
  // port(). The socket listens before the thread starts, so a client can connect even if serve has
  // not yet reached accept. The thread comes last because it uses the members set before it.
  explicit BrokenServer(Fault fault) : fault_(fault) {
    listener_.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    listen(listener_.get(), 1);
    thread_ = std::thread([this] { serve(); });
  }
  // Shutting the listener down wakes serve if it still waits for a client. The join is required,
  // since destroying a thread that is still joinable ends the program. With a client connected,
  // serve returns when that client leaves or after its 20 seconds.
  ~BrokenServer() {
    shutdown(listener_.get(), SHUT_RDWR);
    thread_.join();
  }
  int port() const { return port_; }

 private:
  void serve() {
    pollfd p{listener_.get(), POLLIN, 0};
    if (poll(&p, 1, 20000) <= 0) return;
    UniqueFd peer(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!peer) return;
    // Without MSG_NOSIGNAL, writing to a client that has already gone would raise SIGPIPE and end
    // the whole test program.
    auto say = [&](const std::string& text) { send(peer.get(), text.data(), text.size(), MSG_NOSIGNAL); };
    std::string buffer;
    bool greeted = false;
    auto deadline = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < deadline) {
      pollfd q{peer.get(), POLLIN, 0};
      if (poll(&q, 1, 500) <= 0) continue;
      char chunk[1024];
      ssize_t n = recv(peer.get(), chunk, sizeof chunk, 0);
      if (n <= 0) return;
      // A recv may bring half a line or several at once, so the bytes are collected here and only
      // complete pieces are taken out below.
      buffer.append(chunk, static_cast<size_t>(n));
      if (!greeted) {
        // The client's opening request ends with an empty line, and the greeting must wait for it.
        // Whatever follows those four bytes stays in the buffer and is treated as commands.
        size_t end = buffer.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        buffer.erase(0, end + 4);
        say("INFO Kelvane 1.0.0\nOK connected\n");
        greeted = true;
      }
      // The connection stays open and is still read, but nothing is answered, so the client can
      // notice only through its own time limit.
      if (fault_ == Fault::kFallsSilent) continue;
      for (size_t nl; (nl = buffer.find('\n')) != std::string::npos;) {
        std::string line = buffer.substr(0, nl);
        buffer.erase(0, nl + 1);
        // Two progress lines but no final OK or ERR are sent, so the client is in the middle of
        // the command when peer is closed on return.
        if (line.compare(0, 6, "blank ") == 0) {
          say("HINT cdrecord started\nHINT percentDone 10.000000\n");
          return;  // hangs up
        }
        say("OK \n");
      }
    }
  }

  Fault fault_;
  UniqueFd listener_;
  int port_ = 0;
  std::thread thread_;
};

TEST(KelvaneBurnTest, ExitStatusTellsWhatWentWrong) {
  // Both settings are turned off to provoke refusals: one for a client without a login, the other
  // for the copy command.
  Daemon daemon(withConfig({{"anonymousUse", "off"}, {"copySupport", "off"}}));
  TempDir dir;
  std::string password = addAnna(daemon, dir);
  writeFile(dir.file("wrong"), "guess\n");
  const std::string nobody = std::to_string(Daemon::freePort());
  // An empty message is found at position 0 of any output, so it checks nothing. The absent text
  // guards two things: that a password is not echoed ("guess", "pw 1"), and that a refused job
  // went no further, as when "Upload" must not appear after --verify was refused.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    const char* lastLine;  // empty: only the status is checked
    const char* message;   // a text the output must hold
    const char* absent;    // a text it must not hold
  } cases[] = {
      {"unreachable", {"--port", nobody, "sessions"}, 3, "", "cannot connect to 127.0.0.1 port", "ERR"},
      {"wrong password",
       {"--user", "anna", "--password-file", dir.file("wrong"), "sessions"},
       4,
       "ERR Invalid password.",
       "login as anna refused",
       "guess"},
      {"unknown user",
       {"--user", "bert", "--password-file", password, "sessions"},
       4,
       "ERR Unknown user.",
       "login as bert refused",
       "pw 1"},
      {"anonymous", {"sessions"}, 4, "ERR Anonymous use is not permitted.", "needs a login", "HINT"},
      {"refused command",
       {"--user", "anna", "--password-file", password, "copy"},
       1,
       "ERR not supported",
       "",
       "Please insert"},
      // Refused before the files are sent.
      {"refused option",
       {"--user", "anna", "--password-file", password, "--verify", "burn", password},
       1,
       "ERR not supported",
       "sending setVerify",
       "Upload"},
      {"usage", {"blank", "sometimes"}, 2, "", "blank takes fast, all or session", "OK"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClientRun r = burn(daemon, c.args);
    EXPECT_EQ(c.status, r.status) << r.output;
    if (*c.lastLine) {
      EXPECT_EQ(c.lastLine, lastLine(r.output));
    }
    EXPECT_NE(std::string::npos, r.output.find(c.message)) << r.output;
    EXPECT_EQ(std::string::npos, r.output.find(c.absent)) << r.output;
  }

  // These cases need a server that fails, so they run against BrokenServer instead of the daemon.
  // Both must end with status 5, kDropped, and the message must name the command that was under
  // way.
  struct Broken {
    BrokenServer::Fault fault;
    std::vector<std::string> args;
    const char* message;
  } broken[] = {
      {BrokenServer::Fault::kHangsUp, {"blank", "fast"}, "the server closed the connection during blank"},
      {BrokenServer::Fault::kFallsSilent,
       {"--timeout", "1", "sessions"},
       "the server said nothing for too long during setProtocol"},
  };
  for (const Broken& b : broken) {
    SCOPED_TRACE(b.message);
    BrokenServer server(b.fault);
    std::vector<std::string> argv = {kClient, "--port", std::to_string(server.port())};
    argv.insert(argv.end(), b.args.begin(), b.args.end());
    std::string out;
    EXPECT_EQ(5, runCommand(argv, &out)) << out;
    EXPECT_NE(std::string::npos, out.find(b.message)) << out;
  }
}

TEST(KelvaneBurnTest, MachineModePrintsEveryServerLineUnchanged) {
  Daemon daemon;
  TempDir dir;
  std::string password = addAnna(daemon, dir);
  // The second session name holds a blank, so that the listing below can show it encoded as
  // "two%20words" on the wire and decoded for people.
  writeFile(dir.file("file"), "data");
  for (const char* session : {"one", "two words"}) {
    ClientRun r = burn(daemon, {"--user", "anna", "--password-file", password, "--session", session, "upload",
                                dir.file("file")});
    ASSERT_EQ(0, r.status) << r.output;
  }
  // Asked to speak at once, or after its ten seconds of silence, the server
  // says the same.
  for (bool wait : {false, true}) {
    SCOPED_TRACE(wait ? "waiting for the greeting" : "KLVP request");
    std::vector<std::string> args = {"--machine", "--user", "anna", "--password-file", password, "sessions"};
    if (wait) args.insert(args.begin(), "--wait-greeting");
    ClientRun r = burn(daemon, args);
    EXPECT_EQ(0, r.status) << r.output;
    // The greeting is fetched over a separate connection, so the test need not spell it out. The
    // five replies added next answer what the client sends before the listing, the last of them
    // being the login.
    std::vector<std::string> expected = ProtocolClient(daemon.port()).greeting();
    for (const char* line : {"OK ", "OK ", "OK ", "OK ", "OK LOGIN completed"}) expected.push_back(line);
    // The other four lines are the two sessions, the OK of listSessions and the OK of quit. ASSERT
    // is needed because the lines below index and slice by these counts.
    std::vector<std::string> lines = linesOf(r.output);
    // The directory order decides the order of the sessions.
    ASSERT_EQ(expected.size() + 4, lines.size()) << r.output;
    EXPECT_EQ(expected, std::vector<std::string>(lines.begin(), lines.begin() + expected.size()));
    // Only the two session lines are sorted; every other line must stand exactly where the
    // protocol puts it.
    std::vector<std::string> sessions(lines.begin() + expected.size(), lines.begin() + expected.size() + 2);
    std::sort(sessions.begin(), sessions.end());
    EXPECT_EQ((std::vector<std::string>{"HINT one", "HINT two%20words"}), sessions);
    EXPECT_EQ("OK ", lines[lines.size() - 2]);  // listSessions
    EXPECT_EQ("OK ", lines.back());             // quit
  }

  // The same listing for people: names decoded, no protocol words.
  ClientRun r = burn(daemon, {"--user", "anna", "--password-file", password, "sessions"});
  EXPECT_EQ(0, r.status) << r.output;
  std::vector<std::string> names = linesOf(r.output);
  std::sort(names.begin(), names.end());
  EXPECT_EQ((std::vector<std::string>{"one", "two words"}), names);
}

// The daemon configuration for burning on the simulated drives: discs stay
// in the writer after the job so that the test can look at them.
Daemon::Options burningDaemon(bool withVerify) {
  return withConfig({{"ejectOnDone", "off"}, {"copySupport", "on"}, {"verify", withVerify ? "on" : "off"}});
}

// The simulated writers get a blank CD-R a second after the server opens the tray.
void feedBlankDiscs(const Daemon& daemon) { vdrive(daemon, {"autofeed", "cd-r", "--delay", "1"}); }

TEST(KelvaneBurnTest, ProgressBarsOnATerminalPlainLinesOtherwise) {
  Daemon daemon(burningDaemon(false));
  feedBlankDiscs(daemon);
  TempDir dir;
  fs::create_directories(dir.file("tree"));
  writeFile(dir.file("tree/big.bin"), std::string(3 * 1024 * 1024, 'k'));
  // Without an option the output decides: bars on a terminal, plain lines on a pipe. The last two
  // cases show that --progress overrides this in both directions.
  struct Case {
    const char* name;
    bool terminal;
    std::vector<std::string> options;
    bool bars;
  } cases[] = {
      {"terminal", true, {}, true},
      {"pipe", false, {}, false},
      {"pipe, forced", false, {"--progress=always"}, true},
      {"terminal, plain", true, {"--progress", "never"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.options;
    args.push_back("burn");
    args.push_back(dir.file("tree"));
    ClientRun r = c.terminal ? burnOnTerminal(daemon, args) : burn(daemon, args);
    EXPECT_EQ(0, r.status) << r.output;
    EXPECT_EQ("OK cdrecord success", lastLine(r.output)) << r.output;
    EXPECT_NE(std::string::npos, r.output.find("Writer reserved, waiting for a disc")) << r.output;
    // A bar is redrawn in place, so each state starts with "\r" and all of them remain in the
    // captured output. That is why a full upload bar and a writing bar stopped after ten marks can
    // both be found once the run is over.
    if (c.bars) {
      EXPECT_NE(std::string::npos,
                r.output.find("\rUploading          [##############################] 100%"))
          << r.output;
      EXPECT_NE(std::string::npos, r.output.find("\rWriting            [##########----")) << r.output;
      EXPECT_NE(std::string::npos, r.output.find("\rFixating")) << r.output;
    } else {
      // "\x1b[K" is the terminal sequence that erases to the end of the line; plain output must
      // not contain it, even on a terminal. The lines below are compared whole.
      EXPECT_EQ(std::string::npos, r.output.find("\x1b[K")) << r.output;
      std::vector<std::string> lines = linesOf(r.output);
      for (const char* line : {"Uploading: 100%", "Making the image ...", "Writing: 60%", "Writing: 100%",
                               "Fixating ...", "CD was closed"})
        EXPECT_NE(lines.end(), std::find(lines.begin(), lines.end(), line)) << line << r.output;
    }
  }
  ClientRun r = burn(daemon, {"--quiet", "burn", dir.file("tree")});
  EXPECT_EQ(0, r.status) << r.output;
  // Compared exactly: with --quiet nothing but the server's final line may appear, neither
  // progress nor the reservation message.
  EXPECT_EQ("OK cdrecord success\n", r.output);
}

// What a tree holds: relative path -> "dir" or the file's size and digest.
std::map<std::string, std::string> contentsOf(const std::string& root) {
  // Unlike describeTree this leaves out modes and times, so a disc's unpacked files can be
  // compared with the originals by name and content alone.
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root))
    out[fs::relative(e.path(), root).string()] = e.is_directory() ? "dir" : digest(readFile(e.path()));
  return out;
}

// The data sessions of the disc in a drive, unpacked: session1/..., ...
std::string unpackDisc(const Daemon& daemon, const std::string& drive, const TempDir& dir) {
  // The directory names contain the drive, so discs of different drives stay apart within one dir.
  // The exported image is also left there for callers: the data case below reads
  // export0/session1.iso again.
  const std::string exported = dir.file("export" + drive);
  fs::create_directories(exported);
  vdrive(daemon, {"export", drive, exported});
  const std::string unpacked = dir.file("disc" + drive);
  fs::create_directories(unpacked);
  std::string out;
  EXPECT_EQ(0, runCommand({"bsdtar", "-xf", exported + "/session1.iso", "-C", unpacked}, &out)) << out;
  return unpacked;
}

// The shell's "command -v" searches PATH and fails if nothing is found; the first missing tool
// settles the answer. The names go into the command unquoted, so they must be plain words.
bool haveTools(std::initializer_list<const char*> tools) {
  for (const char* tool : tools) {
    std::string out;
    if (runCommand({"sh", "-c", std::string("command -v ") + tool}, &out) != 0) return false;
  }
  return true;
}

// The client's default, each byte of a UTF-8 name sent as it is, to a
// server with useUTF8 off: every name reaches both of the disc's name
// spaces, and the names Joliet shows otherwise are printed with the result.
TEST(KelvaneBurnTest, NamesOfEveryLanguageBurnAndTheChangedOnesAreShown) {
  if (!haveTools({"bsdtar"})) GTEST_SKIP() << "needs bsdtar";
  Daemon daemon(burningDaemon(false));
  feedBlankDiscs(daemon);
  TempDir dir;
  // The emoji is U+1F600, which does not fit into one of Joliet's 16-bit characters, so the Joliet
  // name is expected to show "_" in its place.
  const std::string emoji = "Urlaub \xf0\x9f\x98\x80.jpg";
  // With ".txt" the name has 114 characters. The Joliet one is cut to 99 + 4 = 103, and the ending
  // is kept.
  const std::string longName(110, 'l');
  // Some literals are split because a hex escape takes every hex digit that follows: written in
  // one piece, "\x9c" would also swallow the "be" of "berblick". Each file has its own content, so
  // the comparison shows which file ended up under which name.
  const std::map<std::string, std::string> given = {{"\xc3\x9c"
                                                     "berblick.txt",
                                                     "de"},
                                                    {"\xc5\x82\xc3\xb3"
                                                     "d\xc5\xba.txt",
                                                     "pl"},
                                                    {"\xe6\x97\xa5\xe6\x9c\xac.txt", "ja"},
                                                    {emoji, "emoji"},
                                                    {longName + ".txt", "long"}};
  fs::create_directories(dir.file("tree"));
  for (const auto& [name, data] : given) writeFile(dir.file("tree/" + name), data);
  ClientRun r = burn(daemon, {"burn", dir.file("tree")});
  ASSERT_EQ(0, r.status) << r.output << daemon.output();
  EXPECT_NE(std::string::npos, r.output.find("Joliet name changed: " + emoji + " -> Urlaub _.jpg\n"))
      << r.output;
  EXPECT_NE(std::string::npos, r.output.find("Joliet name shortened: " + longName + ".txt -> " +
                                             std::string(99, 'l') + ".txt\n"))
      << r.output;
  const std::string exported = dir.file("export");
  vdrive(daemon, {"export", "0", exported});
  // Expected Joliet view: the same files with the same contents, only the two altered names
  // exchanged. The first isoFiles call below must still find every name as given.
  std::map<std::string, std::string> joliet = given;
  joliet.erase(emoji);
  joliet.erase(longName + ".txt");
  joliet["Urlaub _.jpg"] = "emoji";
  joliet[std::string(99, 'l') + ".txt"] = "long";
  EXPECT_EQ(given, isoFiles(exported + "/session1.iso", dir.file("rr")));
  EXPECT_EQ(joliet, isoFiles(exported + "/session1.iso", dir.file("joliet"), false, IsoNames::kJoliet));
}

TEST(KelvaneBurnTest, BurnsCopiesAndBlanksOnTheSimulatedDrives) {
  if (!haveTools({"bsdtar", "isoinfo", "sox", "lame", "oggenc", "genisoimage"}))
    GTEST_SKIP() << "needs bsdtar, isoinfo, sox, lame, oggenc and genisoimage";
  Daemon daemon(burningDaemon(false));
  TempDir dir;
  makeTree(dir.file("tree"));
  std::string out;
  // The sources differ on purpose: three seconds of stereo at 44100 Hz as MP3 and two seconds of
  // mono at 22050 Hz as Ogg Vorbis, so the second has to be converted for an audio CD. master.iso
  // is made from the same tree, which lets the copied disc be compared with that tree too.
  ASSERT_EQ(0, runCommand({"sh", "-c",
                           "cd " + dir.path() +
                               " && sox -n -r 44100 -c 2 -b 16 a.wav synth 3 sine 440"
                               " && sox -n -r 22050 -c 1 -b 16 b.wav synth 2 sine 660"
                               " && lame --quiet a.wav one.mp3 && oggenc -Q b.wav -o two.ogg"
                               " && genisoimage -quiet -R -J -o master.iso tree"},
                          &out))
      << out;
  // Writer 0 holds the disc the job gets; its tray closes again with the
  // disc in whenever the job opens it, so the written disc stays to be read.
  vdrive(daemon, {"autoclose", "on", "--delay", "1", "0", "2"});

  const auto sameFilesAsTheTree = [&](const char* drive) {
    std::string unpacked = unpackDisc(daemon, drive, dir);
    EXPECT_EQ(contentsOf(dir.file("tree")), contentsOf(unpacked));
  };
  // The check functions run later, inside the loop, and capture by reference, so daemon, dir and
  // the lambda above must outlive the table.
  struct Case {
    const char* name;
    std::vector<std::string> insert;  // kelvane-vdrive insert arguments for writer 0
    std::vector<std::string> args;
    const char* shows;            // a line the run must print
    std::function<void()> check;  // what must be on the disc afterwards
  } cases[] = {
      {"data",
       {"cd-r"},
       {"--volume-id", "My Disc", "burn", dir.file("tree")},
       "Making the image ...",
       [&] {
         // Must come first: it exports the disc to export0, from which isoinfo then reads the
         // volume name.
         sameFilesAsTheTree("0");
         std::string info;
         runCommand({"isoinfo", "-d", "-i", dir.file("export0/session1.iso")}, &info);
         EXPECT_NE(std::string::npos, info.find("Volume id: My Disc\n")) << info;
       }},
      {"audio",
       {"cd-r"},
       {"audio", dir.file("one.mp3"), dir.file("two.ogg")},
       "Writing ...",
       [&] {
         const std::string exported = dir.file("audio");
         fs::create_directories(exported);
         vdrive(daemon, {"export", "0", exported});
         // 3 and 2 seconds of CD audio (176400 bytes a second), with the
         // decoders' padding of at most a second.
         struct Track {
           // One second is 44100 samples of two channels at two bytes, 176400 bytes. For
           // track01.wav the size must therefore be at least 529200 and below 4 * 176400 + 44 =
           // 705644, the 44 leaving room for a WAV header.
           const char* file;
           uintmax_t seconds;
         } tracks[] = {{"track01.wav", 3}, {"track02.wav", 2}};
         for (const Track& t : tracks) {
           SCOPED_TRACE(t.file);
           std::error_code ec;
           uintmax_t size = fs::file_size(exported + "/" + t.file, ec);
           EXPECT_FALSE(ec);
           EXPECT_GE(size, t.seconds * 176400);
           EXPECT_LT(size, (t.seconds + 1) * 176400 + 44);
         }
         EXPECT_FALSE(fs::exists(exported + "/track03.wav"));
       }},
      {"copy",
       {"cd-r"},
       {"copy"},
       "Please insert the master CD into the CD-ROM drive No. 1!",
       [&] { sameFilesAsTheTree("0"); }},
      {"blank",
       {"cd-rw", "--image", dir.file("master.iso")},
       {"blank", "fast"},
       "Blanking ...",
       [&] {
         // The disc went in with the master's image on it, so a listing of "CD-RW, blank" shows
         // that it was really erased.
         std::string list;
         vdrive(daemon, {"list"}, &list);
         EXPECT_NE(std::string::npos, list.find("medium:    CD-RW, blank")) << list;
       }},
  };
  // The master lies in drive 2 before any case runs, because the copy job reads it from there.
  vdrive(daemon, {"insert", "2", "cd-rom", "--image", dir.file("master.iso")});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts with a disc of its own in writer 0, so no check looks at what an earlier
    // case wrote.
    std::vector<std::string> insert = {"insert", "0"};
    insert.insert(insert.end(), c.insert.begin(), c.insert.end());
    vdrive(daemon, insert);
    // Plain progress puts each message on a line of its own, which the search for c.shows needs.
    std::vector<std::string> args = {"--progress=never"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ClientRun r = burn(daemon, args);
    EXPECT_EQ(0, r.status) << r.output << daemon.output();
    EXPECT_EQ("OK cdrecord success", lastLine(r.output)) << r.output;
    std::vector<std::string> lines = linesOf(r.output);
    EXPECT_NE(lines.end(), std::find(lines.begin(), lines.end(), c.shows)) << r.output;
    c.check();
  }
}

// kelvane-burn running in the background, its output read as it comes.
class RunningClient {
 public:
  RunningClient(const Daemon& daemon, std::vector<std::string> args) {
    std::vector<std::string> argv = {kClient, "--port", std::to_string(daemon.port())};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    int fds[2];
    // The close-on-exec flag keeps the original pipe ends out of the client; the copies that dup2
    // makes for its output do not carry the flag. If no pipe can be made, output_ and pid_ stay
    // unset, so waitFor returns false and finish returns -1.
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    // Closed when the constructor returns. If the test kept a write end open, the pipe would not
    // end with the client and finish would read until its timeout.
    UniqueFd writeEnd(fds[1]);
    output_.reset(fds[0]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), STDERR_FILENO);
    // Reading standard input gives end of file at once, so the client cannot wait for input from
    // the terminal the tests run on.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // Ctrl-C as a terminal delivers it: not blocked, not ignored.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // A blocked or ignored SIGINT is inherited across exec, and a test runner started in the
    // background may well ignore it. The mask and the default action take effect only through the
    // two flags set below.
    sigset_t none, sigint;
    sigemptyset(&none);
    sigemptyset(&sigint);
    sigaddset(&sigint, SIGINT);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &sigint);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    // posix_spawn returns the error instead of setting errno. pid_ goes back to -1 so that finish
    // and the destructor know there is no child to wait for.
    if (posix_spawn(&pid_, cargv[0], &actions, &attr, cargv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  ~RunningClient() {
    // Covers tests that stop early on a failed assertion, and a client that finish gave up on.
    // After a successful finish pid_ is -1, so a process that has since been given the same number
    // is not hit.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  /// Reads until the output holds text; false at the end of the output or
  /// after the timeout.
  bool waitFor(const std::string& text, std::chrono::seconds timeout = std::chrono::seconds(60)) {
    auto deadline = Clock::now() + timeout;
    // Searches everything read so far before reading more, so text that arrived during an earlier
    // call is found at once. Nothing is consumed: waiting twice for the same text succeeds
    // immediately the second time.
    while (output().find(text) == std::string::npos) {
      if (Clock::now() > deadline || !readSome(deadline)) return false;
    }
    return true;
  }
  /// Reads the rest of the output and returns the exit status (-1 if none).
  int finish(std::chrono::seconds timeout = std::chrono::seconds(120)) {
    auto deadline = Clock::now() + timeout;
    // Reading to the end comes before waiting for the process, because a client blocked on a full
    // pipe would not exit.
    while (Clock::now() < deadline && readSome(deadline)) {
    }
    int status = 0;
    if (pid_ <= 0) return -1;
    // Allows 50 times 100 ms, five seconds, for the exit. Once the loop has collected the client,
    // the next waitpid returns -1 rather than 0, and status still holds what the loop got.
    for (int i = 0; i < 50 && waitpid(pid_, &status, WNOHANG) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (waitpid(pid_, &status, WNOHANG) == 0) return -1;  // the destructor kills it
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // Call it only while the client is running: pid_ is -1 otherwise, and kill would then address
  // every process it may signal. The waitFor asserted before it in the test makes sure of that.
  void interrupt() { kill(pid_, SIGINT); }
  const std::string& output() const { return text_; }

 private:
  // True means that reading may go on, either because data came or because nothing came yet and
  // the deadline is still ahead. False means the output has ended or the time is up.
  bool readSome(Clock::time_point deadline) {
    if (!output_) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{output_.get(), POLLIN, 0};
    // The wait is kept between 0 and 500 ms: with two minutes left it is 500, with the deadline 20
    // ms past it is 0. A negative value would make poll wait without limit.
    if (poll(&p, 1, static_cast<int>(std::max<long>(0, std::min<long>(left.count(), 500)))) <= 0)
      return Clock::now() < deadline;
    char buf[4096];
    ssize_t n = read(output_.get(), buf, sizeof buf);
    if (n <= 0) {
      // With the descriptor closed, later calls return false at once instead of reading a finished
      // pipe again.
      output_.reset();
      return false;
    }
    text_.append(buf, static_cast<size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  UniqueFd output_;
  std::string text_;
};

TEST(KelvaneBurnTest, CtrlCEndsTheWaitForADisc) {
  Daemon daemon;  // no disc comes: the job waits for one
  TempDir dir;
  writeFile(dir.file("file"), "data");
  RunningClient client(daemon, {"burn", dir.file("file")});
  // The signal is sent only once the reservation exists, so it is the wait for a disc that gets
  // interrupted and not the upload.
  ASSERT_TRUE(client.waitFor("Writer reserved, waiting for a disc\n")) << client.output();
  client.interrupt();
  // Status 1 is the server's ERR passed on. Had the signal simply ended the client, finish would
  // return -1, so this shows that the client cancels and still waits for the final answer.
  EXPECT_EQ(1, client.finish()) << client.output();
  EXPECT_NE(std::string::npos, client.output().find("Cancelling: the server stops waiting"))
      << client.output();
  EXPECT_EQ("ERR reservation cancelled", lastLine(client.output()));
}

TEST(KelvaneBurnTest, BurnsOverTLSWhileTheCertificateIsRenewed) {
  if (!haveTools({"bsdtar"})) GTEST_SKIP() << "needs bsdtar";
  TempDir dir;
  const std::string cert = dir.file("cert.pem"), key = dir.file("key.pem");
  // Each certificate is its own authority; the client trusts the first.
  auto install = [&](const std::string& name) {
    // The copy must be made before the rename, which moves the certificate away. Certificate and
    // key are both in place before the caller starts the daemon or signals it, so the daemon finds
    // a matching pair.
    TestCertificate made = TestCertificate::make(dir.path(), name);
    fs::copy_file(made.certificateFile, dir.file(name + "-ca.pem"));
    ASSERT_EQ(0, rename(made.certificateFile.c_str(), cert.c_str()));
    ASSERT_EQ(0, rename(made.keyFile.c_str(), key.c_str()));
  };
  install("first");
  Daemon::Options options = burningDaemon(false);
  options.config["TLScertificateFile"] = cert;
  options.config["TLSkeyFile"] = key;
  options.config["TLSonly"] = "on";
  Daemon daemon(options);
  makeTree(dir.file("tree"));

  RunningClient client(daemon, {"--host", "localhost", "--ca", dir.file("first-ca.pem"), "--progress=never",
                                "burn", dir.file("tree")});
  ASSERT_TRUE(client.waitFor("Writer reserved, waiting for a disc\n")) << client.output();

  install("second");
  // The signal is handled in the daemon's own time, so the test waits for its message before
  // probing; otherwise a probe could still meet the old certificate.
  kill(daemon.pid(), SIGHUP);
  ASSERT_TRUE(daemon.waitForOutput("TLS certificate renewed")) << daemon.output();
  // New connections get the new certificate at once...
  const std::string probe =
      "openssl s_client -verify_return_error -connect 127.0.0.1:" + std::to_string(daemon.port()) +
      " -CAfile ";
  std::string out;
  EXPECT_EQ(0, runCommand({"/bin/sh", "-c", probe + dir.file("second-ca.pem") + " </dev/null"}, &out)) << out;
  EXPECT_NE(0, runCommand({"/bin/sh", "-c", probe + dir.file("first-ca.pem") + " </dev/null"}, &out));

  // ...while the burn goes on in the session it started with.
  vdrive(daemon, {"insert", "0", "cd-r"});
  EXPECT_EQ(0, client.finish()) << client.output() << daemon.output();
  EXPECT_EQ("OK cdrecord success", lastLine(client.output()));
  EXPECT_EQ(contentsOf(dir.file("tree")), contentsOf(unpackDisc(daemon, "0", dir)));
}

TEST(KelvaneBurnTest, QueuedClientSeesItsPlaceThenBurns) {
  Daemon daemon(withConfig({{"CDwriters", "0,0,0"}}));  // one writer for two users
  TempDir dir;
  writeFile(dir.file("file"), "data");
  RunningClient first(daemon, {"burn", dir.file("file")});
  ASSERT_TRUE(first.waitFor("Writer reserved, waiting for a disc\n")) << first.output();
  // Started only when the first client holds the one writer, so the second has to queue with
  // exactly one job ahead of it.
  RunningClient second(daemon, {"burn", dir.file("file")});
  ASSERT_TRUE(second.waitFor("Waiting in the queue: 1 ahead\n")) << second.output();
  // The first gets its disc; once it is done the second gets the writer.
  vdrive(daemon, {"autofeed", "cd-r", "--delay", "1"});
  vdrive(daemon, {"insert", "0", "cd-r"});
  EXPECT_EQ(0, first.finish()) << first.output();
  EXPECT_EQ("OK cdrecord success", lastLine(first.output()));
  EXPECT_EQ(0, second.finish()) << second.output();
  EXPECT_EQ("OK cdrecord success", lastLine(second.output()));
  const std::string& out = second.output();
  // The place in the queue must be reported before the writer is reserved, not merely appear
  // somewhere.
  EXPECT_LT(out.find("Waiting in the queue: 1 ahead"), out.find("Writer reserved")) << out;
}

TEST(KelvaneBurnTest, AccountsAndProjectsLiveOnTheServer) {
  TempDir dir;
  // A mail program that keeps the message with the new password.
  writeFile(dir.file("mail"), "#!/bin/sh\ncat > \"$MAIL_BODY\"\n");
  chmod(dir.file("mail").c_str(), 0755);
  Daemon::Options options = burningDaemon(false);
  options.extraPath = {dir.path()};
  options.env = {{"MAIL_BODY", dir.file("body")}};
  Daemon daemon(options);
  // Starts from an empty list of accounts, so the first registration of bert succeeds and the
  // second, with another address, is refused because of the name.
  writeFile(daemon.configDir() + "/accounts", "");

  ClientRun r = burn(daemon, {"register", "bert", "bert@example.org"});
  EXPECT_EQ(0, r.status) << r.output;
  EXPECT_EQ("OK added", lastLine(r.output));
  std::string body = readFile(dir.file("body"));
  ASSERT_EQ(0u, body.find("User: bert, Password: ")) << body;
  // "User: bert, Password: " is 22 characters long, so the rest of the message goes into the
  // password file. The logins below therefore use the very password that was mailed.
  writeFile(dir.file("password"), body.substr(22));
  const std::vector<std::string> login = {"--user", "bert", "--password-file", dir.file("password")};
  // Puts the login options in front of the given arguments, so that each call below runs as bert.
  auto as = [&](std::vector<std::string> args) {
    args.insert(args.begin(), login.begin(), login.end());
    return burn(daemon, args);
  };
  r = burn(daemon, {"register", "bert", "other@example.org"});
  EXPECT_EQ(1, r.status) << r.output;
  EXPECT_EQ("ERR ID already in use.", lastLine(r.output));

  // A project names local paths; loading it shows them, burning it burns them.
  makeTree(dir.file("photo tree"));
  r = as({"save-project", "holiday", "data", dir.file("photo tree")});
  EXPECT_EQ(0, r.status) << r.output;
  r = as({"load-project", "holiday"});
  EXPECT_EQ(0, r.status) << r.output;
  EXPECT_EQ((std::vector<std::string>{"data", dir.file("photo tree")}), linesOf(r.output));
  r = as({"projects"});
  EXPECT_EQ(0, r.status) << r.output;
  EXPECT_EQ(0u, r.output.find("holiday ")) << r.output;

  vdrive(daemon, {"autoclose", "on", "--delay", "1", "0"});
  vdrive(daemon, {"insert", "0", "cd-r"});
  r = as({"--progress=never", "burn-project", "holiday"});
  EXPECT_EQ(0, r.status) << r.output << daemon.output();
  EXPECT_EQ("OK cdrecord success", lastLine(r.output));
  if (haveTools({"bsdtar"})) {
    EXPECT_EQ(contentsOf(dir.file("photo tree")), contentsOf(unpackDisc(daemon, "0", dir)));
  }

  // A named session stays on the server; burn with no paths burns it as it is.
  ASSERT_EQ(0, as({"--session", "s1", "upload", dir.file("photo tree")}).status);
  // The first burn's disc is still in the writer and already written, so the second burn gets a
  // new one.
  vdrive(daemon, {"insert", "0", "cd-r"});
  r = as({"--progress=never", "--session", "s1", "burn"});
  EXPECT_EQ(0, r.status) << r.output;
  EXPECT_EQ("OK cdrecord success", lastLine(r.output));
  if (haveTools({"bsdtar"})) {
    std::string unpacked = dir.file("disc0");
    // unpackDisc names its directories by drive alone. Files of the first disc left there could
    // pass for files of the second.
    fs::remove_all(unpacked);
    fs::remove_all(dir.file("export0"));
    EXPECT_EQ(contentsOf(dir.file("photo tree")), contentsOf(unpackDisc(daemon, "0", dir)));
  }
}

TEST(KelvaneBurnTest, DataDiscIsVerifiedAfterWriting) {
  if (!haveTools({"bsdtar"})) GTEST_SKIP() << "needs bsdtar";
  // The daemon itself has to allow verification. Without that setting --verify is answered with
  // "ERR not supported", as the exit status test expects.
  Daemon daemon(burningDaemon(true));
  TempDir dir;
  makeTree(dir.file("tree"));
  vdrive(daemon, {"autoclose", "on", "--delay", "1", "0"});
  vdrive(daemon, {"insert", "0", "cd-r"});
  ClientRun r = burn(daemon, {"--progress=never", "--verify", "burn", dir.file("tree")});
  EXPECT_EQ(0, r.status) << r.output << daemon.output();
  EXPECT_EQ("OK cdrecord success", lastLine(r.output)) << r.output;
  std::vector<std::string> lines = linesOf(r.output);
  EXPECT_NE(lines.end(), std::find(lines.begin(), lines.end(), "Verifying ...")) << r.output;
  EXPECT_NE(lines.end(), std::find(lines.begin(), lines.end(), "Verifying: 100%")) << r.output;
  EXPECT_EQ(contentsOf(dir.file("tree")), contentsOf(unpackDisc(daemon, "0", dir)));
}

}  // namespace
}  // namespace kelvane::testing

namespace kelvane::testing {
namespace {

// The digest of a file by sha256sum, apart from the client and the server.
std::string sha256sumOf(const std::string& path) {
  std::string out;
  EXPECT_EQ(0, runCommand({"sha256sum", path}, &out)) << out;
  // sha256sum prints 64 hex digits and then the file name. For a name with a backslash or a
  // newline it puts a backslash in front, which would shift the digits, so such names must stay
  // out of the tree.
  return out.substr(0, 64);
}

// A verify tool for the daemon that first changes a byte of "a b.txt" on
// the simulated disc in writer 0 when change is set, then compares.
std::string verifyTool(const TempDir& dir, bool change) {
  // Each variant gets its own directory, since both tools carry the same file name.
  std::string tool = dir.file(change ? "changing" : "plain");
  fs::create_directories(tool);
  std::string script = "#!/bin/sh\n";
  if (change)
    script += "IMAGE=$('" + kBin +
              "/kelvane-vdrive' image 0 | head -1)\n"
              "off=$(grep -abo 'first file' \"$IMAGE\" | head -1 | cut -d: -f1)\n"
              "printf 'F' | dd of=\"$IMAGE\" bs=1 seek=$off conv=notrunc 2>/dev/null\n";
  // exec replaces the shell with the real tool, so its arguments and exit status pass through
  // unchanged.
  script += "exec '" + kBin + "/KLVverify-dummy' \"$@\"\n";
  writeFile(tool + "/KLVverify-dummy", script);
  chmod((tool + "/KLVverify-dummy").c_str(), 0755);
  return tool + "/KLVverify";  // the simulation adds "-dummy"
}

TEST(KelvaneBurnTest, ReceiptIsSavedAndCheckedAgainstTheFilesUploaded) {
  TempDir dir;
  makeTree(dir.file("tree"));
  for (bool changedOnDisc : {false, true}) {
    SCOPED_TRACE(changedOnDisc ? "a byte changed on the disc" : "the disc as written");
    Daemon::Options options = burningDaemon(true);
    options.config["verifyPath"] = verifyTool(dir, changedOnDisc);
    Daemon daemon(options);
    vdrive(daemon, {"autoclose", "on", "--delay", "1", "0"});
    vdrive(daemon, {"insert", "0", "cd-r"});
    const std::string saved = dir.file(changedOnDisc ? "changed.json" : "receipt.json");
    ClientRun r = burn(
        daemon, {"--progress=never", "--verify", "--receipt", saved, "--check", "burn", dir.file("tree")});
    std::vector<std::string> lines = linesOf(r.output);
    auto has = [&](const std::string& line) {
      return std::find(lines.begin(), lines.end(), line) != lines.end();
    };
    EXPECT_TRUE(has("Receipt: " + saved)) << r.output;
    JsonValue receipt = parseJson(readFile(saved));
    // Every file with the checksum sha256sum gives for the original.
    std::map<std::string, std::string> sums, want;
    // The receipt's checksums are compared as a whole map, so a file that is missing or one too
    // many fails as surely as a wrong sum.
    for (const JsonValue& f : receipt["files"].items) sums[f["path"].text] = f["sha256"].text;
    for (const auto& e : fs::recursive_directory_iterator(dir.file("tree")))
      if (e.is_regular_file())
        want[fs::relative(e.path(), dir.file("tree")).string()] = sha256sumOf(e.path().string());
    EXPECT_EQ(sums, want);
    if (!changedOnDisc) {
      EXPECT_EQ(0, r.status) << r.output;
      EXPECT_TRUE(has("Checked: 5 files match the receipt, and the disc was read back and matched"))
          << r.output;
      EXPECT_EQ("OK cdrecord success", lastLine(r.output)) << r.output;
    } else {
      // The job fails its verification; the check names the file as well.
      EXPECT_EQ(1, r.status) << r.output;
      EXPECT_TRUE(has("kelvane-burn: differs on the disc: a b.txt")) << r.output;
      EXPECT_EQ("ERR 1 verify errors", lastLine(r.output)) << r.output;
    }
  }

  // Later, offline: the saved receipt against the local tree as it is now.
  struct Case {
    const char* name;
    std::function<void(const std::string& tree)> change;
    int status;
    const char* line;
  } cases[] = {
      {"unchanged", [](const std::string&) {}, 0,
       "Checked: 5 files match the receipt; the disc was not read back"},
      {"a file changed", [](const std::string& t) { writeFile(t + "/100%/x", "PERCENT"); }, 7,
       "kelvane-burn: differs from the local file: 100%/x (TREE/100%/x)"},
      {"a file added", [](const std::string& t) { writeFile(t + "/new.txt", "new"); }, 7,
       "kelvane-burn: not on the disc: new.txt (TREE/new.txt)"},
      {"a file gone", [](const std::string& t) { fs::remove(t + "/a b.txt"); }, 7,
       "kelvane-burn: not among the local files: a b.txt"},
  };
  // The first receipt says the disc matched: "not read back" only shows for
  // one that says otherwise, so the unchanged case reads a copy marked so.
  std::string text = readFile(dir.file("receipt.json"));
  size_t at = text.find("\"verified\": true");
  ASSERT_NE(at, std::string::npos);
  // 16 is the length of "verified": true with its quotes. The assertion before it matters, because
  // replace throws if the text was not found.
  text.replace(at, 16, "\"verified\": false");
  writeFile(dir.file("unverified.json"), text);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string tree = dir.file(std::string("copy-") + c.name);
    // Each case changes a copy, so the tree stays intact for the next one. The copies get new
    // modification times, and since the unchanged one must still match, the check cannot depend on
    // times.
    fs::copy(dir.file("tree"), tree, fs::copy_options::recursive);
    c.change(tree);
    std::string out;
    // No port is given and the daemons of the loop above are gone, so this runs without any
    // server.
    int status = runCommand({kClient, "check", dir.file("unverified.json"), tree}, &out);
    EXPECT_EQ(c.status, status) << out;
    std::string line = c.line;
    // Replaces every TREE and then searches again from the start, so the path put in must not
    // contain that word itself.
    for (size_t p = line.find("TREE"); p != std::string::npos; p = line.find("TREE"))
      line.replace(p, 4, tree);
    std::vector<std::string> lines = linesOf(out);
    EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << out;
  }
}

}  // namespace
}  // namespace kelvane::testing
