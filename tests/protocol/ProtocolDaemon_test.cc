// The protocol of the real daemon, spoken through loopback.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "client/Accounts.h"
#include "testing/Daemon.h"
#include "testing/ProtocolClient.h"
#include "testing/TempDir.h"

namespace kelvane::testing {
namespace {

using Lines = std::vector<std::string>;

// Drives a freshly started daemon in each test by sending command lines and comparing the reply
// texts exactly. A reply is any number of INFO or HINT lines followed by one final OK or ERR line;
// tests compare either the whole reply or just its last line. Account and greeting files are
// written once the daemon runs but before the connection that needs them. Login state, protocol
// number and recording belong to the conversation, so the order of commands within a test matters.
// Several tests also read the accounts file, a saved project or the daemon's output to check what
// a reply alone cannot show.
const std::string kInfoLine = std::string("INFO Kelvane ") + KELVANE_VERSION;

Daemon::Options withConfig(std::map<std::string, std::string> config) {
  Daemon::Options options;
  options.config = std::move(config);
  return options;
}

// A client past its greeting.
std::unique_ptr<ProtocolClient> connected(Daemon& daemon) {
  auto client = std::make_unique<ProtocolClient>(daemon.port());
  // EXPECT, because googletest's ASSERT macros work only in functions returning void. The client
  // is therefore returned even after a bad greeting, and the caller's own checks go on.
  EXPECT_EQ("OK connected", client->greeting().back()) << daemon.output();
  return client;
}

std::string accountsFile(const Daemon& daemon) { return daemon.configDir() + "/accounts"; }

// A feature that is switched off loses its HINT line, and so does maxCopies when it is 1. In the
// greeting file the empty line still becomes an "INFO " line, and the last line counts although no
// newline ends it.
TEST(ProtocolDaemonTest, GreetingShowsCapabilitiesAndGreetingFile) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> config;
    Lines expected;
  } cases[] = {
      {"defaults",
       {{"copySupport", "off"}},
       {kInfoLine, "HINT anonymousUse", "HINT audioCDSupport", "HINT defaultSpeed 4", "HINT maxCopies 10",
        "HINT maxSpeed 8", "HINT mp3", "INFO Hello", "INFO ", "INFO second line", "OK connected"}},
      {"restricted",
       {{"copySupport", "off"},
        {"anonymousUse", "off"},
        {"audioCDSupport", "off"},
        {"MP3decoding", "off"},
        {"maxCopies", "1"},
        {"defaultSpeed", "2"},
        {"maxSpeed", "16"},
        {"overburnSupport", "on"}},
       {kInfoLine, "HINT defaultSpeed 2", "HINT maxSpeed 16", "HINT overburnSupport", "INFO Hello", "INFO ",
        "INFO second line", "OK connected"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Daemon daemon(withConfig(c.config));
    writeFile(daemon.configDir() + "/greeting", "Hello\n\nsecond line");
    ProtocolClient client(daemon.port());
    EXPECT_EQ(c.expected, client.greeting()) << daemon.output();
  }
}

// Checks what a client that sends nothing receives, not how long that takes. The quit at the end
// shows that such a connection accepts commands like any other.
TEST(ProtocolDaemonTest, SilentClientIsGreetedAfterTenSeconds) {
  Daemon daemon;
  ProtocolClient client(daemon.port(), ProtocolClient::Mode::Silent);
  // front() and back() below need at least one line, hence ASSERT.
  ASSERT_FALSE(client.greeting().empty());
  EXPECT_EQ(kInfoLine, client.greeting().front());
  EXPECT_EQ("OK connected", client.greeting().back()) << daemon.output();
  EXPECT_EQ("OK ", client.final("quit"));
  EXPECT_TRUE(client.waitForClose());
}

TEST(ProtocolDaemonTest, OtherMethodsThanKlvpGetAnHttpAnswer) {
  Daemon daemon;
  ProtocolClient client(daemon.port(), ProtocolClient::Mode::None);
  client.sendRaw("POST / HTTP/1.0\r\n\r\n");
  EXPECT_EQ("HTTP/1.0 501 Not Implemented", client.readLine().value_or("<none>"));
  EXPECT_TRUE(client.waitForClose());
}

TEST(ProtocolDaemonTest, AnswersCommandLinesExactly) {
  Daemon daemon(withConfig({{"maxCopies", "5"}, {"maxSpeed", "16"}}));
  auto client = connected(daemon);
  // The rows share one connection and run in order. The account commands are refused because no
  // login has succeeded, percent-encoded text comes after setProtocol 4, and quit must stay last
  // because it closes the connection. With maxCopies at 5, the copies rows try 0 and 6, just
  // outside the range, and then 2.
  struct Case {
    const char* line;
    Lines expected;
  } cases[] = {
      {"", {"ERR empty command"}},
      {"noop", {"OK "}},
      {"nosuchcommand x", {"ERR unknown command"}},
      {"client Tessaly 2.0", {"OK "}},
      {"system Linux 6.1", {"OK "}},
      {"user 1000 anna", {"OK "}},
      {"login anna", {"ERR error in command"}},
      {"changePassword secret", {"ERR Not logged in."}},
      {"saveProject p", {"ERR Not logged in."}},
      {"newAccount log a@example.org", {"ERR reserved user name"}},
      {"newAccount my-name a@example.org", {"ERR invalid user name"}},
      {"setCopies 0", {"ERR missing or invalid argument"}},
      {"setCopies 6", {"ERR missing or invalid argument"}},
      {"setCopies 2", {"OK "}},
      {"setSpeed 99", {"ERR missing or invalid argument"}},
      {"setSpeed 40", {"OK "}},
      {"setVerify", {"ERR not supported"}},
      {"setMedium", {"ERR setMedium [CD-R | DVD+RW | DVD+R]"}},
      {"setMedium CD-RW", {"OK "}},
      {"setBootImage a b", {"ERR setBootImage <filename>"}},
      {"setBootImage x/../../y", {"ERR file name contains /../"}},
      {"setVolumeID", {"ERR setVolumeID <ID>"}},
      {"setProtocol four", {"ERR invalid"}},
      {"setProtocol 4", {"OK "}},
      {"setVolumeID My%20Disc", {"OK "}},
      {"resetOptions", {"OK "}},
      {"closeSession", {"OK "}},
      {"quit", {"OK "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(c.expected, client->command(c.line));
  }
  EXPECT_TRUE(client->waitForClose());
  EXPECT_NE(std::string::npos, daemon.output().find("connection terminated by client"));
}

TEST(ProtocolDaemonTest, LongLineIsTwoCommands) {
  Daemon daemon;
  auto client = connected(daemon);
  // 2000 bytes: the first 1023 are one command, the other 977 the next.
  client->sendLine("noop" + std::string(1019, ' ') + "bogus" + std::string(2000 - 1023 - 5, 'x'));
  // "noop" and 1019 blanks make 1023 bytes, so the cut falls right before "bogus". Trailing blanks
  // do not spoil the command, and the rest is judged as a command of its own.
  EXPECT_EQ(Lines{"OK "}, client->readReply());
  EXPECT_EQ(Lines{"ERR unknown command"}, client->readReply());
  // Shows that nothing of the long line is left over and that replies still match commands.
  EXPECT_EQ("OK ", client->final("noop"));
}

TEST(ProtocolDaemonTest, ControlCharacterRefusedAndConnectionClosed) {
  Daemon daemon;
  auto client = connected(daemon);
  // The whole line is refused although it starts with a valid command. Unlike an unknown command,
  // this also costs the client its connection.
  EXPECT_EQ("ERR command contains control-characters", client->final("noop\tx"));
  EXPECT_TRUE(client->waitForClose());
}

TEST(ProtocolDaemonTest, RefusesClientsAboveMaxOpenConnections) {
  Daemon daemon(withConfig({{"maxOpenConnections", "2"}}));
  // Both clients must stay in scope to the end, as they hold the two permitted connections. The
  // third is built directly because connected() would expect "OK connected".
  auto first = connected(daemon);
  auto second = connected(daemon);
  ProtocolClient third(daemon.port());
  EXPECT_EQ("ERR 2 users (the maximum) are already connected", third.greeting().back());
  EXPECT_TRUE(third.waitForClose());
  EXPECT_EQ("OK ", first->final("noop"));
}

TEST(ProtocolDaemonTest, AnonymousUseGate) {
  Daemon daemon(withConfig({{"anonymousUse", "off"}}));
  writeFile(accountsFile(daemon), "anna:" + Accounts::hashPassword("pw") + ":anna@example.org\n");
  auto client = connected(daemon);
  // The order matters: noop is refused before the login, again after the commands that the gate
  // lets through, and accepted after it. The empty line gets the gate's error instead of "ERR
  // empty command", so the gate is checked first.
  struct Case {
    const char* line;
    const char* expected;
  } cases[] = {
      {"noop", "ERR Anonymous use is not permitted."},
      {"", "ERR Anonymous use is not permitted."},
      {"setSpeed 2", "ERR Anonymous use is not permitted."},
      {"client Tessaly", "OK "},
      {"system Linux", "OK "},
      {"user noID anna", "OK "},
      {"vm", "OK "},
      {"setProtocol 3", "OK "},
      {"noop", "ERR Anonymous use is not permitted."},
      {"login anna pw", "OK LOGIN completed"},
      {"noop", "OK "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(c.expected, client->final(c.line));
  }
}

TEST(ProtocolDaemonTest, UploadRefusedByTheGateSkipsItsBytes) {
  Daemon daemon(withConfig({{"anonymousUse", "off"}}));
  auto client = connected(daemon);
  // The data bytes look like commands: read as such, they would get replies.
  const std::string data = "noop\nnoop\n";
  // Each command announces 10 bytes, the size of the data. A refused command must still consume
  // them.
  for (const std::string& line :
       {"putFile a.txt " + std::to_string(data.size()), "putFileContinue " + std::to_string(data.size()),
        "putTrack data " + std::to_string(data.size())}) {
    SCOPED_TRACE(line);
    client->sendRaw(line + "\n" + data);
    EXPECT_EQ("ERR Anonymous use is not permitted.", client->readReply().back());
    // The gate lets this command through with "OK ". Had the data been read as commands, the
    // gate's error for the first noop would be found here instead.
    EXPECT_EQ("OK ", client->final("client Tessaly"));
  }
}

// A mail program that records its arguments and its input and ends with
// $FAKE_MAIL_EXIT.
class FakeMail {
 public:
  // Writing one argument per line keeps a blank inside an argument apart from the border between
  // two. An unset or empty FAKE_MAIL_EXIT means success.
  FakeMail() {
    writeFile(dir_.file("mail"),
              "#!/bin/sh\n"
              "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$FAKE_MAIL_RECORD.args\"\n"
              "cat > \"$FAKE_MAIL_RECORD.body\"\n"
              "exit \"${FAKE_MAIL_EXIT:-0}\"\n");
    // The script must be executable to be run by name through the search path.
    chmod(dir_.file("mail").c_str(), 0755);
  }
  // The script finds its record path and exit code in the environment given to the daemon. Declare
  // the FakeMail before the Daemon: locals are destroyed in reverse order, so dir_ then lasts as
  // long as the daemon does.
  Daemon::Options options(const std::string& exitCode) const {
    Daemon::Options o;
    o.extraPath = {dir_.path()};
    o.env = {{"FAKE_MAIL_RECORD", dir_.file("record")}, {"FAKE_MAIL_EXIT", exitCode}};
    return o;
  }
  std::string args() const { return readFile(dir_.file("record.args")); }
  std::string body() const { return readFile(dir_.file("record.body")); }

 private:
  TempDir dir_;
};

TEST(ProtocolDaemonTest, NewAccountMailsAPasswordThatLogsIn) {
  FakeMail mail;
  Daemon daemon(mail.options("0"));
  writeFile(accountsFile(daemon), "# users\n");
  auto client = connected(daemon);
  EXPECT_EQ("OK ", client->final("setProtocol 4"));
  EXPECT_EQ("OK added", client->final("newAccount anna anna@example.org"));
  // Read right after the reply, so "OK added" must not be sent before the mail program has
  // finished. The "--" ends the options, so an address cannot be taken for one.
  EXPECT_EQ("-s\nKelvane account\n--\nanna@example.org\n", mail.args());
  const std::string prefix = "User: anna, Password: ";
  std::string body = mail.body();
  // The prefix has 22 characters; 8 letters of password and a newline make 31.
  ASSERT_EQ(prefix.size() + 9, body.size()) << body;
  ASSERT_EQ(0u, body.find(prefix)) << body;
  const std::string password = body.substr(prefix.size(), 8);
  EXPECT_EQ(std::string::npos, password.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ"));
  EXPECT_EQ('\n', body.back());

  // The new line holds a salted hash ("$..."), never the password.
  std::string accounts = readFile(accountsFile(daemon));
  EXPECT_EQ(0u, accounts.find("# users\nanna:$")) << accounts;
  EXPECT_EQ(accounts.size() - 18, accounts.find(":anna@example.org\n")) << accounts;
  // Two colons separate name, hash and address. A third would mean that the hash itself contains
  // the separator.
  EXPECT_EQ(2, std::count(accounts.begin(), accounts.end(), ':')) << accounts;
  EXPECT_EQ(std::string::npos, accounts.find(password));
  EXPECT_EQ(std::string::npos, daemon.output().find(password));

  EXPECT_EQ("ERR ID already in use.", client->final("newAccount anna other@example.org"));
  EXPECT_EQ("ERR Invalid password.", client->final("login anna WRONGPWD"));
  // The first password still works, so the refused second newAccount changed nothing.
  EXPECT_EQ("OK LOGIN completed", client->final("login anna " + password));
}

TEST(ProtocolDaemonTest, FailedMailRemovesTheNewAccount) {
  FakeMail mail;
  Daemon daemon(mail.options("1"));
  writeFile(accountsFile(daemon), "# users\n");
  auto client = connected(daemon);
  EXPECT_EQ("ERR Sending an eMail to bert@example.org failed.",
            client->final("newAccount bert bert@example.org"));
  // The file must be back to its exact former content, with the comment line kept and no trace of
  // bert.
  EXPECT_EQ("# users\n", readFile(accountsFile(daemon)));
  EXPECT_EQ("OK ", client->final("setProtocol 3"));
  EXPECT_EQ("ERR Unknown user.", client->final("login bert x"));
}

TEST(ProtocolDaemonTest, LoginWithLegacyAndNewHashesAndChangePassword) {
  Daemon daemon;
  // The first line holds colons and the name "old", yet must be neither taken for an account nor
  // lost when the file is rewritten.
  writeFile(accountsFile(daemon),
            "#old:comment:kept\n"
            "old:" +
                Accounts::legacyHash("oldpassw") +
                ":old@example.org\n"
                "new:" +
                Accounts::hashPassword("new password") + ":new@example.org\n");
  auto client = connected(daemon);
  EXPECT_EQ("OK ", client->final("setProtocol 3"));
  EXPECT_EQ("ERR Invalid password.", client->final("login old wrong"));
  EXPECT_EQ("OK LOGIN completed", client->final("login old oldpassw"));
  // The stored hash is of "new password": under protocol 3 a blank inside an argument is sent as
  // \_.
  EXPECT_EQ("OK LOGIN completed", client->final("login new new\\_password"));
  EXPECT_EQ("ERR Unknown user.", client->final("login nobody x"));

  // changePassword names no user and acts on the one logged in, which was "new" until this login.
  EXPECT_EQ("OK LOGIN completed", client->final("login old oldpassw"));
  EXPECT_EQ("OK ", client->final("changePassword fresh\\_secret"));
  std::string accounts = readFile(accountsFile(daemon));
  // The leading newline skips the comment line, where '#' stands before "old".
  size_t line = accounts.find("\nold:$");
  ASSERT_NE(std::string::npos, line) << accounts;
  // "\nold:" is 5 characters, so the search starts at the hash. The next colon must be the one
  // before the address, which shows that the address survived the change.
  EXPECT_EQ(accounts.find(":old@example.org\n"), accounts.find(':', line + 5)) << accounts;
  EXPECT_EQ(0u, accounts.find("#old:comment:kept\n"));
  EXPECT_EQ("ERR Invalid password.", client->final("login old oldpassw"));
  EXPECT_EQ("OK LOGIN completed", client->final("login old fresh\\_secret"));
  // The log shows the commands with the passwords masked.
  std::string log = daemon.output();
  EXPECT_NE(std::string::npos, log.find("command: <changePassword ********>")) << log;
  // The password itself, as sent and as decoded; not a word that a path of
  // the checkout may hold.
  EXPECT_EQ(std::string::npos, log.find("fresh\\_secret"));
  EXPECT_EQ(std::string::npos, log.find("fresh_secret"));
  EXPECT_EQ(std::string::npos, log.find("oldpassw"));
}

TEST(ProtocolDaemonTest, SavedProjectRecordsCommandsAndLoadsThem) {
  Daemon daemon;
  writeFile(accountsFile(daemon), "anna:" + Accounts::hashPassword("pw") + ":a@example.org\n");
  auto client = connected(daemon);
  EXPECT_EQ("OK ", client->final("setProtocol 4"));
  EXPECT_EQ("OK LOGIN completed", client->final("login anna pw"));
  // From here mkdir, add and rm are written down instead of executed, which is why they succeed
  // without an open session.
  EXPECT_EQ("OK ", client->final("saveProject my%20disc"));
  EXPECT_EQ("OK ", client->final("mkdir dir%20one 755 1000"));
  EXPECT_EQ("OK ", client->final("add file.txt"));
  EXPECT_EQ("OK list done", client->final("list ."));  // executed; recording goes on
  EXPECT_EQ("OK ", client->final("rm old.txt"));
  EXPECT_EQ("OK ", client->final("noop"));  // ends the recording
  // The same kind of command now fails, so recording has really stopped.
  EXPECT_EQ("ERR no open session", client->final("mkdir x 755 0"));
  // The file name is decoded to "my disc", while the recorded lines keep their %20 as sent, ready
  // to be sent again after loadProject.
  EXPECT_EQ("mkdir dir%20one 755 1000\nadd file.txt\nrm old.txt\n",
            readFile(daemon.homeDir() + "/anna/my disc"));
  EXPECT_EQ((Lines{"HINT mkdir dir%20one 755 1000", "HINT add file.txt", "HINT rm old.txt", "OK "}),
            client->command("loadProject my%20disc"));
  // This path would lead back to anna's own project, but is refused for its form alone.
  EXPECT_EQ("ERR file name contains /../", client->final("loadProject ../anna/my%20disc"));
}

}  // namespace
}  // namespace kelvane::testing
