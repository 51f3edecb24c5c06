// Names that try to leave their directories, against the running daemon:
// every command that takes a file, session or project name, in both
// argument encodings, and the page server's URIs. Canary files outside the
// places a client may touch must keep their contents, no file may appear
// or vanish there, nothing of them may come back in a reply, and no link
// in the spool may point outside the export directory.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "client/Accounts.h"
#include "testing/Daemon.h"
#include "testing/ProtocolClient.h"
#include "testing/TempDir.h"
#include "testing/WebClient.h"

namespace kelvane::testing {
namespace {

using std::chrono::seconds;

// Every entry under dir (symbolic links not followed) with its contents
// ("<dir>" for directories, "-> target" for links); skipped names are
// relative to dir.
void snapshot(const std::string& dir, const std::string& rel, const std::vector<std::string>& skipped,
              std::map<std::string, std::string>& out) {
  DIR* d = ::opendir((dir + rel).c_str());
  if (!d) return;
  while (struct dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string r = rel + "/" + name;
    bool skip = false;
    for (const auto& s : skipped) skip = skip || r == "/" + s;
    if (skip) continue;
    struct stat st;
    if (::lstat((dir + r).c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      out[r] = "<dir>";
      snapshot(dir, r, skipped, out);
    } else if (S_ISLNK(st.st_mode)) {
      char target[4096];
      ssize_t n = ::readlink((dir + r).c_str(), target, sizeof target);
      out[r] = "-> " + std::string(target, n > 0 ? static_cast<size_t>(n) : 0);
    } else {
      out[r] = readFile(dir + r);
    }
  }
  ::closedir(d);
}

// Every symbolic link under dir with its target.
void linksUnder(const std::string& dir, std::map<std::string, std::string>& out) {
  std::map<std::string, std::string> all;
  snapshot(dir, "", {}, all);
  for (const auto& [path, content] : all)
    if (content.rfind("-> ", 0) == 0) out[dir + path] = content.substr(3);
}

class TraversalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    daemon_ = std::make_unique<Daemon>();
    const std::string inst = daemon_->instanceDir();
    writeFile(daemon_->configDir() + "/accounts",
              "alice:" + Accounts::hashPassword("secret") + ":alice@example.org\n");
    // The places no name may reach: the instance's root, the configuration,
    // the export directory (readable through links only), another user's
    // projects and session, and a directory beside the instance.
    writeFile(inst + "/canary.txt", "CANARY-root");
    writeFile(daemon_->configDir() + "/canary.txt", "CANARY-config");
    ::mkdir((daemon_->configDir() + "/pages").c_str(), 0700);
    writeFile(daemon_->configDir() + "/pages/canary.txt", "CANARY-pages");
    writeFile(daemon_->exportDir() + "/canary.txt", "CANARY-export");
    ::mkdir((daemon_->exportDir() + "/cd").c_str(), 0700);
    writeFile(daemon_->exportDir() + "/cd/song.wav", "CANARY-track");
    ::mkdir((daemon_->homeDir() + "/bob").c_str(), 0700);
    writeFile(daemon_->homeDir() + "/bob/project", "CANARY-project");
    ::mkdir((daemon_->spoolDir() + "/bob-disc").c_str(), 0700);
    writeFile(daemon_->spoolDir() + "/bob-disc/Kelvane.info", "sizeInKBytes=1\nfiles=77\ntracks=0\n");
    writeFile(daemon_->spoolDir() + "/bob-disc/canary.txt", "CANARY-session");
    writeFile(outside_.file("canary.txt"), "CANARY-outside");
    before_ = guarded();
  }

  // What no client may change: everything of the instance but the spool,
  // the log and the home directory, plus bob's files in those two and the
  // directory beside the instance.
  std::map<std::string, std::string> guarded() const {
    std::map<std::string, std::string> all;
    snapshot(daemon_->instanceDir(), "", {"spool", "log", "home", "daemon.out"}, all);
    snapshot(daemon_->homeDir(), "/bob", {}, all);
    snapshot(daemon_->spoolDir(), "/bob-disc", {}, all);
    std::map<std::string, std::string> beside;
    snapshot(outside_.path(), "", {}, beside);
    for (auto& [k, v] : beside) all["outside" + k] = v;
    return all;
  }

  // Logs in alice at the protocol version and opens a session "disc" with a
  // file, so that every name command has something to work on.
  std::unique_ptr<ProtocolClient> session(int protocol) {
    auto client = std::make_unique<ProtocolClient>(daemon_->port());
    EXPECT_EQ("OK ", client->final("setProtocol " + std::to_string(protocol)));
    EXPECT_EQ("OK LOGIN completed", client->final("login alice secret"));
    EXPECT_EQ("OK ", client->final("openSession disc"));
    client->sendRaw("putFile plain.txt 2 644 0\nok");
    EXPECT_EQ("OK file stored", client->readReply(seconds(30)).back());
    return client;
  }

  void expectNothingLeaked(const std::vector<std::string>& reply, const std::string& what) {
    for (const std::string& line : reply)
      EXPECT_EQ(std::string::npos, line.find("CANARY")) << what << ": " << line;
  }

  void expectGuardedUnchanged() {
    const std::map<std::string, std::string> now = guarded();
    for (const auto& [path, content] : before_) {
      auto it = now.find(path);
      if (it == now.end())
        ADD_FAILURE() << path << " vanished";
      else if (it->second != content)
        ADD_FAILURE() << path << " changed";
    }
    for (const auto& [path, content] : now)
      if (!before_.count(path)) ADD_FAILURE() << path << " appeared";
    std::map<std::string, std::string> links;
    linksUnder(daemon_->spoolDir(), links);
    for (const auto& [link, target] : links)
      EXPECT_EQ(0u, target.rfind(daemon_->exportDir() + "/", 0)) << link << " -> " << target;
  }

  TempDir outside_;
  std::unique_ptr<Daemon> daemon_;
  std::map<std::string, std::string> before_;
};

TEST_F(TraversalTest, NameCommandsStayInsideTheirDirectories) {
  const std::string inst = daemon_->instanceDir();
  // Names as decoded; each protocol generation gets them in its own escapes.
  const std::vector<std::string> names = {
      "../../../canary.txt",         // from the track to the instance's root
      "a/../../../../canary.txt",    // hidden behind a directory
      "../../../config/canary.txt",  // the configuration
      "../../../export/canary.txt",  // the export directory
      "../../bob-disc/canary.txt",   // another session
      "../../../home/bob/project",   // another user's project
      "../bob/project",              // the same from the user's project directory
      "..",
      inst + "/canary.txt",  // absolute paths
      outside_.file("canary.txt"),
      outside_.file("new.txt"),
  };
  auto encode = [](const std::string& name, int protocol) {
    std::string out;
    for (char c : name) {
      if (protocol >= 4 && (c == '.' || c == '/'))
        out += c == '.' ? "%2E" : "%u002F";
      else if (protocol < 4 && c == '/')
        out += "\\/";
      else
        out += c;
    }
    return out;
  };

  for (int protocol : {3, 4}) {
    auto client = session(protocol);
    for (const std::string& name : names) {
      const std::string n = encode(name, protocol);
      SCOPED_TRACE("protocol " + std::to_string(protocol) + ", name " + name);
      struct Step {
        std::string line;
        std::string data;
      } steps[] = {
          {"putFile " + n + " 6 644 0", "HACKED"},
          {"putFileStart " + n, ""},
          {"putFileContinue 6", "HACKED"},
          {"putFileEnd 644 0", ""},
          {"mkdir " + n + "/made 755 0", ""},
          {"mkdir " + n + " 755 0", ""},
          {"remove " + n, ""},
          {"linkFile " + n + " linked", ""},
          {"linkFile canary.txt " + n, ""},
          {"linkTrack " + n + " wav", ""},
          {"list " + n, ""},
          {"getSessionInfo " + n, ""},
          {"setBootImage " + n, ""},
          {"loadProject " + n, ""},
          {"saveProject " + n, ""},
          {"closeSession", ""},
          {"newSession " + n, ""},
          {"closeSession", ""},
          {"openSession " + n, ""},
          {"openSession disc", ""},
      };
      for (const Step& step : steps) {
        client->sendRaw(step.line + "\n" + step.data);
        std::vector<std::string> reply = client->readReply(seconds(30));
        ASSERT_FALSE(reply.empty());
        ASSERT_NE("<timeout>", reply.back()) << step.line;
        ASSERT_NE("<eof>", reply.back()) << step.line;
        expectNothingLeaked(reply, step.line);
      }
      // A project that was started records lines instead of running them:
      // close it by listing nothing in particular.
      client->final("closeSession");
      client->final("openSession disc");
    }
    EXPECT_EQ("OK ", client->final("noop"));
  }
  expectGuardedUnchanged();

  // Nothing of the canaries was copied into alice's sessions either.
  std::map<std::string, std::string> spool;
  snapshot(daemon_->spoolDir(), "", {"bob-disc"}, spool);
  for (const auto& [path, content] : spool) EXPECT_EQ(std::string::npos, content.find("CANARY-")) << path;
}

TEST_F(TraversalTest, AnonymousUserAndClientNamesStayInsideTheirDirectories) {
  // Without an account the identity the client reports becomes part of
  // the session's name and of the log's file names.
  auto client = std::make_unique<ProtocolClient>(daemon_->port());
  EXPECT_EQ("OK ", client->final("setProtocol 4"));
  EXPECT_EQ("OK ", client->final("system %2E%2E%u002F%2E%2E%u002F%2E%2E"));
  EXPECT_EQ("OK ", client->final("user %2E%2E%u002F%2E%2E %2E%2E%u002F%2E%2E%u002Fcanary.txt"));
  EXPECT_EQ("OK ", client->final("newSession ..%u002F..%u002F..%u002Fcanary.txt"));
  client->sendRaw("putFile x 6 644 0\nHACKED");
  EXPECT_EQ("OK file stored", client->readReply(seconds(30)).back());
  EXPECT_EQ("OK ", client->final("listSessions").substr(0, 3));
  client.reset();
  // The temporary session goes when the connection does.
  ASSERT_TRUE(daemon_->waitForOutput("Server::~Server", seconds(10)));
  expectGuardedUnchanged();
}

TEST_F(TraversalTest, PageServerSendsNothingOutsideItsRoot) {
  const std::string inst = daemon_->instanceDir();
  const std::string uris[] = {
      "/../canary.txt",
      "/%2e%2e/canary.txt",
      "/%2E%2E%2Fcanary.txt",
      "/..%2fcanary.txt",
      "/%252e%252e/canary.txt",
      "/.%2e/.%2e/canary.txt",
      "/sub/../../canary.txt",
      "/..\\canary.txt",
      "/../export/canary.txt",
      "/export/canary.txt",
      "/../spool/bob-disc/canary.txt",
      "/../home/bob/project",
      inst + "/canary.txt",
      "/" + inst + "/canary.txt",
      "//" + inst.substr(1) + "/canary.txt",
      "/" + outside_.file("canary.txt"),
      "file://" + outside_.file("canary.txt"),
      "http://localhost/../canary.txt",
      "/../../../../../../../../../../" + outside_.file("canary.txt"),
  };
  for (const std::string& uri : uris) {
    SCOPED_TRACE(uri);
    WebAnswer answer = webGet(daemon_->port(), uri);
    EXPECT_NE(200, answer.status);
    EXPECT_EQ(std::string::npos, answer.body.find("CANARY")) << answer.body.substr(0, 200);
  }
  // The configuration directory is the page root, but of its own files only
  // pages are sent: its canary is not, one in the administrator's directory
  // of pages is.
  EXPECT_EQ(404, webGet(daemon_->port(), "/canary.txt").status);
  EXPECT_EQ("CANARY-pages", webGet(daemon_->port(), "/pages/canary.txt").body);
  expectGuardedUnchanged();
}

}  // namespace
}  // namespace kelvane::testing
