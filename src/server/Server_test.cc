#include "server/Server.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <thread>

#include "base/Format.h"
#include "base/Log.h"
#include "base/UniqueFd.h"
#include "client/Accounts.h"
#include "client/ConnectionCounters.h"
#include "client/Engine.h"
#include "client/History.h"
#include "client/PamAuthenticator.h"
#include "config/Config.h"
#include "engine/DriveStatus.h"
#include "net/Socket.h"
#include "server/CommandRow.h"
#include "testing/SocketPair.h"
#include "testing/TempDir.h"
#include "web/LoginThrottle.h"

namespace kelvane {
namespace {

using testing::readFile;
using testing::writeFile;
using Lines = std::vector<std::string>;

// The client end of a socket pair whose other end a Server serves on its
// own thread. Every read is bounded in time.
class Connection {
 public:
  explicit Connection(const Server::Services& services) {
    testing::SocketPair pair = testing::socketPair();
    client_ = std::move(pair.client);
    socket_ = std::move(pair.server);
    socket_->setDrainWait(std::chrono::milliseconds(10));
    thread_ = std::thread([this, services] {
      {
        Server server(*socket_, services);
        server.run();
      }
      socket_->release();
    });
  }
  ~Connection() {
    client_.reset();  // ends the command loop
    thread_.join();
  }

  // MSG_NOSIGNAL turns a write to a closed peer into a failed assertion instead of a SIGPIPE that
  // would end the test process. ASSERT_EQ leaves just this function, so a caller such as command()
  // still goes on to read a reply.
  void send(const std::string& bytes) {
    ASSERT_EQ(static_cast<ssize_t>(bytes.size()),
              ::send(client_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL));
  }

  // Returns a line without its newline and keeps what arrived after it for the next call. An empty
  // optional stands for a closed stream, an error or ten seconds without data alike, so callers
  // can't tell a close from a silent server. An unfinished last line stays in the buffer and is
  // not returned.
  std::optional<std::string> readLine() {
    for (int rounds = 0; rounds < 100; ++rounds) {
      size_t nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      pollfd p{client_.get(), POLLIN, 0};
      // The wait applies to each round, not to the whole line; the round limit of the loop bounds
      // a peer that sends bytes but no newline.
      if (poll(&p, 1, 10000) <= 0) return std::nullopt;
      char buf[4096];
      ssize_t n = recv(client_.get(), buf, sizeof buf, 0);
      if (n <= 0) return std::nullopt;
      buffer_.append(buf, static_cast<size_t>(n));
    }
    return std::nullopt;
  }

  // Lines up to the final OK/ERR line, or up to the end ("<eof>").
  Lines reply() {
    Lines lines;
    while (auto line = readLine()) {
      lines.push_back(*line);
      // The blank is part of the match: a success without text arrives as "OK " and still ends the
      // reply, while a bare "OK" would be collected as an ordinary line.
      if (line->rfind("OK ", 0) == 0 || line->rfind("ERR ", 0) == 0) return lines;
    }
    lines.push_back("<eof>");
    return lines;
  }
  // Sends one line and waits for its whole reply, so commands sent this way stay in step with
  // their answers. Use send() where several lines or raw data must go out at once.
  Lines command(const std::string& line) {
    send(line + "\n");
    return reply();
  }
  std::string final(const std::string& line) { return command(line).back(); }
  /// No more bytes from the client; the server sees the end of its input.
  void finishSending() { ::shutdown(client_.get(), SHUT_WR); }

 private:
  UniqueFd client_;
  std::unique_ptr<Socket> socket_;
  // Bytes received but not yet returned as lines; one recv may bring several lines of a reply.
  std::string buffer_;
  std::thread thread_;
};

class ServerTest : public ::testing::Test {
 protected:
  // A configuration in a fresh directory; settings replace the defaults.
  void configure(std::map<std::string, std::string> settings, const std::string& greeting = "") {
    std::map<std::string, std::string> lines = {
        {"homeDir", dir_.file("home")},     {"logDir", dir_.file("log")}, {"spoolDir", dir_.file("spool")},
        {"exportDir", dir_.file("export")}, {"anonymousUse", "on"},       {"DVDSupport", "off"},
    };
    for (auto& [k, v] : settings) lines[k] = v;
    std::string text;
    for (auto& [k, v] : lines)
      if (!v.empty()) text += k + " = " + v + "\n";
    writeFile(dir_.file("config"), text);
    writeFile(dir_.file("greeting"), greeting);
    writeFile(dir_.file("waitForCD"), "insert\n");
    config_ = std::make_unique<Config>(dir_.file("config"));
    accounts_ = std::make_unique<Accounts>(config_->accountsFile());
    pam_ = std::make_unique<PamAuthenticator>(*config_);
    engine_ = std::make_unique<Engine>(*config_, history_, writers_);
    writeFile(config_->accountsFile(), "");
  }
  std::unique_ptr<Connection> connect() {
    return std::make_unique<Connection>(Server::Services{*config_, *accounts_, history_, *engine_, writers_,
                                                         readers_, connections_, loginThrottle_, *pam_});
  }
  // A connection past its greeting.
  std::unique_ptr<Connection> connected() {
    auto c = connect();
    Lines greeting = c->reply();
    EXPECT_EQ("OK connected", greeting.back());
    return c;
  }

  testing::TempDir dir_;
  std::unique_ptr<Config> config_;
  std::unique_ptr<Accounts> accounts_;
  History history_;
  DriveStatusTable writers_, readers_;
  ConnectionCounters connections_;
  LoginThrottle loginThrottle_;
  std::unique_ptr<PamAuthenticator> pam_;
  std::unique_ptr<Engine> engine_;
};

TEST_F(ServerTest, GreetingFollowsTheConfiguration) {
  const std::string info = std::string("INFO Kelvane ") + KELVANE_VERSION;
  struct Case {
    const char* name;
    std::map<std::string, std::string> settings;
    std::string greeting;
    Lines expected;
  } cases[] = {
      {"defaults",
       {},
       "",
       {info, "HINT anonymousUse", "HINT audioCDSupport", "HINT defaultSpeed 4", "HINT maxCopies 10",
        "HINT maxSpeed 8", "HINT mp3", "HINT verify", "OK connected"}},
      {"everything switched",
       {{"anonymousUse", "off"},
        {"audioCDSupport", "off"},
        {"cdrdao", "on"},
        {"copySupport", "on"},
        {"CDROM", "1,0,0"},
        {"defaultSpeed", "2"},
        {"DVDSupport", "on"},
        {"maxCopies", "1"},
        {"maxSpeed", "16"},
        {"MP3decoding", "off"},
        {"overburnSupport", "on"},
        {"verify", "off"}},
       "Welcome!\n\nlast line without newline",
       {info, "HINT cdrdao", "HINT copySupport", "HINT defaultSpeed 2", "HINT DVDplusRWSupport",
        "HINT maxSpeed 16", "HINT overburnSupport", "INFO Welcome!", "INFO ",
        "INFO last line without newline", "OK connected"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    configure(c.settings, c.greeting);
    EXPECT_EQ(c.expected, connect()->reply());
  }
}

TEST_F(ServerTest, RefusesWithConfigurationErrorAndCloses) {
  configure({{"portNo", "4711"}, {"bogusKey", "1"}});
  char host[256] = "";
  gethostname(host, sizeof host - 1);
  auto c = connect();
  EXPECT_EQ("ERR server configuration error - see http://" + std::string(host) + ":4711/ for details",
            c->reply().back());
  EXPECT_EQ(std::nullopt, c->readLine());  // closed without reading commands
}

// With a maximum of 2, the third client gets the refusal and no command loop.
TEST_F(ServerTest, RefusesConnectionsAboveMaximum) {
  configure({{"maxOpenConnections", "2"}});
  auto a = connected();
  auto b = connected();
  auto c = connect();
  EXPECT_EQ("ERR 2 users (the maximum) are already connected", c->reply().back());
  EXPECT_EQ(std::nullopt, c->readLine());
  c.reset();
  // Destroying the connection joins its server thread, so the place is free before the next
  // connect and the test needs no waiting.
  b.reset();
  EXPECT_EQ("OK ", a->final("noop"));
  EXPECT_EQ("OK connected", connect()->reply().back());
}

// The table runs on one connection, so the order of rows matters: setProtocol 4 makes a lone "%" a
// broken escape, setProtocol 1 ends that, and quit has to come last. Limits are tried on both
// sides: with maxCopies 5, 5 passes and 0 and 6 fail. Speed 40 passes although maxSpeed is 16, so
// the configured maximum is not what refuses 99.
TEST_F(ServerTest, AnswersCommandsWithExactReplies) {
  configure({{"maxCopies", "5"}, {"maxSpeed", "16"}, {"verify", "off"}});
  auto c = connected();
  struct Case {
    const char* line;
    Lines expected;
  } cases[] = {
      {"", {"ERR empty command"}},
      {"   ", {"ERR empty command"}},
      {"frobnicate a b", {"ERR unknown command"}},
      {"Noop", {"ERR unknown command"}},
      {"noop", {"OK "}},
      {"client Tessaly 1.0", {"OK "}},
      {"vm 17", {"OK "}},
      {"system Linux 6.1", {"OK "}},
      {"user 1000 anna", {"OK "}},
      {"login anna", {"ERR error in command"}},
      {"login anna secret extra", {"ERR error in command"}},
      {"changePassword x", {"ERR Not logged in."}},
      {"changePassword", {"ERR error in command"}},
      {"saveProject p", {"ERR Not logged in."}},
      {"loadProject p", {"ERR Not logged in."}},
      {"newAccount log a@b", {"ERR reserved user name"}},
      {"newAccount anna.log a@b", {"ERR reserved user name"}},
      {"newAccount a-b.log a@b", {"ERR reserved user name"}},
      {"newAccount my-name a@b", {"ERR invalid user name"}},
      {"newAccount a..b a@b", {"ERR invalid user name"}},
      {"newAccount a\\\\b a@b", {"ERR invalid user name"}},
      {"newAccount #anna a@b", {"ERR invalid user name"}},  // would pass for a comment
      {"newAccount anna -x", {"ERR invalid e-mail address"}},
      {"setProtocol 4", {"OK "}},
      {"newAccount % a@b", {"ERR invalid user name"}},
      {"newAccount anna %", {"ERR invalid e-mail address"}},
      {"setProtocol 1", {"OK "}},
      {"newAccount anna", {"ERR error in command"}},
      {"setCopies 0", {"ERR missing or invalid argument"}},
      {"setCopies 6", {"ERR missing or invalid argument"}},
      {"setCopies", {"ERR missing or invalid argument"}},
      {"setCopies 5", {"OK "}},
      {"setSpeed 99", {"ERR missing or invalid argument"}},
      {"setSpeed 0", {"ERR missing or invalid argument"}},
      {"setSpeed 40", {"OK "}},
      {"setVerify", {"ERR not supported"}},
      {"setMedium", {"ERR setMedium [CD-R | DVD+RW | DVD+R]"}},
      {"setMedium CD-RW", {"OK "}},
      {"setMedium DVD+RW", {"ERR unknown does not seem to be a DVD+RW writer"}},
      {"setMedium BD-R", {"ERR unknown does not seem to be a DVD+RW writer"}},
      {"setMedium DVD-R", {"ERR unknown does not seem to be a DVD+RW writer"}},
      {"setBootImage", {"ERR setBootImage <filename>"}},
      {"setBootImage ../boot.img", {"ERR file name contains /../"}},
      {"setBootImage //boot/img", {"OK "}},
      {"setVolumeID", {"ERR setVolumeID <ID>"}},
      {"setVolumeID a b", {"ERR setVolumeID <ID>"}},
      {"setVolumeID MyDisc", {"OK "}},
      {"setProtocol x", {"ERR invalid"}},
      {"setProtocol", {"ERR invalid"}},
      {"setJoliet ignored args", {"OK "}},
      {"setShowCdrecord", {"OK "}},
      {"resetOptions", {"OK "}},
      {"mkdir a 755 0", {"ERR no open session"}},
      {"burnSession", {"ERR no open session"}},
      {"quit", {"OK "}},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.line);
    EXPECT_EQ(cs.expected, c->command(cs.line));
  }
  EXPECT_EQ(std::nullopt, c->readLine());  // closed after "quit"
}

TEST_F(ServerTest, LongLineIsTakenInPiecesOf1023Bytes) {
  configure({});
  auto c = connected();
  // 1023 bytes of "noop" plus blanks, then the rest: two commands.
  std::string first = "noop" + std::string(1019, ' ');
  // Adds 4 + 973 = 977 bytes, which makes 2000 with the first 1023. The cut falls exactly before
  // "quit"; a line taken whole or shortened would give one reply instead of two.
  std::string rest = "quit" + std::string(2000 - 1023 - 4, ' ');
  c->send(first + rest + "\n");
  EXPECT_EQ(Lines{"OK "}, c->reply());
  EXPECT_EQ(Lines{"OK "}, c->reply());
  EXPECT_EQ(std::nullopt, c->readLine());
}

TEST_F(ServerTest, UnknownCommandLineIsKeptForDiagnosis) {
  configure({});
  auto c = connected();
  EXPECT_EQ("ERR unknown command", c->final("bogus line"));
  const std::string dir = dir_.file("log") + "/lineStr";
  std::string path = dir + "/" + std::string(strprintf("pid%04d.", static_cast<int>(getpid())));
  // The counter is process-wide; find the file this test wrote.
  bool found = false;
  for (int i = 0; i < 1000 && !found; ++i) {
    std::string text = readFile(path + strprintf("%03d", i));
    if (text.size() == 1024 && text.rfind("bogus line", 0) == 0) found = true;
  }
  EXPECT_TRUE(found);
}

// Any peer may send unknown commands; the lines kept of them stay bounded.
TEST_F(ServerTest, KeptUnknownLinesAreBounded) {
  configure({});
  Log::get().setLogDir(dir_.file("log"));
  mkdir(dir_.file("log").c_str(), 0700);
  Log::get().open(false);
  {
    auto c = connected();
    for (int i = 0; i < kMaxLineStrFiles + 5; ++i) ASSERT_EQ("ERR unknown command", c->final("bogus"));
    EXPECT_EQ("OK ", c->final("noop"));
  }
  Log::get().setLogDir("/nonexistent");
  Log::get().reopen();
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.file("log") + "/lineStr"))
    files += entry.is_regular_file() ? 1 : 0;
  // Other tests of this process may have kept some before.
  EXPECT_LE(files, kMaxLineStrFiles);
  EXPECT_GT(files, 0);
  EXPECT_NE(readFile(dir_.file("log") + "/log").find("lines kept, no more until the restart"),
            std::string::npos);
}

TEST_F(ServerTest, ControlCharactersCloseTheConnection) {
  configure({});
  // A tab, a byte of value 1 and an escape sequence. Each needs a fresh connection because the
  // refusal closes it.
  for (const char* line : {"noop\targ", "no\x01op", "\x1b[A"}) {
    SCOPED_TRACE(line);
    auto c = connected();
    EXPECT_EQ("ERR command contains control-characters", c->final(line));
    EXPECT_EQ(std::nullopt, c->readLine());
  }
  // A carriage return before the newline is a line end, and bytes from 127 up
  // are allowed.
  auto c = connected();
  EXPECT_EQ("OK ", c->final("noop\r"));
  EXPECT_EQ("OK ", c->final("vm \x7f\xe9"));
}

// One connection runs through all rows, so they show a change of state: before the login even an
// empty line gets the refusal, afterwards it gets its usual error. A wrong password leaves the
// connection open for another try.
TEST_F(ServerTest, AnonymousGateLetsOnlyIdentityCommandsPass) {
  configure({{"anonymousUse", "off"}});
  accounts_->add("anna", Accounts::hashPassword("pw"), "anna@example.org");
  auto c = connected();
  struct Case {
    const char* line;
    const char* expected;
  } cases[] = {
      {"noop", "ERR Anonymous use is not permitted."},
      {"", "ERR Anonymous use is not permitted."},
      {"frobnicate", "ERR Anonymous use is not permitted."},
      {"setSpeed 4", "ERR Anonymous use is not permitted."},
      {"client x", "OK "},
      {"system Linux", "OK "},
      {"user noID anna", "OK "},
      {"vm", "OK "},
      {"setProtocol 3", "OK "},
      {"noop", "ERR Anonymous use is not permitted."},  // "user" is no login
      {"login anna wrong", "ERR Invalid password."},
      {"login anna pw", "OK LOGIN completed"},
      {"noop", "OK "},
      {"", "ERR empty command"},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.line);
    EXPECT_EQ(cs.expected, c->final(cs.line));
  }
}

TEST_F(ServerTest, LoginAcceptsLegacyAndNewHashes) {
  configure({{"anonymousUse", "off"}});
  writeFile(config_->accountsFile(),
            "# accounts\n"
            "old:" +
                Accounts::legacyHash("oldpassw") +
                ":old@example.org\n"
                "new:" +
                Accounts::hashPassword("new pw") + ":new@example.org\n");
  struct Case {
    int protocol;
    const char* login;
    const char* expected;
    bool loggedIn;
  } cases[] = {
      {3, "login old oldpassw", "OK LOGIN completed", true},
      {3, "login old oldpasswX", "OK LOGIN completed", true},  // DES looks at 8 characters
      {3, "login old other", "ERR Invalid password.", false},
      {4, "login new new%20pw", "OK LOGIN completed", true},
      {3, "login new new\\_pw", "OK LOGIN completed", true},
      {4, "login new new", "ERR Invalid password.", false},
      {3, "login nobody x", "ERR Unknown user.", false},
      {2, "login nobody x", "OK LOGIN completed", false},  // old clients: no accounts
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.login);
    auto c = connected();
    EXPECT_EQ("OK ", c->final("setProtocol " + std::to_string(cs.protocol)));
    EXPECT_EQ(cs.expected, c->final(cs.login));
    EXPECT_EQ(cs.loggedIn ? "OK " : "ERR Anonymous use is not permitted.", c->final("noop"));
  }
}

TEST_F(ServerTest, ChangePasswordKeepsTheEMail) {
  configure({});
  writeFile(config_->accountsFile(),
            "#keep:me:here\nold:" + Accounts::legacyHash("oldpw") + ":old@example.org\n");
  {
    auto c = connected();
    EXPECT_EQ("OK ", c->final("setProtocol 3"));
    EXPECT_EQ("OK LOGIN completed", c->final("login old oldpw"));
    EXPECT_EQ("OK ", c->final("changePassword brand\\_new\\_password"));
  }
  std::string text = readFile(config_->accountsFile());
  EXPECT_EQ(0u, text.find("#keep:me:here\nold:$")) << text;
  EXPECT_NE(std::string::npos, text.find(":old@example.org\n"));
  auto c = connected();
  EXPECT_EQ("OK ", c->final("setProtocol 3"));
  EXPECT_EQ("ERR Invalid password.", c->final("login old oldpw"));
  EXPECT_EQ("OK LOGIN completed", c->final("login old brand\\_new\\_password"));
}

TEST_F(ServerTest, PasswordsNeverReachTheLog) {
  configure({{"logLevel", "4"}});
  writeFile(config_->accountsFile(), "anna:" + Accounts::hashPassword("Sesame42") + ":a@b\n");
  // The command lines looked for below need level 4. The Log is set directly here, besides the
  // setting in the configuration file.
  Log::get().setLevel(4);
  Log::get().setLogDir(dir_.file("log"));
  mkdir(dir_.file("log").c_str(), 0700);
  Log::get().open(false);
  {
    auto c = connected();
    EXPECT_EQ("OK ", c->final("setProtocol 3"));
    EXPECT_EQ("OK LOGIN completed", c->final("login anna Sesame42"));
    EXPECT_EQ("OK ", c->final("changePassword Other99"));
  }
  Log::get().setLevel(1);
  Log::get().setLogDir("/nonexistent");
  Log::get().reopen();
  std::string log = readFile(dir_.file("log") + "/log");
  // The masked lines must be present; otherwise the two searches for the passwords would also
  // succeed on an empty log.
  EXPECT_NE(std::string::npos, log.find("command: <login anna ********>")) << log;
  EXPECT_NE(std::string::npos, log.find("command: <changePassword ********>"));
  EXPECT_EQ(std::string::npos, log.find("Sesame42"));
  EXPECT_EQ(std::string::npos, log.find("Other99"));
}

TEST_F(ServerTest, ProjectRecordingAndLoading) {
  configure({});
  writeFile(config_->accountsFile(), "anna:" + Accounts::hashPassword("pw") + ":a@b\n");
  auto c = connected();
  EXPECT_EQ("OK ", c->final("setProtocol 4"));
  EXPECT_EQ("OK LOGIN completed", c->final("login anna pw"));
  EXPECT_EQ("ERR file name contains /../", c->final("saveProject ../evil"));
  // The project name is decoded, so the file is called "disc 1", and its subdirectory is created
  // on the way. The refused name before it started no recording.
  EXPECT_EQ("OK ", c->final("saveProject sub/disc%201"));
  EXPECT_EQ("OK ", c->final("mkdir a%20b 755 0"));  // recorded, not executed
  EXPECT_EQ("OK ", c->final("add x y"));
  EXPECT_EQ("ERR file name contains /../", c->final("list ../x"));  // still runs
  EXPECT_EQ("OK ", c->final("type data"));
  EXPECT_EQ("OK ", c->final("noop"));  // ends the recording
  EXPECT_EQ("ERR no open session", c->final("mkdir z 755 0"));
  const std::string path = dir_.file("home") + "/anna/sub/disc 1";
  // Recorded lines are kept as they were sent, with "%20" still encoded, so that loadProject can
  // hand them back unchanged. Neither the list command nor the noop that ended the recording is
  // among them.
  EXPECT_EQ("mkdir a%20b 755 0\nadd x y\ntype data\n", readFile(path));
  EXPECT_EQ((Lines{"HINT mkdir a%20b 755 0", "HINT add x y", "HINT type data", "OK "}),
            c->command("loadProject sub/disc%201"));
  EXPECT_EQ("ERR Cannot open " + dir_.file("home") + "/anna/none", c->final("loadProject none"));
}

TEST_F(ServerTest, UserNamesWithSlashesStayInsideHomeDir) {
  configure({});
  struct Case {
    const char* user;
    const char* directory;  // below homeDir
  } cases[] = {
      {"../../escape", ".._.._escape"},
      {"..", "__"},
      {"a/b", "a_b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user);
    writeFile(config_->accountsFile(), std::string(c.user) + ":" + Accounts::hashPassword("pw") + ":a@b\n");
    auto conn = connected();
    EXPECT_EQ("OK ", conn->final("setProtocol 3"));
    EXPECT_EQ("OK LOGIN completed", conn->final(std::string("login ") + c.user + " pw"));
    EXPECT_EQ("OK ", conn->final("saveProject p"));
    EXPECT_EQ("OK ", conn->final("add x"));
    EXPECT_EQ("OK ", conn->final("noop"));
    EXPECT_EQ("add x\n", readFile(dir_.file("home") + "/" + c.directory + "/p"));
  }
  EXPECT_EQ("", readFile(dir_.path() + "/../escape/p"));
}

TEST_F(ServerTest, NumbersBeyondIntAreRefusedNotWrapped) {
  configure({{"maxCopies", "5"}, {"maxSpeed", "16"}});
  auto c = connected();
  struct Case {
    const char* line;
    const char* expected;
  } cases[] = {
      {"setSpeed 4294967300", "ERR missing or invalid argument"},   // wrapped: 4
      {"setCopies 4294967298", "ERR missing or invalid argument"},  // wrapped: 2
      {"setProtocol 4294967300", "ERR invalid"},
      {"setSpeed 12", "OK "},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.line);
    EXPECT_EQ(cs.expected, c->final(cs.line));
  }
}

TEST_F(ServerTest, RefusedUploadSkipsEveryAnnouncedByte) {
  configure({});
  // The data looks like commands; each one read as such would get a reply.
  const std::string data = "bogus1\nbogus2\n";
  const std::string n = std::to_string(data.size());
  struct Case {
    std::string line;
    bool withData;
    const char* expected;
  } cases[] = {
      // A wrong number of arguments, but the size is there: its bytes are skipped.
      {"putFile a.txt " + n + " 644", true, "ERR error in command"},
      {"putFileContinue " + n + " extra", true, "ERR error in command"},
      {"putTrack data " + n + " extra", true, "ERR error in command"},
      {"putTrack data", false, "ERR error in command"},  // no size: nothing announced
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.line);
    auto c = connected();
    // Command and data go out together, as from a client that does not wait for the answer before
    // uploading.
    c->send(cs.line + "\n" + (cs.withData ? data : ""));
    EXPECT_EQ(Lines{cs.expected}, c->reply());
    // If the 14 data bytes were left in the stream, "bogus1" would be read as a command and its
    // error would arrive here instead.
    EXPECT_EQ("OK ", c->final("noop"));
  }

  // A size above 2^32 is skipped in full, not as its low 32 bits (5): the
  // stream ends inside the announced data, so no command follows the refusal.
  auto c = connected();
  // The size is 2^32 + 5, and "noop" with its newline is 5 bytes. A size cut to 32 bits would
  // swallow the first noop and answer the second with "OK ".
  c->send("putFileContinue 4294967301\nnoop\nnoop\n");
  c->finishSending();
  // Braced lists are evaluated from left to right, so the first reply is the refusal and the
  // second is the end of the stream.
  EXPECT_EQ((Lines{"ERR no open session", "<eof>"}), (Lines{c->reply().back(), c->reply().back()}));
}

}  // namespace
}  // namespace kelvane
