// What one client may do, without a socket or a line of protocol text: the
// refusal each (state, call) gets, and the values the operations leave.
#include "client/ClientSession.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/LoginGate.h"
#include "base/Refusal.h"
#include "client/Accounts.h"
#include "client/Engine.h"
#include "client/History.h"
#include "client/PamAuthenticator.h"
#include "config/Config.h"
#include "engine/DriveStatus.h"
#include "store/Session.h"
#include "testing/StringByteSource.h"
#include "testing/TempDir.h"

namespace kelvane {
namespace {

using Code = Refusal::Code;
using testing::StringByteSource;
using testing::writeFile;

// Lets every attempt through unless told otherwise, and keeps how each
// attempt ended.
class RecordingGate : public LoginGate {
 public:
  // The answer is the flag alone; address, time and duration play no part. An attempt turned away
  // here adds nothing to outcomes, which only finished() fills.
  bool attempt(const std::string&, Clock::time_point, Clock::duration) override { return allow; }
  void finished(const std::string& address, bool failure, Clock::time_point) override {
    outcomes.push_back(address + (failure ? " failed" : " passed"));
  }
  bool allow = true;
  // In the order the attempts ended. The gate belongs to the fixture and make() does not clear it,
  // so entries add up over all clients of one test.
  std::vector<std::string> outcomes;
};

// Builds a client with real accounts, PAM authenticator and engine in a temporary directory.
// make() has to run before anything else is used, and may run again in the same test: it replaces
// the config, accounts, authenticator, engine and client, while the directory, history, drive
// table and gate carry over.
class ClientSessionTest : public ::testing::Test {
 protected:
  // A client of a fresh configuration; settings replace the defaults.
  ClientSession& make(std::map<std::string, std::string> settings = {}) {
    // Keyed by setting name, so that a test's value takes the place of a default instead of adding
    // a second line for the same key.
    std::map<std::string, std::string> lines = {
        {"homeDir", dir_.file("home")},     {"logDir", dir_.file("log")}, {"spoolDir", dir_.file("spool")},
        {"exportDir", dir_.file("export")}, {"anonymousUse", "on"},       {"DVDSupport", "off"},
    };
    // With {"anonymousUse", "off"} the written file holds "anonymousUse = off" once and no trace
    // of the "on" above.
    for (auto& [k, v] : settings) lines[k] = v;
    std::string text;
    for (auto& [k, v] : lines) text += k + " = " + v + "\n";
    writeFile(dir_.file("config"), text);
    // Parents stand before their children, as mkdir makes one level only. The results are ignored
    // because a second make() in the same test finds the directories already there.
    for (const char* d : {"home", "home/ann", "home/bob", "spool", "export"})
      ::mkdir(dir_.file(d).c_str(), 0700);
    // The old client goes first, then the engine it was given, and both before the config they
    // were built from is replaced. From here on a reference returned by an earlier make() is
    // dangling.
    client_.reset();
    engine_.reset();
    config_ = std::make_unique<Config>(dir_.file("config"));
    // The path comes from the new config, so this has to follow it. Emptying the file on each
    // make() keeps accounts registered or passwords changed for an earlier client out of the next
    // one.
    writeFile(config_->accountsFile(), "");
    accounts_ = std::make_unique<Accounts>(config_->accountsFile());
    accounts_->add("ann", Accounts::hashPassword("secret"), "ann@example.org");
    accounts_->add("bob", Accounts::hashPassword("secret"), "-bob");  // no address mail can go to
    pam_ = std::make_unique<PamAuthenticator>(*config_);
    engine_ = std::make_unique<Engine>(*config_, history_, writers_);
    client_ = std::make_unique<ClientSession>(
        ClientSession::Services{*config_, *accounts_, *engine_, gate_, *pam_}, 7, "192.0.2.1");
    // Owned by the fixture and valid until the next make().
    return *client_;
  }

  // Works for both ann and bob, as they share the password. A login that returns false fails the
  // test but only leaves this helper; a refusal is thrown on to the caller.
  static void logIn(ClientSession& client, const std::string& name) {
    client.setProtocol(3);  // logins came with version 3
    ASSERT_TRUE(client.login(name, "secret", [] {}));
  }

  static void open(ClientSession& client) {
    client.openSession(std::string("s"), true, [](int) { return false; });
  }

  // Members are destroyed in reverse order: the client first, then the engine and the
  // authenticator, then accounts and config, and the directory with their files last. Keep a new
  // member below whatever it is built from.
  testing::TempDir dir_;
  std::unique_ptr<Config> config_;
  std::unique_ptr<Accounts> accounts_;
  History history_;
  DriveStatusTable writers_;
  RecordingGate gate_;
  std::unique_ptr<PamAuthenticator> pam_;
  std::unique_ptr<Engine> engine_;
  std::unique_ptr<ClientSession> client_;
};

// The refusal a call gets; nullopt when it passes.
std::optional<Code> refusalOf(const std::function<void()>& call) {
  // Only a Refusal yields a code. An exception of neither type caught here passes through to the
  // test framework, which fails the test.
  try {
    call();
  } catch (const Refusal& r) {
    return r.code();
  } catch (const Exception& e) {
    // The function still returns nullopt after this, which alone would look like a pass; the
    // recorded failure is what makes the test fail.
    ADD_FAILURE() << "not a refusal: " << e.message();
  }
  return std::nullopt;
}

// A code as a failing check shows it.
std::string shown(const std::optional<Code>& code) {
  // Checks compare these strings rather than the optionals, so that a mismatch prints the code's
  // number and its protocol text, or "<passes>", on both sides.
  return code ? std::to_string(static_cast<int>(*code)) + " \"" + protocolText(*code) + "\"" : "<passes>";
}

// Runs each row of the table against a client of its own: the setup must go through, then the call
// must end as the row says. Limits are tried from both sides where it matters, such as speed 50
// and 51, or copies 3 and 4 with maxCopies at 3.
TEST_F(ClientSessionTest, EachStateAndCallGetsItsRefusal) {
  using Setup = std::function<void(ClientSession&)>;
  using Call = std::function<void(ClientSession&)>;
  // Leaves the client as make() built it: not logged in and without a session.
  const Setup none = [](ClientSession&) {};
  // ann's account has a usable mail address and bob's has not, which is all that separates the two
  // notify cases that log in.
  const Setup loggedInAnn = [](ClientSession& c) { logIn(c, "ann"); };
  const Setup loggedInBob = [](ClientSession& c) { logIn(c, "bob"); };
  const Setup withSession = [](ClientSession& c) { open(c); };
  // 2 * 1024 * 1024 = 2097152 bytes, twice what a maxMBytesPerSession of 1 allows. One case holds
  // it by reference, so it has to outlive the table.
  const std::string twoMBytes(2 * 1024 * 1024, 'x');
  struct Case {
    const char* name;
    std::map<std::string, std::string> settings;
    // Runs before the call and must not be refused itself; otherwise the refusal under test could
    // come from the wrong step.
    Setup setup;
    Call call;
    // The code the call must be refused with; nullopt when it must pass.
    std::optional<Code> expected;
  } cases[] = {
      {"speed 0", {}, none, [](ClientSession& c) { c.setSpeed(0); }, Code::kMissingOrInvalidArgument},
      {"speed 51", {}, none, [](ClientSession& c) { c.setSpeed(51); }, Code::kMissingOrInvalidArgument},
      {"speed 50", {}, none, [](ClientSession& c) { c.setSpeed(50); }, std::nullopt},
      {"copies 0", {}, none, [](ClientSession& c) { c.setCopies(0); }, Code::kMissingOrInvalidArgument},
      {"copies past maxCopies",
       {{"maxCopies", "3"}},
       none,
       [](ClientSession& c) { c.setCopies(4); },
       Code::kMissingOrInvalidArgument},
      {"copies at maxCopies",
       {{"maxCopies", "3"}},
       none,
       [](ClientSession& c) { c.setCopies(3); },
       std::nullopt},
      {"verify off", {{"verify", "off"}}, none, [](ClientSession& c) { c.setVerify(); }, Code::kNotSupported},
      {"boot image outside",
       {},
       none,
       [](ClientSession& c) { c.setBootImage("a/../../b"); },
       Code::kNameLeavesSession},
      {"notify without login", {}, none, [](ClientSession& c) { c.setNotify(true); }, Code::kNotLoggedIn},
      {"notify off without login", {}, none, [](ClientSession& c) { c.setNotify(false); }, std::nullopt},
      {"notify without address",
       {},
       loggedInBob,
       [](ClientSession& c) { c.setNotify(true); },
       Code::kNoUsableEMailAddress},
      {"notify with address", {}, loggedInAnn, [](ClientSession& c) { c.setNotify(true); }, std::nullopt},
      {"use before login, anonymous use off",
       {{"anonymousUse", "off"}},
       none,
       [](ClientSession& c) { c.requireUse(false); },
       Code::kAnonymousUseNotPermitted},
      {"login command, anonymous use off",
       {{"anonymousUse", "off"}},
       none,
       [](ClientSession& c) { c.requireUse(true); },
       std::nullopt},
      {"use after login, anonymous use off",
       {{"anonymousUse", "off"}},
       loggedInAnn,
       [](ClientSession& c) { c.requireUse(false); },
       std::nullopt},
      {"use, anonymous use on", {}, none, [](ClientSession& c) { c.requireUse(false); }, std::nullopt},
      {"wrong password",
       {},
       none,
       [](ClientSession& c) {
         // Without version 3 login() returns false and checks nothing, so the refusal expected
         // here would not come.
         c.setProtocol(3);
         c.login("ann", "wrong", [] {});
       },
       Code::kInvalidPassword},
      {"unknown account",
       {},
       none,
       [](ClientSession& c) {
         // carl is not in the accounts file. The code differs from that of a wrong password for a
         // name that is there.
         c.setProtocol(3);
         c.login("carl", "secret", [] {});
       },
       Code::kUnknownUser},
      {"login refused by admit",
       {},
       none,
       [](ClientSession& c) {
         c.setProtocol(3);
         // Name and password are right, so the refusal can only come from the callback; it has to
         // reach the caller with its code unchanged.
         c.login("ann", "secret", [] { throw Refusal(Code::kMaximumUsers, "1 users"); });
       },
       Code::kMaximumUsers},
      {"change password without login",
       {},
       none,
       [](ClientSession& c) { c.changePassword("x"); },
       Code::kNotLoggedIn},
      {"new account without address",
       {},
       none,
       [](ClientSession& c) { c.newAccount("carl", "nobody"); },
       Code::kInvalidEMailAddress},
      {"new account in use",
       {},
       none,
       [](ClientSession& c) { c.newAccount("ann", "ann@example.org"); },
       Code::kNameInUse},
      {"listProjects without login",
       {},
       none,
       [](ClientSession& c) { c.listProjects(); },
       Code::kNotLoggedIn},
      {"saveProject without login",
       {},
       none,
       [](ClientSession& c) { c.saveProject("p"); },
       Code::kNotLoggedIn},
      {"loadProject without login",
       {},
       none,
       [](ClientSession& c) { c.loadProject("p", [](const std::string&) {}); },
       Code::kNotLoggedIn},
      {"too many projects",
       {{"maxProjectsPerUser", "1"}},
       loggedInAnn,
       [](ClientSession& c) {
         // With a limit of one project the first name fits and the second is one too many.
         c.saveProject("one");
         c.saveProject("two");
       },
       Code::kTooManyProjects},
      {"project too large",
       {{"maxKBytesPerProject", "1"}},
       loggedInAnn,
       [](ClientSession& c) {
         c.saveProject("big");
         // 100 lines of 20 characters make 2000, well over the 1 KByte allowed, so a line in the
         // course of the loop is refused and the exception ends it.
         for (int i = 0; i < 100; ++i) c.recordProjectLine(std::string(20, 'a'));
       },
       Code::kProjectTooLarge},
      {"putFileStart without session",
       {},
       none,
       [](ClientSession& c) { c.putFileStart("a"); },
       Code::kNoOpenSession},
      {"putFileEnd without session",
       {},
       none,
       [](ClientSession& c) { c.putFileEnd(0644, 0); },
       Code::kNoOpenSession},
      {"mkdir without session",
       {},
       none,
       [](ClientSession& c) { c.mkdir("d", 0755, 0); },
       Code::kNoOpenSession},
      {"remove without session", {}, none, [](ClientSession& c) { c.remove("a"); }, Code::kNoOpenSession},
      {"linkFile without session",
       {},
       none,
       [](ClientSession& c) { c.linkFile("a", "b"); },
       Code::kNoOpenSession},
      {"putFile without session",
       {},
       none,
       [](ClientSession& c) {
         StringByteSource source("abc");
         c.putFile(source, "a", 3, 0644, 0);
       },
       Code::kNoOpenSession},
      {"putFile outside the session",
       {},
       withSession,
       [](ClientSession& c) {
         // The session is open and the length matches the data, which leaves the name as the only
         // ground for refusal.
         StringByteSource source("abc");
         c.putFile(source, "../a", 3, 0644, 0);
       },
       Code::kNameLeavesSession},
      {"putFile past maxMBytesPerSession",
       {{"maxMBytesPerSession", "1"}},
       withSession,
       [&twoMBytes](ClientSession& c) {
         // The source really holds the announced 2097152 bytes, so the size limit is hit and not
         // an early end of input.
         StringByteSource source(twoMBytes);
         c.putFile(source, "big", static_cast<int64_t>(twoMBytes.size()), 0644, 0);
       },
       Code::kSessionTooBig},
      {"putFile within maxMBytesPerSession",
       {{"maxMBytesPerSession", "1"}},
       withSession,
       [](ClientSession& c) {
         // The counterpart of the case before: with the same limit of 1, three bytes pass.
         StringByteSource source("abc");
         c.putFile(source, "small", 3, 0644, 0);
       },
       std::nullopt},
      {"audio track without audio support",
       {{"audioCDSupport", "off"}},
       withSession,
       [](ClientSession& c) {
         // The session is open, so that the missing audio support is what refuses the track and
         // not kNoOpenSession.
         StringByteSource source("abc");
         c.putTrack(source, "wav", 3);
       },
       Code::kNoAudioCDSupport},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new client for every row, so no login, session or project state of one case reaches the
    // next.
    ClientSession& client = make(c.settings);
    std::optional<Code> setupRefusal = refusalOf([&] { c.setup(client); });
    // Fatal, unlike the check of the call: a setup that is refused ends the whole table, while a
    // wrong result below is noted and the next case still runs.
    ASSERT_FALSE(setupRefusal) << shown(setupRefusal);
    std::optional<Code> got = refusalOf([&] { c.call(client); });
    EXPECT_EQ(shown(c.expected), shown(got));
  }
}

TEST_F(ClientSessionTest, SpeedIsClampedToMaxSpeedAndResetToTheDefault) {
  ClientSession& client = make({{"maxSpeed", "8"}, {"defaultSpeed", "2"}});
  EXPECT_EQ(2, client.options().speed);
  // 20 lies within the range the call accepts, 1 to 50, but above this configuration's maxSpeed of
  // 8. It is lowered to 8 rather than refused, whereas 51 is refused whatever maxSpeed is.
  client.setSpeed(20);
  EXPECT_EQ(8, client.options().speed);
  client.setSpeed(3);
  EXPECT_EQ(3, client.options().speed);
  EXPECT_THROW(client.setSpeed(0), Refusal);
  EXPECT_EQ(3, client.options().speed);  // a refused value leaves the option
  // Goes back to the configured defaultSpeed of 2, not to the 3 that was set last.
  client.resetOptions();
  EXPECT_EQ(2, client.options().speed);
}

TEST_F(ClientSessionTest, RefusedUploadsSkipTheirBytes) {
  ClientSession& client = make({{"audioCDSupport", "off"}});
  // Without a session, and for a track kind that is refused: the announced
  // bytes are read, so the front end's next command starts after them.
  StringByteSource noSession("12345next");
  // Five bytes are announced and "12345" is exactly five, so "next" must be left. Reading fewer
  // would make file data look like a command; reading more would swallow part of the next one.
  EXPECT_THROW(client.putFile(noSession, "a", 5, 0644, 0), Refusal);
  EXPECT_EQ("next", noSession.rest());
  StringByteSource continued("12345next");
  EXPECT_THROW(client.putFileContinue(continued, 5), Refusal);
  EXPECT_EQ("next", continued.rest());
  open(client);
  StringByteSource audio("12345next");
  // Now a session is open, so this refusal comes from the track kind, and its bytes must be
  // skipped just the same.
  EXPECT_THROW(client.putTrack(audio, "wav", 5), Refusal);
  EXPECT_EQ("next", audio.rest());
  StringByteSource stored("12345next");
  // An accepted upload takes exactly the announced length too, so the stream is in the same
  // position whether the call passes or is refused.
  client.putFile(stored, "a", 5, 0644, 0);
  EXPECT_EQ("next", stored.rest());
  // Only the stored file counts; the three refused uploads before it left nothing in the session.
  EXPECT_EQ(1, client.session()->files());
}

TEST_F(ClientSessionTest, LoginTakesTheAccountAndReportsToTheGate) {
  ClientSession& client = make();
  client.declareSystem(std::string("Linux"), std::string("6.1"));
  client.declareUser(std::string("noID"), std::string("ann-local"));
  // Without an account the name is made of the declared system and user, "Linux" + "-" +
  // "ann-local". The session owner has a colon in front, which keeps it apart from an account's
  // plain name, and the status pages show the declared user alone.
  EXPECT_EQ("Linux-ann-local", client.userName());
  EXPECT_EQ(":Linux-ann-local", client.sessionOwner());
  EXPECT_EQ("ann-local", client.userNameForStatus());

  // Before version 3 there is nothing to check.
  EXPECT_FALSE(client.login("ann", "wrong", [] {}));
  // The password was wrong, yet login() returned false instead of refusing, and the gate was told
  // nothing.
  EXPECT_FALSE(client.isLoggedIn());
  EXPECT_TRUE(gate_.outcomes.empty());

  client.setProtocol(3);
  gate_.allow = false;
  // The password is right here, so the refusal comes from the gate alone, ahead of any result of
  // the check.
  EXPECT_EQ(Code::kLoginThrottled, refusalOf([&] { client.login("ann", "secret", [] {}); }));
  gate_.allow = true;
  EXPECT_THROW(client.login("ann", "wrong", [] {}), Refusal);
  // Set by the admit callback, which has to have run by the time a successful login returns.
  bool admitted = false;
  EXPECT_TRUE(client.login("ann", "secret", [&] { admitted = true; }));
  EXPECT_TRUE(admitted);
  // Four logins were tried but only two are reported: the one before version 3 and the throttled
  // one never got as far as a result.
  EXPECT_EQ((std::vector<std::string>{"192.0.2.1 failed", "192.0.2.1 passed"}), gate_.outcomes);
  EXPECT_TRUE(client.isLoggedIn());
  EXPECT_EQ("ann", client.userName());
  EXPECT_EQ("ann", client.sessionOwner());
  EXPECT_EQ("ann", client.userNameForStatus());
  // A later declaration does not change what the pages show.
  client.declareUser(std::nullopt, std::string("other"));
  EXPECT_EQ("ann", client.userNameForStatus());
  EXPECT_EQ("ann@example.org", client.accountAddress());
  BurnHost::Identity identity = client.identity();
  EXPECT_EQ(7, identity.connectionId);
  EXPECT_EQ("ann", identity.clientUserName);
  EXPECT_EQ("ann@192.0.2.1", identity.holderName);
  EXPECT_TRUE(identity.loggedIn);
}

TEST_F(ClientSessionTest, HotFolderLoginTakesAnExistingAccountWithoutThePasswordOrTheGate) {
  ClientSession& client = make();
  client.setProtocol(4);
  // carol has no account. The refusal must leave the client logged out and still able to take the
  // existing account afterwards.
  EXPECT_EQ(Code::kUnknownUser, refusalOf([&] { client.loginFromHotFolder("carol"); }));
  EXPECT_FALSE(client.isLoggedIn());
  client.loginFromHotFolder("ann");
  EXPECT_TRUE(client.isLoggedIn());
  EXPECT_EQ("ann", client.sessionOwner());
  EXPECT_EQ("ann", client.userNameForStatus());
  EXPECT_EQ("ann@example.org", client.accountAddress());
  // No password was tried: the address's failed log-ins are not touched.
  EXPECT_TRUE(gate_.outcomes.empty());
}

TEST_F(ClientSessionTest, ProjectsAreListedAsRecordsAndLoadedLineByLine) {
  ClientSession& client = make();
  logIn(client, "ann");
  client.saveProject("first");
  // Recording lasts from saveProject() to closeProject(), and lines recorded in between belong to
  // that project.
  EXPECT_TRUE(client.recordsProject());
  client.recordProjectLine("mkdir a 755 0");
  client.recordProjectLine("rm b");
  client.closeProject();
  EXPECT_FALSE(client.recordsProject());
  client.saveProject("second");
  client.closeProject();

  std::vector<ClientSession::ProjectRecord> projects = client.listProjects();
  // Looked up by name, so the test does not depend on the order in which projects are listed.
  std::map<std::string, ClientSession::ProjectRecord> byName;
  for (const auto& p : projects) byName[p.name] = p;
  ASSERT_EQ(2u, byName.size());
  // Fatal, because the lookups below with [] would otherwise insert an empty record for "first"
  // and check that.
  ASSERT_EQ(1u, byName.count("first"));
  EXPECT_EQ(1u, byName.count("second"));
  EXPECT_GT(byName["first"].mtime, 0);
  // A project of one mkdir and one rm line puts no file in the session, so the count stays 0
  // although two lines were recorded.
  EXPECT_EQ(0, byName["first"].files);

  std::vector<std::string> lines;
  // The callback gets each line as it was recorded, in order and without a line end.
  client.loadProject("first", [&](const std::string& line) { lines.push_back(line); });
  EXPECT_EQ((std::vector<std::string>{"mkdir a 755 0", "rm b"}), lines);
}

TEST_F(ClientSessionTest, SessionsOfAClientWithoutAccountAreTemporary) {
  ClientSession& client = make();
  client.declareUser(std::nullopt, std::string("guest"));
  // Nothing is listed before the first session is opened.
  EXPECT_TRUE(client.listSessions().empty());
  client.openSession(std::string("My Disc"), true, [](int) { return false; });
  ASSERT_NE(nullptr, client.session());
  // The name asked for is not lost: it becomes the volume ID of the disc.
  EXPECT_EQ("My Disc", client.options().volumeID.value_or(""));
  // Its one session is listed under its own name, not the one asked for.
  std::vector<std::string> listed = client.listSessions();
  ASSERT_EQ(1u, listed.size());
  EXPECT_NE("My Disc", listed[0]);
  client.closeSession();
  // After closeSession() calls that need a session are refused again, as before the first one.
  EXPECT_EQ(Code::kNoOpenSession, refusalOf([&] { client.requireSession(); }));
  // Ending the client removes it.
  client.endSessions();
  EXPECT_TRUE(client.listSessions().empty());
}

// A stand-in for the PAM helper: it reads "name NUL password NUL" and answers
// as KLVpam does for a few site accounts, noting each name it was asked
// about in "asked". carl and ann have the site password "site", Dora is
// spelt "dora" by the site, old has expired, slow never answers.
std::string writeFakePamHelper(const testing::TempDir& dir) {
  const std::string path = dir.file("fake-pam");
  writeFile(path,
            "#!/bin/sh\n"
            "input=$(tr '\\000' '\\n')\n"
            "name=$(printf '%s\\n' \"$input\" | sed -n 1p)\n"
            "password=$(printf '%s\\n' \"$input\" | sed -n 2p)\n"
            "echo \"$name\" >> '" +
                dir.file("asked") +
                "'\n"
                "case \"$name:$password\" in\n"
                "  carl:site|ann:site) echo \"KLVpam: accepted $name\"; exit 0 ;;\n"
                "  Dora:site) echo 'KLVpam: accepted dora'; exit 0 ;;\n"
                "  old:*) echo 'KLVpam: refused User account has expired'; exit 3 ;;\n"
                "  slow:*) exec sleep 30 ;;\n"
                "  carl:*|ann:*) echo 'KLVpam: refused Authentication failure'; exit 2 ;;\n"
                "esac\n"
                "echo 'KLVpam: refused User not known to the underlying authentication module'; exit 1\n");
  ::chmod(path.c_str(), 0755);
  return path;
}

// Each row tries one login under one setting and checks the outcome, the account taken, who
// vouched for it and whether the helper was run at all.
TEST_F(ClientSessionTest, AuthenticationChoosesTheAccountsFilePamOrBothInThatOrder) {
  // ann (password "secret") and bob are in the accounts file.
  struct Case {
    const char* authentication;
    const char* name;
    const char* password;
    std::optional<Code> refusal;  // nullopt: logged in as user
    const char* user;
    // Whether PAM accepted the login. It stays false for a refused one, even if the helper was
    // asked.
    bool byPam;
    // Whether the helper ran. With "accounts,pam" it is not run when the file accepts ann's
    // "secret", but is for "site", which the file does not match. The names "a-b" and "log" are
    // refused before it is run.
    bool pamAsked;
  } cases[] = {
      {"accounts", "ann", "secret", std::nullopt, "ann", false, false},
      {"accounts", "carl", "site", Code::kUnknownUser, "", false, false},
      {"pam", "carl", "site", std::nullopt, "carl", true, true},
      {"pam", "Dora", "site", std::nullopt, "dora", true, true},
      {"pam", "ann", "secret", Code::kInvalidPassword, "", false, true},
      {"pam", "carl", "wrong", Code::kInvalidPassword, "", false, true},
      {"pam", "nobody", "x", Code::kUnknownUser, "", false, true},
      {"pam", "old", "x", Code::kAccountNotPermitted, "", false, true},
      {"pam", "a-b", "site", Code::kInvalidAccountName, "", false, false},
      {"pam", "log", "site", Code::kInvalidAccountName, "", false, false},
      {"accounts,pam", "ann", "secret", std::nullopt, "ann", false, false},
      {"accounts,pam", "ann", "site", std::nullopt, "ann", true, true},
      {"accounts,pam", "carl", "site", std::nullopt, "carl", true, true},
      {"accounts,pam", "bob", "wrong", Code::kInvalidPassword, "", false, true},
      {"accounts,pam", "nobody", "x", Code::kUnknownUser, "", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.authentication) + " " + c.name + "/" + c.password);
    ::unlink(dir_.file("asked").c_str());
    // The record of asked names was removed just before, so what is read below comes from this
    // case's login alone.
    ClientSession& client =
        make({{"authentication", c.authentication}, {"pamHelperPath", writeFakePamHelper(dir_)}});
    client.setProtocol(3);
    // For bob with "accounts,pam" the file finds a wrong password and the helper does not know
    // him; the result is still kInvalidPassword, while "nobody", unknown to both, gets
    // kUnknownUser.
    EXPECT_EQ(shown(c.refusal), shown(refusalOf([&] { client.login(c.name, c.password, [] {}); })));
    EXPECT_EQ(!c.refusal, client.isLoggedIn());
    EXPECT_EQ(c.byPam, client.loggedInByPam());
    // A refused row has "" as its user, which is only a filler and not compared.
    if (!c.refusal) {
      EXPECT_EQ(c.user, client.userName());
    }
    // Compares with the name as typed: for "Dora" the helper must be asked about "Dora", although
    // the login then goes by the "dora" it answers with.
    EXPECT_EQ(c.pamAsked, testing::readFile(dir_.file("asked")) == std::string(c.name) + "\n");
  }
}

TEST_F(ClientSessionTest, PamCheckThatHangsOrCannotRunIsRefusedWithinTheLoginTimeout) {
  ClientSession& client =
      make({{"authentication", "pam"}, {"loginTimeout", "1"}, {"pamHelperPath", writeFakePamHelper(dir_)}});
  client.setProtocol(3);
  // The steady clock does not jump when the system time is set, so the measured span holds.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(shown(Code::kLoginCheckTimedOut), shown(refusalOf([&] { client.login("slow", "x", [] {}); })));
  const auto took = std::chrono::steady_clock::now() - start;
  // Shows that the check waited for its loginTimeout of 1 second and was not refused at once; 900
  // ms leaves some slack for timing.
  EXPECT_GE(took, std::chrono::milliseconds(900));
  // The helper would sleep for 30 seconds, so staying under 5 means that it was not waited for.
  EXPECT_LT(took, std::chrono::seconds(5));
  // A check that timed out counts as a failed login for the address.
  EXPECT_EQ((std::vector<std::string>{"192.0.2.1 failed"}), gate_.outcomes);
  // The next log-in is checked as ever.
  EXPECT_TRUE(client.login("carl", "site", [] {}));

  // A connection whose own time for its login ends sooner ends the check then.
  ClientSession& held =
      make({{"authentication", "pam"}, {"loginTimeout", "60"}, {"pamHelperPath", writeFakePamHelper(dir_)}});
  held.setProtocol(3);
  const auto heldStart = std::chrono::steady_clock::now();
  // One second from now, against a loginTimeout of 60. Of the two limits the earlier one has to
  // end the check, and the helper's 30 seconds would show if neither did.
  held.setLoginDeadline(heldStart + std::chrono::seconds(1));
  EXPECT_EQ(shown(Code::kLoginCheckTimedOut), shown(refusalOf([&] { held.login("slow", "x", [] {}); })));
  EXPECT_LT(std::chrono::steady_clock::now() - heldStart, std::chrono::seconds(5));

  ClientSession& missing = make({{"authentication", "pam"}, {"pamHelperPath", dir_.file("no-such-helper")}});
  missing.setProtocol(3);
  // A helper that cannot be started gets a code of its own, so the user is not told that the name
  // or password was wrong.
  EXPECT_EQ(shown(Code::kLoginCheckUnavailable),
            shown(refusalOf([&] { missing.login("carl", "site", [] {}); })));
}

TEST_F(ClientSessionTest, SiteAccountsNeitherChangeTheirPasswordNorRegisterHere) {
  ClientSession& both =
      make({{"authentication", "accounts,pam"}, {"pamHelperPath", writeFakePamHelper(dir_)}});
  both.setProtocol(3);
  ASSERT_TRUE(both.login("carl", "site", [] {}));
  // carl was accepted by PAM and has no line in the accounts file whose password could be changed.
  EXPECT_EQ(shown(Code::kPasswordKeptBySystem), shown(refusalOf([&] { both.changePassword("new"); })));
  // An account of the file still changes its own.
  ASSERT_TRUE(both.login("ann", "secret", [] {}));
  // The same client has logged in again, now as ann and through the file, so the earlier PAM login
  // must no longer block the change.
  EXPECT_EQ(shown(std::nullopt), shown(refusalOf([&] { both.changePassword("new"); })));
  // Read from the Accounts object the client was given, so this sees the change the client made.
  EXPECT_TRUE(Accounts::passwordMatches("new", accounts_->getByID("ann").hash));
  // A line for a name the system knows would come before its PAM check.
  EXPECT_EQ(shown(Code::kNameInUse), shown(refusalOf([&] { both.newAccount("root", "r@example.org"); })));

  ClientSession& pamOnly = make({{"authentication", "pam"}, {"pamHelperPath", writeFakePamHelper(dir_)}});
  EXPECT_EQ(shown(Code::kRegistrationNotOffered),
            shown(refusalOf([&] { pamOnly.newAccount("newcomer", "n@example.org"); })));
  // The refusal left no account behind: a name without one has an empty hash here.
  EXPECT_TRUE(accounts_->getByID("newcomer").hash.empty());
}

// The new account's mail names the product; the page's languages word it
// and link the page, while a protocol client's stays the one line it was.
TEST(ClientSessionMailTest, AccountMailIsInTheAskersLanguage) {
  // The empty language stands for a protocol client, and "xx" for a language without wording of
  // its own, which falls back to English but keeps the link line.
  const struct {
    const char* language;
    const char* subject;
    const char* credentials;
    const char* page;  // the line with the link; null: none
  } cases[] = {
      {"", "Kelvane account", "User: anna, Password: ABCDEFGH\n", nullptr},
      {"en", "Kelvane account", "User: anna, Password: ABCDEFGH\n",
       "Burn a disc here: http://burn.example/burn.html\n"},
      {"de", "Kelvane Konto", "Benutzer: anna, Passwort: ABCDEFGH\n",
       "Hier brennen Sie eine Disc: http://burn.example/burn.html\n"},
      {"fr", "Kelvane compte", "Utilisateur: anna, Mot de passe: ABCDEFGH\n",
       "Gravez un disque ici : http://burn.example/burn.html\n"},
      {"xx", "Kelvane account", "User: anna, Password: ABCDEFGH\n",
       "Burn a disc here: http://burn.example/burn.html\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.language);
    // Called without a client, as the mail depends only on these four values. Every row passes the
    // page's address, the empty language too, whose mail must leave it out.
    ClientSession::AccountMail mail =
        ClientSession::accountMail(c.language, "anna", "ABCDEFGH", "http://burn.example/burn.html");
    EXPECT_EQ(mail.subject, c.subject);
    EXPECT_NE(mail.body.find(c.credentials), std::string::npos) << mail.body;
    // With a page the lines only have to occur somewhere in the body; without one the credentials
    // line has to be the entire body.
    if (c.page)
      EXPECT_NE(mail.body.find(c.page), std::string::npos) << mail.body;
    else
      EXPECT_EQ(mail.body, c.credentials);
  }
  // Without a page there is no link line.
  EXPECT_EQ(ClientSession::accountMail("de", "anna", "X", "").body.find("http"), std::string::npos);
}

}  // namespace
}  // namespace kelvane
