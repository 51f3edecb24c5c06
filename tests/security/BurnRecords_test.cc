// What a burn on the running daemon's simulated drives records of its
// client, and where names the client chose end up: the history files, the
// status page and document, the image's volume and preparer fields.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/Accounts.h"
#include "testing/JsonParser.h"
#include "testing/SimulatedBurn.h"
#include "testing/WebClient.h"

namespace kelvane::testing {
namespace {

class BurnRecordsTest : public SimulatedBurnTest {
 protected:
  /// Sends burnSession with no disc in the writer and reads up to the
  /// reservation; the writer then waits for a disc.
  void reserveWriter(ProtocolClient& client) {
    client.sendLine("burnSession");
    for (int i = 0; i < 200; ++i) {
      std::optional<std::string> line = client.readLine(std::chrono::seconds(30));
      ASSERT_TRUE(line);
      ASSERT_FALSE(ProtocolClient::isFinal(*line)) << *line;
      if (*line == "HINT writer reserved") return;
    }
    FAIL() << "no reservation";
  }
  /// Ends the wait for a disc with a line of input.
  void cancel(ProtocolClient& client) {
    client.sendLine("noop");
    EXPECT_EQ("ERR reservation cancelled", client.readReply(30s).back());
    EXPECT_EQ("OK ", client.readReply().back());
  }
  std::string isoInfo() {
    std::string out;
    EXPECT_EQ(0, runCommand({"/usr/bin/isoinfo", "-d", "-i", discImage("0")}, &out)) << out;
    return out;
  }
};

TEST_F(BurnRecordsTest, ClientNamesBecomeOneHistoryRowAndFitTheImage) {
  start();
  vdrive({"insert", "0", "cd-r"});
  ASSERT_EQ("OK ", client_->final("setProtocol 4"));
  // A name that would write a forged row, and too long for the preparer field.
  const std::string forged = "20990101%2012:00:00%20mallory%2000:00:00%2000:00:00%20999999999999%20S%20OK";
  ASSERT_EQ("OK ", client_->final("user noID eve%0a" + forged + "%20" + std::string(60, 'e')));
  upload("names", {{"a.txt", "a\n"}});
  // Clients escape the ID twice: "%250a" is a line feed once both are undone.
  ASSERT_EQ("OK ", client_->final("setVolumeID My%2520Disc%250aX"));
  std::vector<std::string> reply = client_->command("burnSession", 120s);
  ASSERT_EQ("OK cdrecord success", reply.back()) << all(reply);

  const std::string sessions = history("sessions");
  ASSERT_EQ(1, std::count(sessions.begin(), sessions.end(), '\n')) << sessions;
  EXPECT_EQ(std::string::npos, sessions.find(" mallory ")) << sessions;
  EXPECT_NE(std::string::npos, sessions.find("-eve_20990101_12:00:00_mallory_")) << sessions;
  const std::string connects = history("connects");
  EXPECT_EQ(std::string::npos, connects.find(" mallory ")) << connects;

  const std::string info = isoInfo();
  EXPECT_NE(std::string::npos, info.find("Volume id: My Disc_X\n")) << info;
  const size_t preparer = info.find("Data preparer id: Org: unknown, User: unknown-eve_");
  ASSERT_NE(std::string::npos, preparer) << info;
  const std::string field = info.substr(preparer + 18, info.find('\n', preparer) - preparer - 18);
  EXPECT_LE(field.size(), 128u) << field;
  EXPECT_NE(std::string::npos, field.find(", Kelvane ")) << field;
}

TEST_F(BurnRecordsTest, PagesShowTheAccountOfALoggedInClientAndNamesAsText) {
  start();
  writeFile(daemon_->configDir() + "/accounts", "anna:" + Accounts::hashPassword("pw") + ":a@example.org\n");
  vdrive({"remove", "0"});
  ASSERT_EQ("OK ", client_->final("setProtocol 3"));
  ASSERT_EQ("OK LOGIN completed", client_->final("login anna pw"));
  // Declared after the login: the pages keep showing the account.
  ASSERT_EQ("OK ", client_->final("user noID mallory"));
  upload("held", {{"a.txt", "a\n"}});
  reserveWriter(*client_);
  JsonValue doc = parseJson(webGet(daemon_->port(), "/status.json").body);
  EXPECT_EQ("anna@127.0.0.1", doc["writers"][0]["owner"].text);
  std::string page = webGet(daemon_->port(), "/status.html").body;
  EXPECT_NE(std::string::npos, page.find("anna@127.0.0.1")) << page;
  EXPECT_EQ(std::string::npos, page.find("mallory")) << page;
  cancel(*client_);

  // A name made of the page's placeholders stays that text.
  ProtocolClient guest(daemon_->port());
  ASSERT_EQ("OK ", guest.final("setProtocol 4"));
  ASSERT_EQ("OK ", guest.final("user noID @CONFIGDIR@%20@SERVER@%20@PORT@%20@VERSION@"));
  ASSERT_EQ("OK ", guest.final("newSession"));
  guest.sendRaw("putFile a.txt 2 644 0\na\n");
  ASSERT_EQ("OK file stored", guest.readReply().back());
  reserveWriter(guest);
  page = webGet(daemon_->port(), "/status.html", "Host: burner\r\n").body;
  EXPECT_NE(std::string::npos, page.find("@CONFIGDIR@ @SERVER@ @PORT@ @VERSION@@127.0.0.1")) << page;
  EXPECT_EQ(std::string::npos, page.find(daemon_->configDir() + " burner")) << page;
  cancel(guest);
}

}  // namespace
}  // namespace kelvane::testing
