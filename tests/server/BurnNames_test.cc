// File names of every language and length burnt end to end for protocol
// clients: the daemon on a temporary instance with its simulated drives, the
// disc read back with a reader of its own in both name spaces (Rock Ridge,
// what Linux shows, and Joliet, what Windows and macOS show).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/Format.h"
#include "base/Utf8Text.h"
#include "client/Accounts.h"
#include "testing/IsoFiles.h"
#include "testing/SimulatedBurn.h"

namespace kelvane::testing {
namespace {

const std::string k70(70, 'n');
const std::string k110(110, 'l');
const std::string kEmoji = "Urlaub \xf0\x9f\x98\x80.jpg";  // outside the BMP

// The names, UTF-8, and their contents.
Tree namesTree() {
  return {
      {"\xc3\x9c"
       "berblick 2026.txt",
       "de"},
      {"Caf\xc3\xa9 cr\xc3\xa8me.txt", "fr"},
      {"\xc5\x82\xc3\xb3"
       "d\xc5\xba.txt",
       "pl"},
      {"\xce\x95\xce\xbb\xce\xbb\xce\xb7\xce\xbd\xce\xb9\xce\xba\xce\xac.txt", "el"},
      {"\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xe3\x81\xae\xe3\x83\x95\xe3\x82\xa1\xe3\x82\xa4\xe3\x83\xab.txt",
       "ja"},
      {kEmoji, "emoji"},
      {k70 + " first.txt", "long 1"},
      {k70 + " second.txt", "long 2"},
      {k110 + "1.txt", "longer 1"},
      {k110 + "2.txt", "longer 2"},
      {"Ordner/Stra\xc3\x9f"
       "e.txt",
       "in a directory"}};
}

// How a client sends a name. kLatin1: an older client on a server with
// useUTF8 off: "%XX" with the Latin-1 code where the name has only such
// characters, else the bytes of its UTF-8 one by one (as kelvane-burn
// does). kUnicode: useUTF8 on: "%XX" / "%uXXXX" code points, and the raw
// UTF-8 bytes of a character beyond the BMP, which has no escape.
enum class Client { kLatin1, kUnicode };

std::string escaped(const std::string& name, Client client) {
  const std::u32string codes = codePoints(name);
  const bool latin1 = std::all_of(codes.begin(), codes.end(), [](char32_t c) { return c <= 0xFF; });
  std::string out;
  for (size_t i = 0; i < name.size();) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (c > 32 && c < 127 && c != '%') {
      out += name[i++];
      continue;
    }
    if (c < 0x80 || (client == Client::kLatin1 && !latin1)) {
      out += strprintf("%%%02X", c);
      ++i;
      continue;
    }
    size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    char32_t code = codePoints(name.substr(i, length))[0];
    if (code > 0xFFFF)
      out += name.substr(i, length);
    else
      out += code > 0xFF ? strprintf("%%u%04X", code) : strprintf("%%%02X", code);
    i += length;
  }
  return out;
}

class BurnNamesTest : public SimulatedBurnTest {
 protected:
  std::vector<std::string> burn(Client client, const Tree& tree, const char* medium = nullptr) {
    EXPECT_EQ("OK ", client_->final("setProtocol 4"));
    EXPECT_EQ("OK ", client_->final("newSession"));
    if (medium) {
      EXPECT_EQ("OK ", client_->final(std::string("setMedium ") + medium));
      EXPECT_EQ("OK ", client_->final("setVerify"));
    }
    EXPECT_EQ("OK ", client_->final("setJoliet"));
    EXPECT_EQ("OK ", client_->final("setRockRidge"));
    EXPECT_EQ("OK ", client_->final("setVolumeID " + escaped(escaped("Urlaub K\xc3\xb6ln", client), client)));
    for (const auto& [path, data] : tree) {
      client_->sendRaw("putFile " + escaped(path, client) + " " + std::to_string(data.size()) +
                       " 644 1700000000\n" + data);
      EXPECT_EQ("OK file stored", client_->readReply().back()) << path;
    }
    return client_->command("burnSession", std::chrono::seconds(120));
  }

  std::string exported() {
    const std::string dir = work_.file("export" + std::to_string(++exports_));
    vdrive({"export", "0", dir});
    return dir + "/session1.iso";
  }

  int exports_ = 0;
};

// Through the protocol, from an older Latin-1 client and from a Unicode
// one, with the image made on the fly: Rock Ridge holds every name as it
// was given, Joliet every name it can hold and the reported names for the
// others; the client is told which. The volume ID is UTF-8 too.
TEST_F(BurnNamesTest, EveryNameReachesBothNameSpacesForEveryClient) {
  struct Case {
    const char* name;
    const char* useUTF8;
    Client client;
    const char* medium;  // nullptr: the CD-R in the writer
  } cases[] = {{"Latin-1 client, useUTF8 off", "off", Client::kLatin1, nullptr},
               {"Unicode client, useUTF8 on", "on", Client::kUnicode, nullptr},
               {"DVD+R through growisofs, verified", "on", Client::kUnicode, "DVD+R"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start({{"useUTF8", c.useUTF8}, {"DVDSupport", "on"}});
    if (c.medium) vdrive({"insert", "0", "dvd+r"});
    const Tree tree = namesTree();
    std::vector<std::string> reply = burn(c.client, tree, c.medium);
    ASSERT_EQ("OK cdrecord success", reply.back()) << all(reply) << daemon_->output();
    // Told before the drive was taken, names escaped as in listings.
    expectInOrder(reply,
                  {"HINT Joliet name changed: Urlaub%20%F0%9F%98%80.jpg -> Urlaub%20_.jpg",
                   "HINT Joliet name shortened: " + k110 + "1.txt -> " + std::string(99, 'l') + ".txt",
                   "HINT Joliet name shortened: " + k110 + "2.txt -> " + std::string(97, 'l') + "~2.txt",
                   "HINT writer reserved"});

    const std::string iso = exported();
    if (c.medium) {
      EXPECT_FALSE(startingWith(reply, "HINT verifying").empty()) << all(reply);
    }
    EXPECT_EQ(tree, isoFiles(iso, work_.file(std::string(c.name) + "-rr")));
    Tree joliet = tree;
    joliet.erase(kEmoji);
    joliet["Urlaub _.jpg"] = "emoji";
    joliet.erase(k110 + "1.txt");
    joliet.erase(k110 + "2.txt");
    joliet[std::string(99, 'l') + ".txt"] = "longer 1";
    joliet[std::string(97, 'l') + "~2.txt"] = "longer 2";
    EXPECT_EQ(joliet, isoFiles(iso, work_.file(std::string(c.name) + "-joliet"), false, IsoNames::kJoliet));
    std::string out;
    ASSERT_EQ(0, runCommand({"/usr/bin/isoinfo", "-d", "-i", iso}, &out)) << out;
    EXPECT_NE(std::string::npos, out.find("Volume id: Urlaub K\xc3\xb6ln\n")) << out;
    client_.reset();
    daemon_.reset();
  }
}

// A session stored before names were kept as UTF-8 holds Latin-1 bytes: it
// is found under its name and burns, its names read as Latin-1 and the user
// told so; a path deeper than ISO 9660 allows is on the disc in both name
// spaces. (Joliet is read with isoinfo here, which prints it as Latin-1:
// bsdtar gives up on deep Joliet trees.)
TEST_F(BurnNamesTest, OlderSessionWithLatin1NamesStillBurns) {
  start({{"useUTF8", "off"}});
  writeFile(daemon_->configDir() + "/accounts",
            "anna:" + Accounts::hashPassword("pw1") + ":anna@example.org\n");
  const std::string session = daemon_->spoolDir() + "/anna-K\xf6ln";
  const std::string deep = "a/b/c/d/e/f/g/h/i/j/deep.txt";
  std::filesystem::create_directories(session + "/track001/a/b/c/d/e/f/g/h/i/j");
  writeFile(session + "/Kelvane.info", "sizeInKBytes=1\nfiles=2\ntracks=1\n");
  writeFile(session + "/track001/K\xf6ln.txt", "old");
  writeFile(session + "/track001/" + deep, "deep");

  ASSERT_EQ("OK ", client_->final("setProtocol 4"));
  ASSERT_EQ("OK LOGIN completed", client_->final("login anna pw1"));
  std::vector<std::string> opened = client_->command("openSession K%F6ln");
  EXPECT_TRUE(contains(opened, "HINT files 2")) << all(opened);
  ASSERT_EQ("OK ", client_->final("setJoliet"));
  ASSERT_EQ("OK ", client_->final("setRockRidge"));
  ASSERT_EQ("OK ", client_->final("setVerify"));
  std::vector<std::string> reply = client_->command("burnSession", std::chrono::seconds(120));
  ASSERT_EQ("OK cdrecord success", reply.back()) << all(reply) << daemon_->output();
  EXPECT_TRUE(contains(reply, "HINT name read as Latin-1: K%F6ln.txt")) << all(reply);

  const std::string iso = exported();
  EXPECT_EQ(Tree({{"K\xc3\xb6ln.txt", "old"}, {deep, "deep"}}), isoFiles(iso, work_.file("rr")));
  std::string listing;
  ASSERT_EQ(0, runCommand({"/usr/bin/isoinfo", "-J", "-j", "iso8859-1", "-f", "-i", iso}, &listing))
      << listing;
  EXPECT_NE(std::string::npos, listing.find("/K\xf6ln.txt\n")) << listing;
  EXPECT_NE(std::string::npos, listing.find("/" + deep + "\n")) << listing;
}

// What the image tool refuses is found before any drive is taken: the
// client gets the tool's reason with the names, the disc stays blank, and
// the history keeps the short text.
TEST_F(BurnNamesTest, RefusedImageNeverReachesTheDisc) {
  const std::string defaults = work_.file("default files");
  std::filesystem::create_directories(defaults);
  writeFile(defaults + "/readme.txt", "the administrator's");
  start({{"defaultFilesDir", defaults}});
  ASSERT_EQ("OK ", client_->final("newSession"));
  client_->sendRaw("putFile readme.txt 5 644 1700000000\nmine\n");
  ASSERT_EQ("OK file stored", client_->readReply().back());
  std::vector<std::string> reply = client_->command("burnSession", std::chrono::seconds(120));
  EXPECT_EQ("ERR can't make CD-image: two names are the same on the disc: readme.txt and " + defaults +
                "/readme.txt",
            reply.back())
      << all(reply);
  EXPECT_FALSE(contains(reply, "HINT writer reserved")) << all(reply);
  const std::string drives = vdrive({"list"});
  EXPECT_NE(
      std::string::npos,
      drives.find(
          "CD-R, blank, 0 of 359847 sectors used (serial 1)\n  auto-feed: off\n  faults:    none\ndrive 1"))
      << drives;
  std::string sessions = history("sessions");
  EXPECT_NE(std::string::npos, sessions.find(" S can't_make_CD-image\n")) << sessions;
}

}  // namespace
}  // namespace kelvane::testing
