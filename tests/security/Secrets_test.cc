// The daemon's secrets against a client and a browser: the accounts file,
// the configuration and the other private files of the page root are never
// served, whatever the spelling of their names, and no password a client
// sends or is sent ever reaches the log, the history files or a page, even
// at the most talkative log level.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "client/Accounts.h"
#include "testing/Daemon.h"
#include "testing/ProtocolClient.h"
#include "testing/TempDir.h"
#include "testing/TestCertificate.h"
#include "testing/WebClient.h"

namespace kelvane::testing {
namespace {

using std::chrono::seconds;

// The contents of every regular file under dir, with their paths.
void collect(const std::string& dir, std::vector<std::pair<std::string, std::string>>& out) {
  // A directory that cannot be opened adds nothing to out and raises no error.
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  while (struct dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    // Following "." would recurse without end, and ".." would climb out of dir.
    if (name == "." || name == "..") continue;
    const std::string path = dir + "/" + name;
    struct stat st;
    // lstat does not follow links, so a linked directory is not entered and a linked file is not
    // read. An entry that vanished since readdir is passed over.
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode))
      collect(path, out);
    else if (S_ISREG(st.st_mode))
      out.emplace_back(path, readFile(path));
  }
  ::closedir(d);
}

TEST(SecretsTest, PrivateFilesOfThePageRootAreNeverServed) {
  Daemon daemon;
  const std::string conf = daemon.configDir();
  const std::string hash = Accounts::hashPassword("secret");
  writeFile(conf + "/accounts", "alice:" + hash + ":alice-7731@example.org\n");
  writeFile(conf + "/accounts.new", "alice:" + hash + ":alice-7731@example.org\n");
  { std::ofstream(daemon.configFile(), std::ios::app) << "# CONFIG-MARKER-7731\n"; }
  ::symlink((conf + "/accounts").c_str(), (conf + "/link.txt").c_str());
  ::symlink((conf + "/config").c_str(), (conf + "/config.txt").c_str());

  const std::string uris[] = {
      "/accounts",
      "/Accounts",
      "/ACCOUNTS",
      "/%61ccounts",
      "/%2561ccounts",
      "/./accounts",
      "//accounts",
      "/sub/../accounts",
      "/accounts/",
      "/accounts.",
      "/accounts%00",
      "/accounts%00.html",
      "/accounts.new",
      "/accounts_de",
      "/link.txt",
      "/config",
      "/Config",
      "/%63onfig",
      "/config/",
      "/./config",
      "/config%2F",
      "/config.txt",
      "/CONFIG.HTML/../config",
      "/greeting",
      "/waitForCD",
      "/export/",
      "/messages",
  };
  for (const std::string& uri : uris) {
    for (const char* method : {"GET", "HEAD"}) {
      SCOPED_TRACE(std::string(method) + " " + uri);
      WebAnswer answer = webExchange(
          daemon.port(), std::string(method) + " " + uri + " HTTP/1.0\r\nAccept-Language: de, en\r\n\r\n");
      EXPECT_NE(200, answer.status);
      EXPECT_EQ(std::string::npos, answer.body.find("7731")) << answer.body.substr(0, 200);
      EXPECT_EQ(std::string::npos, answer.body.find(hash));
    }
  }
  // The generated pages do not show them either.
  for (const char* uri : {"/", "/status.html", "/config.html", "/about.html"}) {
    SCOPED_TRACE(uri);
    WebAnswer answer = webGet(daemon.port(), uri);
    EXPECT_EQ(200, answer.status);
    EXPECT_EQ(std::string::npos, answer.body.find("7731"));
    EXPECT_EQ(std::string::npos, answer.body.find(hash));
  }
}

// An administrator who keeps the TLS files in the configuration directory
// (where an older README put them) must not publish the key: the page root
// is that directory, and neither the configured files, whatever the name
// or link that leads to them, nor another key beside them is sent, over
// plain HTTP or over TLS. The pages still are.
TEST(SecretsTest, TLSKeyAndCertificateInThePageRootAreNeverServed) {
  TempDir made;
  TestCertificate cert = TestCertificate::make(made.path(), "server", "localhost");
  const std::string key = readFile(cert.keyFile);
  ASSERT_NE(key.find("PRIVATE KEY"), std::string::npos);
  Daemon::Options options;
  options.files["config/tls/key.pem"] = key;
  options.files["config/tls/certificate.pem"] = readFile(cert.certificateFile);
  options.files["config/tls/old-key.pem"] = key;  // not configured: an earlier key
  options.files["config/pages/notes.txt"] = "public notes\n";
  options.config["TLScertificateFile"] = "@INSTANCE@/config/tls/certificate.pem";
  options.config["TLSkeyFile"] = "@INSTANCE@/config/tls/key.pem";
  Daemon daemon(options);
  ASSERT_TRUE(daemon.waitForOutput("TLS on port ")) << daemon.output();
  const std::string conf = daemon.configDir();
  ASSERT_EQ(::link((conf + "/tls/key.pem").c_str(), (conf + "/pages/server.txt").c_str()), 0);
  ASSERT_EQ(::symlink("tls/key.pem", (conf + "/key.html").c_str()), 0);
  ASSERT_EQ(::mkdir((conf + "/Tessaly").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("../tls/key.pem", (conf + "/Tessaly/key.jar").c_str()), 0);

  const std::string uris[] = {
      "/tls/key.pem",
      "/tls/certificate.pem",
      "/tls/old-key.pem",
      "/tls//key.pem",
      "/./tls/key.pem",
      "/%74ls/key.pem",
      "/tls/key.pem%00.html",
      "/pages/server.txt",
      "/key.html",
      "/Tessaly/key.jar",
      "/tls/",
      "/tls",
  };
  for (const std::string& uri : uris) {
    SCOPED_TRACE(uri);
    WebAnswer answer = webGet(daemon.port(), uri);
    EXPECT_EQ(404, answer.status);
    EXPECT_EQ(std::string::npos, answer.body.find("PRIVATE KEY"));
    EXPECT_EQ(std::string::npos, answer.body.find("BEGIN CERTIFICATE"));
  }
  // The same over TLS.
  auto https = [&](const std::string& uri, std::string* body) {
    const std::string out = made.file("body");
    ::unlink(out.c_str());
    std::string code;
    runCommand({"/usr/bin/curl", "-sS", "--max-time", "20", "--cacert", cert.certificateFile, "-o", out, "-w",
                "%{http_code}", "https://localhost:" + std::to_string(daemon.port()) + uri},
               &code);
    *body = readFile(out);
    return code;
  };
  for (const char* uri : {"/tls/key.pem", "/tls/certificate.pem", "/tls/old-key.pem", "/pages/server.txt"}) {
    SCOPED_TRACE(std::string("https ") + uri);
    std::string body;
    EXPECT_EQ("404", https(uri, &body));
    EXPECT_EQ(std::string::npos, body.find("PRIVATE KEY"));
  }
  std::string body;
  EXPECT_EQ("200", https("/status.html", &body));
  EXPECT_EQ("200", https("/pages/notes.txt", &body));
  EXPECT_EQ("public notes\n", body);
  EXPECT_EQ(200, webGet(daemon.port(), "/burn.css").status);
  EXPECT_EQ(200, webGet(daemon.port(), "/status.html").status);
}

// A mail program that keeps what it was asked to send.
class FakeMail {
 public:
  FakeMail() {
    // The shell expands FAKE_MAIL_BODY when the script runs, so the variable must be in the
    // environment of the daemon that starts it.
    writeFile(dir_.file("mail"), "#!/bin/sh\ncat > \"$FAKE_MAIL_BODY\"\n");
    ::chmod(dir_.file("mail").c_str(), 0755);
  }
  std::string dir() const { return dir_.path(); }
  std::string bodyFile() const { return dir_.file("body"); }

 private:
  TempDir dir_;
};

TEST(SecretsTest, PasswordsNeverReachTheLogs) {
  // Declared before the daemon and so destroyed after it: the script's directory outlasts the
  // process that uses it.
  FakeMail mail;
  Daemon::Options options;
  options.config = {{"logLevel", "9"}, {"debug", "all"}, {"anonymousUse", "off"}};
  options.extraPath = {mail.dir()};
  options.env = {{"FAKE_MAIL_BODY", mail.bodyFile()}};
  Daemon daemon(options);
  writeFile(daemon.configDir() + "/accounts",
            "alice:" + Accounts::hashPassword("Pw3rdAlice") + ":alice@example.org\n");

  // Every password used in the test ends up in this list; the escaped spelling and the mailed one
  // are added once they are known.
  std::vector<std::string> passwords = {"Pw3rdAlice", "Pw4thWrong", "Pw5thNew", "Pw6thEncoded"};
  {
    // The block ends the client's life, and with it the connection, before the logs are gathered.
    auto client = std::make_unique<ProtocolClient>(daemon.port());
    EXPECT_EQ("OK ", client->final("setProtocol 3"));
    EXPECT_EQ("ERR Invalid password.", client->final("login alice Pw4thWrong"));
    EXPECT_EQ("OK LOGIN completed", client->final("login alice Pw3rdAlice"));
    EXPECT_EQ("OK ", client->final("changePassword Pw5thNew"));
    EXPECT_EQ("OK ", client->final("setProtocol 4"));
    // Sent escaped: neither spelling may show.
    EXPECT_EQ("OK ", client->final("changePassword %50w6thEncoded"));
    passwords.push_back("%50w6thEncoded");
    // "%50" is "P", so this login proves the escaped password was decoded before it was stored.
    // The extra blanks must not defeat the masking either.
    EXPECT_EQ("OK LOGIN completed", client->final("login  alice   Pw6thEncoded"));
    EXPECT_EQ("OK added", client->final("newAccount carol carol@example.org"));
    // A page built while the client is connected.
    EXPECT_EQ(200, webGet(daemon.port(), "/status.html").status);
    EXPECT_EQ("OK ", client->final("quit"));
  }
  const std::string body = readFile(mail.bodyFile());
  const std::string prefix = "User: carol, Password: ";
  // Must hold before the password is cut out: the prefix has 23 characters, so the password is
  // taken from offsets 23 to 30.
  ASSERT_EQ(0u, body.find(prefix)) << body;
  passwords.push_back(body.substr(prefix.size(), 8));
  // Waits for the connection's last log lines, so that the texts collected below include them.
  ASSERT_TRUE(daemon.waitForOutput("Server::~Server", seconds(10)));

  // The daemon's output has to stay first, as texts[0] is examined below.
  std::vector<std::pair<std::string, std::string>> texts = {{"daemon output", daemon.output()}};
  collect(daemon.logDir(), texts);
  collect(daemon.homeDir(), texts);
  collect(daemon.spoolDir(), texts);
  texts.emplace_back("accounts", readFile(daemon.configDir() + "/accounts"));
  texts.emplace_back("status page", webGet(daemon.port(), "/status.html").body);
  // Shows that logins are logged, with the password masked; with an empty log the searches below
  // would pass for nothing.
  ASSERT_NE(std::string::npos, texts[0].second.find("command: <login alice ********>"));
  for (const auto& [where, text] : texts) {
    for (const std::string& password : passwords)
      EXPECT_EQ(std::string::npos, text.find(password)) << password << " in " << where;
  }
}

}  // namespace
}  // namespace kelvane::testing
