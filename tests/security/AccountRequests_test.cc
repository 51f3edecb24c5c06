// Registration and identity against the running daemon: what reaches the
// mail program from "newAccount" (which needs no login), how often one
// address may ask, under which name a logged-in client is recorded, and how
// much a client that has not logged in can make the log grow.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "client/Accounts.h"
#include "testing/ApiClient.h"
#include "testing/Daemon.h"
#include "testing/ProtocolClient.h"
#include "testing/TempDir.h"

namespace kelvane::testing {
namespace {

// A mail program that appends its arguments (one per line) and its input to
// a record file, one "--- mail" block per run, and succeeds.
class RecordingMail {
 public:
  RecordingMail() {
    writeFile(dir_.file("mail"),
              "#!/bin/sh\n"
              "{ echo '--- mail'; for a in \"$@\"; do printf 'arg %s\\n' \"$a\"; done;"
              " echo '--- body'; cat; } >> \"$RECORDING_MAIL\"\n");
    ::chmod(dir_.file("mail").c_str(), 0755);
  }
  Daemon::Options options(std::map<std::string, std::string> config = {}) const {
    Daemon::Options o;
    o.config = std::move(config);
    o.extraPath = {dir_.path()};
    o.env = {{"RECORDING_MAIL", dir_.file("record")}};
    return o;
  }
  std::string record() const {
    return std::filesystem::exists(dir_.file("record")) ? readFile(dir_.file("record")) : "";
  }
  int runs() const {
    std::string r = record();
    int n = 0;
    for (size_t at = r.find("--- mail\n"); at != std::string::npos; at = r.find("--- mail\n", at + 1)) ++n;
    return n;
  }

 private:
  TempDir dir_;
};

std::unique_ptr<ProtocolClient> connected(Daemon& daemon) {
  auto client = std::make_unique<ProtocolClient>(daemon.port());
  EXPECT_EQ("OK connected", client->greeting().back()) << daemon.output();
  EXPECT_EQ("OK ", client->final("setProtocol 4"));
  return client;
}

TEST(AccountRequestsTest, NewAccountRefusesTextThatWouldReachTheMailAsHeadersOrBody) {
  RecordingMail mail;
  Daemon daemon(mail.options({{"anonymousUse", "off"}}));
  const std::string accounts = daemon.configDir() + "/accounts";
  writeFile(accounts, "# users\n");
  auto client = connected(daemon);
  struct Case {
    const char* line;
    const char* reply;
  } cases[] = {
      // A line feed after the address adds recipients with the stock mail program.
      {"newAccount anna anna@example.org%0aBcc:%20victim@example.org", "ERR invalid e-mail address"},
      {"newAccount anna anna@example.org%0d", "ERR invalid e-mail address"},
      {"newAccount anna anna@example.org%20victim@example.org", "ERR invalid e-mail address"},
      {"newAccount anna -oQueue@example.org", "ERR invalid e-mail address"},
      {"newAccount anna anna@@example.org", "ERR invalid e-mail address"},
      {"newAccount anna @example.org", "ERR invalid e-mail address"},
      {"newAccount anna anna@", "ERR invalid e-mail address"},
      {"newAccount anna anna@exa_mple.org", "ERR invalid e-mail address"},
      {"newAccount anna |/bin/sh@example.org", "ERR invalid e-mail address"},
      {"newAccount anna anna", "ERR invalid e-mail address"},
      // A name with line feeds writes text of the caller's choice into the body.
      {"newAccount anna%0aPlease%20call%20us anna@example.org", "ERR invalid user name"},
      {"newAccount an%20na anna@example.org", "ERR invalid user name"},
      {"newAccount an%09na anna@example.org", "ERR invalid user name"},
      {"newAccount an%7fna anna@example.org", "ERR invalid user name"},
      // The Part's own refusals stay.
      {"newAccount log anna@example.org", "ERR reserved user name"},
      {"newAccount my-name anna@example.org", "ERR invalid user name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(c.reply, client->final(c.line));
  }
  EXPECT_EQ("", mail.record()) << "the mail program ran";
  EXPECT_EQ("# users\n", readFile(accounts));

  // A proper request: the options end before the recipient.
  EXPECT_EQ("OK added", client->final("newAccount anna anna.b+cd@mail.example.org"));
  const std::string record = mail.record();
  EXPECT_EQ(0u, record.find("--- mail\narg -s\narg Kelvane account\narg --\narg anna.b+cd@mail.example.org\n"
                            "--- body\nUser: anna, Password: "))
      << record;
}

TEST(AccountRequestsTest, OneAddressGetsAFewRegistrationsAMinute) {
  RecordingMail mail;
  Daemon daemon(mail.options());
  const std::string accounts = daemon.configDir() + "/accounts";
  writeFile(accounts, "");
  auto first = connected(daemon);
  EXPECT_EQ("OK added", first->final("newAccount u1 u1@example.org"));
  EXPECT_EQ("OK added", first->final("newAccount u2 u2@example.org"));
  // A new connection from the same address shares the count.
  auto second = connected(daemon);
  EXPECT_EQ("OK added", second->final("newAccount u3 u3@example.org"));
  const std::string refusal = "ERR Too many account requests from this address; try again later.";
  EXPECT_EQ(refusal, second->final("newAccount u4 u4@example.org"));
  EXPECT_EQ(refusal, first->final("newAccount u5 u5@example.org"));
  EXPECT_EQ(3, mail.runs());
  const std::string file = readFile(accounts);
  EXPECT_EQ(3, std::count(file.begin(), file.end(), '\n')) << file;
  EXPECT_EQ(std::string::npos, file.find("\nu4:")) << file;
  EXPECT_EQ(std::string::npos, file.find("\nu5:")) << file;
  // Refused names and addresses are answered as before and do not count.
  EXPECT_EQ("ERR invalid user name", second->final("newAccount a-b ab@example.org"));
}

// Behind a trusted reverse proxy each client the proxy names has its own
// registrations, and no other peer can claim to be somebody else.
TEST(AccountRequestsTest, BehindATrustedProxyEachClientGetsItsOwnRegistrations) {
  RecordingMail mail;
  Daemon daemon(mail.options({{"trustedProxies", "127.0.0.1"}}));
  writeFile(daemon.configDir() + "/accounts", "");
  auto behind = [&](const std::string& source, const std::string& client) {
    auto api = std::make_unique<ApiClient>(daemon.port());
    api->setSource(source);
    api->setHeaders("X-Forwarded-For: " + client + "\r\n");
    return api;
  };
  auto registered = [](ApiClient& api, const std::string& user) {
    return api.post("/api/register", "{\"user\":\"" + user + "\",\"email\":\"" + user + "@example.org\"}")
        .status;
  };
  auto anna = behind("127.0.0.1", "203.0.113.5");
  for (const char* user : {"u1", "u2", "u3"}) EXPECT_EQ(registered(*anna, user), 201) << user;
  EXPECT_EQ(registered(*anna, "u4"), 429);
  EXPECT_EQ(registered(*behind("127.0.0.1", "203.0.113.6"), "u5"), 201);
  // From an untrusted peer the header is the peer's own text.
  auto liar = behind("127.0.0.2", "203.0.113.7");
  for (const char* user : {"u6", "u7", "u8"}) EXPECT_EQ(registered(*liar, user), 201) << user;
  EXPECT_EQ(registered(*behind("127.0.0.2", "203.0.113.8"), "u9"), 429);
  EXPECT_EQ(7, mail.runs());
}

// The job API registers as "newAccount" does: the password goes by mail,
// the account logs in with it, and the protocol's refusals come back as
// JSON errors, with the registrations of the protocol counted alike.
TEST(AccountRequestsTest, ApiRegistrationMailsThePasswordTheAccountLogsInWith) {
  RecordingMail mail;
  Daemon daemon(mail.options({{"anonymousUse", "off"}}));
  writeFile(daemon.configDir() + "/accounts", "");
  ApiClient api(daemon.port());
  ApiAnswer added = api.post("/api/register", R"({"user":"dora","email":"dora@example.org"})");
  ASSERT_EQ(added.status, 201) << added.body;
  EXPECT_EQ(added.json()["text"].text, "added");
  const std::string record = mail.record();
  EXPECT_NE(record.find("arg -s\narg Kelvane account\narg --\narg dora@example.org\n"), std::string::npos)
      << record;
  const size_t at = record.find("Password: ");
  ASSERT_NE(at, std::string::npos) << record;
  const std::string password = record.substr(at + 10, 8);
  EXPECT_EQ(api.login("dora", password).status, 200);
  EXPECT_EQ(api.get("/api/session").json()["user"].text, "dora");

  ApiClient other(daemon.port());
  struct Case {
    const char* body;
    int status;
    const char* error;
  };
  const Case cases[] = {
      {R"({"user":"dora","email":"d2@example.org"})", 409, "ID already in use."},
      {R"({"user":"a b","email":"ab@example.org"})", 400, "invalid user name"},
      {R"({"user":"eve","email":"eve@example.org -c"})", 400, "invalid e-mail address"},
      {R"({"user":"eve"})", 400, "register with {\"user\": ..., \"email\": ...}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    ApiAnswer refused = other.post("/api/register", c.body);
    EXPECT_EQ(refused.status, c.status) << refused.body;
    EXPECT_EQ(refused.error(), c.error);
  }
  // Three requests a minute from one address (the taken name counted, the
  // malformed ones not), over the protocol and the API together.
  auto client = connected(daemon);
  EXPECT_EQ("OK added", client->final("newAccount fred fred@example.org"));
  ApiAnswer tooMany = other.post("/api/register", R"({"user":"hugo","email":"hugo@example.org"})");
  EXPECT_EQ(tooMany.status, 429) << tooMany.body;
  EXPECT_EQ(tooMany.error(), "Too many account requests from this address; try again later.");
  EXPECT_EQ(mail.runs(), 2);
}

TEST(AccountRequestsTest, HistoryHoldsOneLinePerConnectionWhateverTheNames) {
  Daemon daemon;
  {
    auto client = connected(daemon);
    // A user name that would write a whole forged row.
    EXPECT_EQ("OK ", client->final("system Linux%0a20990101"));
    EXPECT_EQ("OK ", client->final("user noID eve%0a20990101%2012:00:00%20mallory%2000:00:01%209999999999"));
    EXPECT_EQ("OK ", client->final("quit"));
  }
  ASSERT_TRUE(daemon.waitForOutput("Server::~Server", std::chrono::seconds(10)));
  const std::string connects = readFile(daemon.logDir() + "/connects");
  ASSERT_EQ(1, std::count(connects.begin(), connects.end(), '\n')) << connects;
  EXPECT_EQ(std::string::npos, connects.find("mallory 00")) << connects;
  EXPECT_NE(std::string::npos,
            connects.find("Linux_20990101-eve_20990101_12:00:00_mallory_00:00:01_9999999999 "))
      << connects;
}

TEST(AccountRequestsTest, LoginRecordsTheStoredNameNotTheTypedOne) {
  Daemon daemon;
  // The file holds "ali_ce": the lookup maps ":" as the file does, so
  // "ali:ce" finds it.
  writeFile(daemon.configDir() + "/accounts",
            "ali_ce:" + Accounts::hashPassword("secret") + ":alice@example.org\n");
  {
    auto client = connected(daemon);
    ASSERT_EQ("OK LOGIN completed", client->final("login ali:ce secret")) << daemon.output();
    ASSERT_EQ("OK ", client->final("newSession disc"));
    EXPECT_EQ("OK ", client->final("quit"));
  }
  ASSERT_TRUE(daemon.waitForOutput("Server::~Server", std::chrono::seconds(10)));
  EXPECT_TRUE(std::filesystem::is_directory(daemon.spoolDir() + "/ali_ce-disc"));
  EXPECT_FALSE(std::filesystem::exists(daemon.spoolDir() + "/ali:ce-disc"));
  const std::string connects = readFile(daemon.logDir() + "/connects");
  EXPECT_NE(std::string::npos, connects.find(" ali_ce ")) << connects;
  auto again = connected(daemon);
  ASSERT_EQ("OK LOGIN completed", again->final("login ali_ce secret"));
  std::vector<std::string> listing = again->command("listSessions");
  EXPECT_EQ((std::vector<std::string>{"HINT disc", "OK "}), listing);
}

TEST(AccountRequestsTest, ClientThatHasNotLoggedInCannotFillTheLog) {
  Daemon::Options options;
  options.config = {{"anonymousUse", "off"}};
  Daemon daemon(options);
  auto client = connected(daemon);
  const size_t before = daemon.output().size();
  // Distinct lines, so that no repetition is folded; each one is refused.
  std::string burst;
  for (int i = 0; i < 1500; ++i) burst += "noop " + std::to_string(i) + "\nlogin x\n";
  client->sendRaw(burst);
  std::vector<std::string> last;
  for (int i = 0; i < 3000; ++i) last = client->readReply(std::chrono::seconds(20));
  EXPECT_EQ("ERR error in command", last.back());
  EXPECT_EQ("OK ", client->final("client Tessaly")) << "still served";
  ASSERT_TRUE(daemon.waitForOutput("no more lines logged until it logs in", std::chrono::seconds(5)));
  // 3000 commands would log some 250 KB; the budget is 16 KB.
  EXPECT_LT(daemon.output().size() - before, 40000u);
}

}  // namespace
}  // namespace kelvane::testing
