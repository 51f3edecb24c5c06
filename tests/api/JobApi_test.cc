// The job API end to end: the daemon on a temporary instance with simulated
// drives, driven the way a script with curl or the burn page drives it.
// Each test checks the HTTP status and JSON of the answers, and what reached
// the spool, the virtual discs and the history files.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

#include "client/Accounts.h"
#include "engine/Media.h"
#include "testing/ApiClient.h"
#include "testing/Daemon.h"
#include "testing/IsoFiles.h"
#include "testing/LoopbackConnect.h"
#include "testing/ProtocolClient.h"
#include "testing/TempDir.h"
#include "testing/TestCertificate.h"
#include "testing/WebClient.h"

namespace kelvane::testing {
namespace {

using namespace std::chrono_literals;

const std::string kBin = KELVANE_BINARY_DIR;

std::string readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

/// The daemon's resident set (VmRSS or VmHWM) in KiB.
long memoryKiB(pid_t pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field, 0) == 0) return atol(line.c_str() + strlen(field) + 1);
  return -1;
}

std::vector<std::string> typesOf(const std::vector<ApiEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.type);
  return out;
}

std::vector<std::string> stagesOf(const std::vector<ApiEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events)
    if (e.type == "stage") out.push_back(e.data["stage"].text);
  return out;
}

/// The subsequence check: expected appear in order in got.
void expectInOrder(const std::vector<std::string>& got, const std::vector<std::string>& expected) {
  size_t at = 0;
  for (const auto& g : got)
    if (at < expected.size() && g == expected[at]) ++at;
  EXPECT_EQ(at, expected.size()) << "missing \"" << (at < expected.size() ? expected[at] : "")
                                 << "\" in order in: " << ::testing::PrintToString(got);
}

class JobApiTest : public ::testing::Test {
 protected:
  /// vdriveSetup runs before the daemon's drive check (e.g. {"reset", "--writers", "1"}).
  void start(std::map<std::string, std::string> config = {}, std::map<std::string, std::string> env = {},
             std::vector<std::string> vdriveSetup = {}) {
    vdriveDir_ = work_.file("vdrive");
    std::filesystem::create_directories(vdriveDir_);
    if (!vdriveSetup.empty()) vdrive(vdriveSetup);
    env["KELVANE_VDRIVE_DIR"] = vdriveDir_;
    Daemon::Options options;
    options.config = {{"waitForCD", "1"}, {"ejectOnDone", "on"}, {"ejectOnReservation", "on"}};
    for (auto& [key, value] : config) options.config[key] = value;
    options.env = std::move(env);
    vdrive({"speed", "fast"});
    daemon_ = std::make_unique<Daemon>(options);
  }

  std::string vdrive(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {kBin + "/kelvane-vdrive", "--dir", vdriveDir_};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    EXPECT_EQ(0, runCommand(argv, &out)) << out;
    return out;
  }

  void addAccount(const std::string& user, const std::string& password) {
    std::ofstream(daemon_->configDir() + "/accounts", std::ios::app)
        << user << ":" << Accounts::hashPassword(password) << ":" << user << "@localhost\n";
  }

  /// The serial of the last disc taken out of drive 0, exported; its directory.
  std::string exportLastDisc() {
    std::istringstream lines(vdrive({"list"}));
    long last = 0;
    int drive = -1;
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("drive ", 0) == 0) ++drive;
      if (drive != 0 || line.rfind("  removed:", 0) != 0) continue;
      std::istringstream words(line.substr(10));
      for (long serial; words >> serial;) last = std::max(last, serial);
    }
    std::string dir = work_.file("disc" + std::to_string(++exports_));
    vdrive({"export", "0", dir, "--removed", std::to_string(last)});
    return dir;
  }

  /// Every file of the image, relative path -> contents.
  std::map<std::string, std::string> imageFiles(const std::string& iso) {
    return isoFiles(iso, work_.file("extract" + std::to_string(++exports_)));
  }

  std::string history(const std::string& name) { return readWhole(daemon_->logDir() + "/" + name); }

  int spoolSessions() {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator(daemon_->spoolDir()))
      if (e.is_directory()) ++n;
    return n;
  }

  TempDir work_;
  std::string vdriveDir_;
  std::unique_ptr<Daemon> daemon_;
  int exports_ = 0;
};

// Log-in through the same check as the protocol's (an unknown name and a
// wrong password answered alike), a token cookie the page's scripts cannot
// read, and guessing slowed down.
TEST_F(JobApiTest, LoginSetsAStrictHttpOnlyTokenAndRefusesLikeTheProtocol) {
  start();
  addAccount("alice", "secret");
  ApiClient api(daemon_->port());
  ApiAnswer before = api.get("/api/session");
  EXPECT_EQ(before.status, 401);
  EXPECT_NE(before.error().find("not logged in"), std::string::npos);

  ApiAnswer wrong = api.login("alice", "guess");
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.error(), "unknown user or wrong password");
  ApiAnswer unknown = api.login("nobody", "x");
  EXPECT_EQ(unknown.status, 401);
  EXPECT_EQ(unknown.error(), wrong.error());
  EXPECT_TRUE(api.token().empty());

  ApiAnswer ok = api.login("alice", "secret");
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.json()["user"].text, "alice");
  EXPECT_EQ(api.token().size(), 32u);
  EXPECT_NE(ok.header.find("Set-Cookie: klvtoken=" + api.token() + "; Path=/; HttpOnly; SameSite=Strict"),
            std::string::npos)
      << ok.header;
  ApiAnswer state = api.get("/api/session");
  EXPECT_EQ(state.status, 200);
  EXPECT_TRUE(state.json()["loggedIn"].flag);
  EXPECT_TRUE(state.keptOpen);
  // A forged token is nobody's.
  ApiClient forger(daemon_->port());
  std::string forged = api.token();
  forged.back() = forged.back() == '0' ? '1' : '0';
  forger.setToken(forged);
  EXPECT_EQ(forger.get("/api/session").status, 401);

  // Three failures above, two more: the sixth attempt within the minute is
  // refused before the password is even looked at.
  ApiClient guesser(daemon_->port());
  EXPECT_EQ(guesser.login("alice", "a").status, 401);
  EXPECT_EQ(guesser.login("alice", "b").status, 401);
  EXPECT_EQ(guesser.login("alice", "c").status, 401);
  ApiAnswer slowed = guesser.login("alice", "secret");
  EXPECT_EQ(slowed.status, 429) << slowed.body;
  EXPECT_NE(slowed.header.find("Retry-After: "), std::string::npos);

  // An account's named session stays in the spool; the user lists and
  // removes it, but not while it is open.
  ASSERT_EQ(api.post("/api/sessions", "{\"name\":\"keep me\"}").status, 201);
  ASSERT_EQ(api.put("/api/files/a.txt", "a").status, 201);
  ApiAnswer open = api.request("DELETE", "/api/sessions/keep%20me");
  EXPECT_EQ(open.status, 409);
  EXPECT_EQ(open.error(), "Cannot remove an active session.");
  ASSERT_EQ(api.post("/api/session/close").status, 200);
  ApiAnswer listed = api.get("/api/sessions");
  ASSERT_EQ(listed.status, 200) << listed.body;
  ASSERT_EQ(listed.json()["sessions"].size(), 1u) << listed.body;
  EXPECT_EQ(listed.json()["sessions"][0].text, "keep me");
  EXPECT_EQ(api.request("DELETE", "/api/sessions/keep%20me").status, 200);
  EXPECT_EQ(api.get("/api/sessions").json()["sessions"].size(), 0u);

  ApiAnswer out = api.post("/api/logout");
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(api.get("/api/session").status, 401);
}

// The media a page may offer, with what a fresh disc holds: every kind the
// server writes with DVD support, a CD alone without.
// POST /password changes the account's password as changePassword does:
// the next log-in takes the new one only; without an account it is refused.
TEST_F(JobApiTest, PasswordChangeTakesEffectForTheNextLogIn) {
  start();
  addAccount("alice", "secret");
  ApiClient anonymous(daemon_->port());
  ASSERT_EQ(anonymous.login("", "").status, 200);
  ApiAnswer refused = anonymous.post("/api/password", "{\"password\":\"mine now\"}");
  EXPECT_EQ(refused.status, 401) << refused.body;
  EXPECT_EQ(refused.error(), "Not logged in.");

  ApiClient alice(daemon_->port());
  ASSERT_EQ(alice.login("alice", "secret").status, 200);
  const struct {
    const char* body;
    int status;
  } bad[] = {{"{}", 400}, {"{\"password\":\"\"}", 400}, {"{\"password\":7}", 400}};
  for (const auto& b : bad) {
    SCOPED_TRACE(b.body);
    EXPECT_EQ(alice.post("/api/password", b.body).status, b.status);
  }
  EXPECT_EQ(ApiClient(daemon_->port()).login("alice", "secret").status, 200) << "a refused change changed it";
  ApiAnswer changed = alice.post("/api/password", "{\"password\":\"new and long\"}");
  EXPECT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(ApiClient(daemon_->port()).login("alice", "secret").status, 401);
  EXPECT_EQ(ApiClient(daemon_->port()).login("alice", "new and long").status, 200);
}

TEST_F(JobApiTest, InfoNamesTheMediaTheServerWrites) {
  for (const char* dvd : {"on", "off"}) {
    SCOPED_TRACE(dvd);
    start({{"DVDSupport", dvd}});
    ApiClient api(daemon_->port());
    ApiAnswer info = api.get("/api/info");
    ASSERT_EQ(info.status, 200) << info.body;
    const JsonValue answer = info.json();
    std::map<std::string, double> media;
    for (const JsonValue& m : answer["media"].items) media[m["name"].text] = m["bytes"].number;
    if (std::string(dvd) == "off") {
      EXPECT_EQ(media, (std::map<std::string, double>{{"CD-R", 360000.0 * 2048}}));
      continue;
    }
    EXPECT_EQ(media.size(), Media::kinds().size());
    EXPECT_EQ(media["CD-R"], 360000.0 * 2048);
    EXPECT_EQ(media["DVD+R"], 2295104.0 * 2048);
    EXPECT_EQ(media["BD-R-DL"], 24438784.0 * 2048);
  }
}

TEST_F(JobApiTest, AnonymousUseFollowsTheGate) {
  start({{"anonymousUse", "off"}});
  ApiClient api(daemon_->port());
  EXPECT_FALSE(api.get("/api/info").json()["anonymousUse"].flag);
  ApiAnswer refused = api.login("", "");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.error(), "Anonymous use is not permitted.");
  EXPECT_TRUE(api.token().empty());
}

// Each option, list and project request gives the answer the protocol
// gives for its command line: the same refusal text, the command's word
// beside an option's, a status from the refusal's code, and values where
// the protocol lists lines.
TEST_F(JobApiTest, OptionsListsAndProjectsAnswerAsTheirProtocolCommands) {
  start({{"maxSpeed", "24"}});
  addAccount("olga", "secret");
  ProtocolClient protocol(daemon_->port());
  ASSERT_EQ(protocol.final("setProtocol 4"), "OK ");
  ApiClient api(daemon_->port());
  ASSERT_EQ(api.login("", "").status, 200);
  struct Case {
    const char* json;  // the options asked for
    const char* line;  // the protocol line of the option that is refused; "" none
    int status;
  };
  const Case cases[] = {
      {"{\"speed\":\"fast\"}", "setSpeed fast", 400},
      {"{\"speed\":\"\"}", "setSpeed %00", 400},
      {"{\"speed\":0}", "setSpeed 0", 400},
      {"{\"speed\":4294967300}", "setSpeed 4294967300", 400},  // no wrap to 4
      {"{\"speed\":\"12x\"}", "", 200},                        // its leading number
      {"{\"speed\":40}", "", 200},                             // clamped to maxSpeed
      {"{\"speed\":51}", "setSpeed 51", 400},
      {"{\"copies\":\"two\"}", "setCopies two", 400},
      {"{\"copies\":1,\"speed\":-3}", "setSpeed -3", 400},
      {"{\"notify\":true}", "setNotify on", 401},  // job mail needs a log-in
      {"{\"notify\":false,\"volumeID\":\"\",\"medium\":\"\"}", "", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    ApiAnswer answer = api.post("/api/options", c.json);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    if (c.status == 200) {
      EXPECT_EQ(answer.body, "{\"ok\":true}");
      continue;
    }
    const std::string line = c.line;
    const std::string word = line.substr(0, line.find(' '));
    const std::string refused = protocol.final(line);
    ASSERT_EQ(refused.rfind("ERR ", 0), 0u) << refused;
    // The protocol's text as it is; the refusal's code beside it for a page.
    const std::string code = c.status == 401 ? "notLoggedIn" : "missingOrInvalidArgument";
    EXPECT_EQ(answer.body, "{\"error\":\"" + refused.substr(4) + "\",\"command\":\"" + word +
                               "\",\"code\":\"" + code + "\"}");
  }

  // Projects are an account's: refused in the protocol's words before a log-in.
  const std::string notLoggedIn = protocol.final("listProjects");
  ASSERT_EQ(notLoggedIn.rfind("ERR ", 0), 0u) << notLoggedIn;
  for (ApiAnswer answer :
       {api.get("/api/projects"), api.post("/api/projects/p1"), api.get("/api/projects/p1")}) {
    EXPECT_EQ(answer.status, 401) << answer.body;
    EXPECT_EQ(answer.body, "{\"error\":\"" + notLoggedIn.substr(4) +
                               "\",\"hints\":[],\"info\":[],\"code\":\"notLoggedIn\"}");
  }

  ApiClient olga(daemon_->port());
  ASSERT_EQ(olga.login("olga", "secret").status, 200);
  EXPECT_EQ(olga.get("/api/sessions").body, "{\"sessions\":[]}");
  ASSERT_EQ(olga.post("/api/sessions", "{\"name\":\"Fotos \\u00e9t\\u00e9\"}").status, 201);
  ASSERT_EQ(olga.put("/api/files/a.txt", "abc").status, 201);
  // A project records the session's commands until another comes.
  ApiAnswer saved = olga.post("/api/projects/p%201");
  EXPECT_EQ(saved.body, "{\"ok\":true,\"text\":\"\",\"hints\":[],\"info\":[]}");
  ASSERT_EQ(olga.request("POST", "/api/dirs/sub").status, 201);
  EXPECT_EQ(olga.post("/api/session/close").body, "{\"ok\":true,\"text\":\"\",\"hints\":[],\"info\":[]}");
  // The close ended the recording: a directory is no project line now.
  EXPECT_EQ(olga.request("POST", "/api/dirs/other").status, 409);
  EXPECT_EQ(olga.get("/api/sessions").body, "{\"sessions\":[\"Fotos \u00e9t\u00e9\"]}");
  JsonValue projects = olga.get("/api/projects").json()["projects"];
  ASSERT_EQ(projects.items.size(), 1u) << olga.get("/api/projects").body;
  EXPECT_EQ(projects.items[0]["name"].text, "p 1");
  ApiAnswer loaded = olga.get("/api/projects/p%201");
  EXPECT_EQ(loaded.status, 200) << loaded.body;
  ASSERT_EQ(loaded.json()["hints"].items.size(), 1u) << loaded.body;
  EXPECT_EQ(loaded.json()["hints"].items[0].text.rfind("mkdir ", 0), 0u) << loaded.body;
  ApiAnswer missing = olga.request("DELETE", "/api/files/none.txt");
  EXPECT_EQ(missing.status, 409) << missing.body;
}

// No page of another site may change anything with the user's cookie.
TEST_F(JobApiTest, CrossSiteRequestsAreRefused) {
  start();
  ApiClient api(daemon_->port());
  ASSERT_EQ(api.login("", "").status, 200);
  api.setOrigin("http://evil.example");
  ApiAnswer made = api.post("/api/sessions", "{\"name\":\"x\"}");
  EXPECT_EQ(made.status, 403);
  EXPECT_EQ(made.error(), "cross-site request refused");
  EXPECT_EQ(api.put("/api/files/a.txt", "abc").status, 403);
  EXPECT_EQ(api.post("/api/burn").status, 403);
  EXPECT_FALSE(api.get("/api/session").json()["open"].flag);
  // A log-in from another site is refused too (no session fixation).
  ApiClient other(daemon_->port());
  other.setOrigin("http://evil.example");
  EXPECT_EQ(other.login("", "").status, 403);
  // The page's own origin, and scripts that send none, pass.
  api.setOrigin(std::string());
  EXPECT_EQ(api.post("/api/sessions", "{}").status, 201);
}

// Files, folders and refusals go through the protocol's upload path; the
// connection stays usable after a refused upload; the burn's events carry
// the job's steps; the disc holds the files byte for byte.
TEST_F(JobApiTest, DataDiscFromUploadsWithEventsOfTheWholeJob) {
  start({{"maxMBytesPerSession", "2"}});
  ApiClient api(daemon_->port());
  ASSERT_EQ(api.login("", "").status, 200);
  ASSERT_EQ(api.post("/api/sessions", "{\"name\":\"photos\"}").status, 201);
  std::string big(300000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 % 251);
  std::map<std::string, std::string> files = {{"readme.txt", "hello from the API\n"},
                                              {"Holiday 2024/beach.bin", big},
                                              {"Holiday 2024/notes/summary.txt", "kept in its folder\n"},
                                              {"empty", ""}};
  EXPECT_EQ(api.post("/api/dirs/Holiday%202024?mode=755&mtime=1700000000").status, 201);
  for (const auto& [path, data] : files) {
    std::string uri = "/api/files/";
    for (char c : path) {
      if (c == ' ')
        uri += "%20";
      else if (static_cast<unsigned char>(c) >= 128) {
        char hex[4];
        snprintf(hex, sizeof hex, "%%%02X", static_cast<unsigned char>(c));
        uri += hex;
      } else
        uri += c;
    }
    ApiAnswer stored = api.put(uri + "?mode=644&mtime=1700000000", data);
    ASSERT_EQ(stored.status, 201) << path << ": " << stored.body;
    EXPECT_EQ(stored.json()["text"].text, "file stored");
  }
  // The name rules and the quota are the handler's, with its texts; each
  // refused body is skipped, so the next request on the kept connection is
  // read from the right place.
  ApiAnswer escape = api.put("/api/files/..%2F..%2Fetc%2Fpasswd", "x");
  EXPECT_EQ(escape.status, 400);
  EXPECT_EQ(escape.error(), "file name contains /../");
  ApiAnswer tooBig = api.put("/api/files/huge.bin", std::string(3 << 20, 'h'));
  EXPECT_EQ(tooBig.status, 413);
  EXPECT_EQ(tooBig.error(), "session to big");
  EXPECT_TRUE(tooBig.keptOpen);
  ApiAnswer state = api.get("/api/session");
  ASSERT_EQ(state.status, 200) << state.body;
  EXPECT_EQ(state.json()["files"].number, 4);  // the refused file is not counted as stored
  EXPECT_EQ(state.json()["maxKBytesPerSession"].number, 2048);
  EXPECT_EQ(api.connectionsOpened(), 1);

  ASSERT_EQ(
      api.post("/api/options", "{\"joliet\":true,\"rockRidge\":true,\"closeDisc\":true,\"copies\":1}").status,
      200);
  ApiAnswer badCopies = api.post("/api/options", "{\"copies\":99}");
  EXPECT_EQ(badCopies.status, 400);
  EXPECT_EQ(badCopies.error(), "missing or invalid argument");
  EXPECT_EQ(badCopies.json()["command"].text, "setCopies");
  ASSERT_EQ(api.post("/api/options", "{\"joliet\":true,\"rockRidge\":true,\"closeDisc\":true}").status, 200);

  vdrive({"autofeed", "cd-r", "--delay", "0"});
  ApiAnswer started = api.post("/api/burn");
  ASSERT_EQ(started.status, 202) << started.body;
  EXPECT_EQ(api.post("/api/burn").status, 409);  // one job at a time
  std::vector<ApiEvent> events = api.events();
  ASSERT_FALSE(events.empty());
  expectInOrder(stagesOf(events),
                {"waitingForDrive", "waitingForDisc", "discDetected", "makingImage", "writing", "fixating"});
  expectInOrder(typesOf(events), {"job", "stage", "reservation", "stage", "percent", "result"});
  const ApiEvent& result = events.back();
  EXPECT_EQ(result.type, "result");
  EXPECT_TRUE(result.data["ok"].flag);
  EXPECT_EQ(result.data["text"].text, "cdrecord success");
  for (size_t i = 1; i < events.size(); ++i) EXPECT_GT(events[i].id, events[i - 1].id);
  // A follower that comes back later gets what it missed, and the end.
  std::vector<ApiEvent> rest = api.events("?after=" + std::to_string(events[events.size() - 2].id));
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0].type, "result");

  std::map<std::string, std::string> disc = imageFiles(exportLastDisc() + "/session1.iso");
  EXPECT_EQ(disc.size(), files.size());
  for (const auto& [path, data] : files) {
    SCOPED_TRACE(path);
    ASSERT_TRUE(disc.count(path));
    EXPECT_TRUE(disc[path] == data) << "contents differ";
  }
  EXPECT_NE(history("sessions").find(" S OK\n"), std::string::npos) << history("sessions");
}

// A few hundred MB stream through at constant memory: the daemon's resident
// set does not grow with the upload.
TEST_F(JobApiTest, LargeUploadStreamsAtConstantMemory) {
  start({{"maxMBytesPerSession", "1000"}, {"maxMBytesInSpoolDir", "2000"}});
  ApiClient api(daemon_->port());
  ASSERT_EQ(api.login("", "").status, 200);
  ASSERT_EQ(api.post("/api/sessions", "{\"name\":\"big\"}").status, 201);
  ASSERT_EQ(api.put("/api/files/warmup.bin", std::string(4 << 20, 'w')).status, 201);
  const long before = memoryKiB(daemon_->pid(), "VmHWM");
  const int64_t size = 300ll << 20;
  uint32_t state = 12345;
  ApiAnswer stored = api.putStream("/api/files/big.bin", size, [&](char* buf, size_t max) {
    for (size_t i = 0; i < max; ++i) {
      state = state * 1103515245u + 12345u;
      buf[i] = static_cast<char>(state >> 24);
    }
    return max;
  });
  ASSERT_EQ(stored.status, 201) << stored.body;
  const long after = memoryKiB(daemon_->pid(), "VmHWM");
  ASSERT_GT(before, 0);
  EXPECT_LT(after - before, 8 * 1024) << "peak resident set grew by " << (after - before) << " KiB";
  // The file arrived whole: its bytes are the generator's.
  std::string path;
  for (const auto& e : std::filesystem::recursive_directory_iterator(daemon_->spoolDir()))
    if (e.path().filename() == "big.bin") path = e.path().string();
  ASSERT_FALSE(path.empty());
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, size);
  std::ifstream in(path, std::ios::binary);
  state = 12345;
  std::vector<char> buf(1 << 20);
  bool same = true;
  for (int64_t left = size; left > 0 && same;) {
    size_t n = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(buf.size())));
    in.read(buf.data(), static_cast<std::streamsize>(n));
    for (size_t i = 0; i < n; ++i) {
      state = state * 1103515245u + 12345u;
      if (buf[i] != static_cast<char>(state >> 24)) same = false;
    }
    left -= static_cast<int64_t>(n);
  }
  EXPECT_TRUE(same) << "stored bytes differ";
}

// A body that stops short is not kept as a file: the upload fails and the
// session does not count it.
TEST_F(JobApiTest, UploadCutShortIsNotStored) {
  start();
  ApiClient api(daemon_->port());
  ASSERT_EQ(api.login("", "").status, 200);
  ASSERT_EQ(api.post("/api/sessions", "{\"name\":\"cut\"}").status, 201);
  // Announces 1 MB, sends 100 kB and hangs up.
  {
    UniqueFd fd = connectToLoopback(daemon_->port());
    ASSERT_TRUE(fd);
    std::string text =
        "PUT /api/files/partial.bin HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: klvtoken=" + api.token() +
        "\r\nContent-Length: 1048576\r\n\r\n" + std::string(100000, 'p');
    ASSERT_EQ(send(fd.get(), text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
  }
  // The handler's refusal, as a protocol client's cut upload gets it.
  ASSERT_TRUE(daemon_->waitForOutput("unexpected end of inStream")) << daemon_->output();
  ApiAnswer state;
  for (int i = 0; i < 100; ++i) {
    state = api.get("/api/session");
    if (state.status == 200) break;  // busy until the upload has given up
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(state.status, 200) << state.body;
  EXPECT_EQ(state.json()["files"].number, 0);
  for (const auto& e : std::filesystem::recursive_directory_iterator(daemon_->spoolDir()))
    EXPECT_NE(e.path().filename(), "partial.bin") << "a half-written file was kept";
}

TEST_F(JobApiTest, AudioCdFromAnMp3AndAnOggFile) {
  start();
  std::string out;
  const std::string wav = work_.file("tone.wav");
  ASSERT_EQ(0, runCommand({"/usr/bin/sox", "-n", "-r", "44100", "-c", "2", "-b", "16", wav, "synth", "2.6",
                           "sine", "440"},
                          &out))
      << out;
  ASSERT_EQ(0, runCommand({"/usr/bin/lame", "--quiet", wav, work_.file("tone.mp3")}, &out)) << out;
  ASSERT_EQ(0, runCommand({"/usr/bin/oggenc", "-Q", wav, "-o", work_.file("tone.ogg")}, &out)) << out;

  ApiClient api(daemon_->port());
  ASSERT_EQ(api.login("", "").status, 200);
  ASSERT_EQ(api.post("/api/sessions", "{\"name\":\"music\"}").status, 201);
  ApiAnswer mp3 = api.put("/api/tracks?kind=mp3", readWhole(work_.file("tone.mp3")));
  ASSERT_EQ(mp3.status, 201) << mp3.body;
  ApiAnswer ogg = api.put("/api/tracks?kind=ogg", readWhole(work_.file("tone.ogg")));
  ASSERT_EQ(ogg.status, 201) << ogg.body;
  ApiAnswer state = api.get("/api/session");
  EXPECT_GE(state.json()["tracks"].number, 2);

  vdrive({"autofeed", "cd-r", "--delay", "0"});
  ASSERT_EQ(api.post("/api/burn").status, 202);
  std::vector<ApiEvent> events = api.events();
  ASSERT_FALSE(events.empty());
  ASSERT_EQ(events.back().type, "result");
  ASSERT_TRUE(events.back().data["ok"].flag) << events.back().data["text"].text;
  std::string disc = exportLastDisc();
  for (const char* track : {"/track01.wav", "/track02.wav"}) {
    SCOPED_TRACE(track);
    struct stat st;
    ASSERT_EQ(stat((disc + track).c_str(), &st), 0);
    // 2.6 s of CD audio, give or take the decoders' padding.
    EXPECT_GT(st.st_size, 2.5 * 176400);
    EXPECT_LT(st.st_size, 3.0 * 176400);
  }
  // What is no audio of its kind is refused as such (415, the converter's
  // text), small or large, and leaves no track behind: a short text once
  // went through as a silent track of no length.
  ASSERT_EQ(api.post("/api/sessions", "{\"name\":\"junk\"}").status, 201);
  std::string noise(300000, '\0');
  for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>((i * 2654435761u) >> 13);
  const struct {
    const char* kind;
    std::string bytes;
  } junk[] = {{"wav", std::string(400000, 'x')},
              {"wav", "Pictures of the trip.\n"},
              {"ogg", noise},
              {"ogg", readWhole(wav)}};
  for (const auto& j : junk) {
    SCOPED_TRACE(std::string(j.kind) + " of " + std::to_string(j.bytes.size()) + " bytes");
    ApiAnswer notAudio = api.put(std::string("/api/tracks?kind=") + j.kind, j.bytes);
    EXPECT_EQ(notAudio.status, 415) << notAudio.body;
    EXPECT_EQ(notAudio.error(), "unexpected end of converter");
  }
  EXPECT_EQ(api.get("/api/session").json()["tracks"].number, 0);
  // The stream is in step and the session takes a real track after them.
  EXPECT_EQ(api.put("/api/tracks?kind=wav", readWhole(wav)).status, 201);
  EXPECT_EQ(api.get("/api/session").json()["tracks"].number, 1);
}

// A disc image goes onto the disc as it is.
TEST_F(JobApiTest, DiscImageIsWrittenAsItIs) {
  start();
  std::filesystem::create_directories(work_.file("tree/sub"));
  std::ofstream(work_.file("tree/hello.txt")) << "from an image\n";
  std::ofstream(work_.file("tree/sub/more.txt")) << std::string(50000, 'm');
  std::string out;
  const std::string iso = work_.file("made.iso");
  ASSERT_EQ(0, runCommand({"/usr/bin/mkisofs", "-quiet", "-R", "-J", "-o", iso, work_.file("tree")}, &out))
      << out;
  const std::string image = readWhole(iso);

  ApiClient api(daemon_->port());
  ASSERT_EQ(api.login("", "").status, 200);
  ASSERT_EQ(api.post("/api/sessions", "{}").status, 201);
  // What bears no volume descriptor is no disc image: refused, no track
  // kept, nothing counted (a photo, a text, an image of too few sectors).
  std::string photo = "\xff\xd8\xff\xe0" + std::string(60000, 'j');
  const std::string notImages[] = {photo, "readme\n", image.substr(0, 32768)};
  for (const std::string& bytes : notImages) {
    SCOPED_TRACE(bytes.size());
    ApiAnswer refused = api.put("/api/image", bytes);
    EXPECT_EQ(refused.status, 415) << refused.body;
    EXPECT_EQ(refused.error(), "not a disc image");
    ApiAnswer state = api.get("/api/session");
    EXPECT_EQ(state.json()["tracks"].number, 0);
    EXPECT_EQ(state.json()["sizeInKBytes"].number, 0);
  }
  ApiAnswer put = api.put("/api/image", image);
  ASSERT_EQ(put.status, 201) << put.body;
  vdrive({"autofeed", "cd-r", "--delay", "0"});
  ASSERT_EQ(api.post("/api/burn").status, 202);
  std::vector<ApiEvent> events = api.events();
  ASSERT_FALSE(events.empty());
  ASSERT_TRUE(events.back().data["ok"].flag) << events.back().data["text"].text;
  // No image is made of an image.
  for (const auto& stage : stagesOf(events)) EXPECT_NE(stage, "makingImage");
  const std::string written = readWhole(exportLastDisc() + "/session1.iso");
  ASSERT_GE(written.size(), image.size());
  EXPECT_TRUE(written.compare(0, image.size(), image) == 0) << "the disc differs from the image";
}

// Cancel ends a wait for a disc (nothing is inserted) and for a drive (the
// only writer is held by another user's wait).
TEST_F(JobApiTest, CancelEndsTheWaitForADiscAndForADrive) {
  start({{"waitForCD", "5"}}, {}, {"reset", "--writers", "1"});
  ApiClient first(daemon_->port());
  ASSERT_EQ(first.login("", "").status, 200);
  ASSERT_EQ(first.post("/api/sessions", "{}").status, 201);
  ASSERT_EQ(first.put("/api/files/a.txt", "a").status, 201);
  ASSERT_EQ(first.post("/api/burn").status, 202);

  ApiClient second(daemon_->port());
  ASSERT_EQ(second.login("", "").status, 200);
  ASSERT_EQ(second.post("/api/sessions", "{}").status, 201);
  ASSERT_EQ(second.put("/api/files/b.txt", "b").status, 201);
  // Wait until the first holds the writer, then queue behind it.
  for (int i = 0; i < 100; ++i) {
    std::string status = webGet(daemon_->port(), "/status.json").body;
    if (status.find("\"reserved\"") != std::string::npos) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(second.post("/api/burn").status, 202);
  // The page cancels from another request while its event stream is open.
  std::thread cancelSecond([&] {
    ApiClient canceller(daemon_->port());
    canceller.setToken(second.token());
    for (int i = 0; i < 100; ++i) {
      std::this_thread::sleep_for(200ms);
      if (canceller.post("/api/cancel").status == 202) return;
    }
  });
  std::vector<ApiEvent> queued = second.events("", 60s);
  cancelSecond.join();
  ASSERT_FALSE(queued.empty());
  EXPECT_EQ(queued.back().type, "result");
  EXPECT_FALSE(queued.back().data["ok"].flag);
  EXPECT_EQ(queued.back().data["text"].text, "waiting for writer cancelled");
  bool ranked = false;
  for (const auto& e : queued)
    if (e.type == "queue") ranked = e.data["rank"].number == 1 && e.data.has("estimatedStart");
  EXPECT_TRUE(ranked) << ::testing::PrintToString(typesOf(queued));

  EXPECT_EQ(first.post("/api/cancel").status, 202);
  std::vector<ApiEvent> waited = first.events("", 60s);
  ASSERT_FALSE(waited.empty());
  expectInOrder(stagesOf(waited), {"waitingForDrive", "waitingForDisc"});
  // The reservation text, and the values a page words it from itself.
  bool reservation = false;
  for (const auto& e : waited)
    reservation = reservation || (e.type == "reservation" &&
                                  e.data["text"].text.find("CD-writer No. 1 ") != std::string::npos &&
                                  e.data["writer"].number == 1 && e.data["minutes"].number >= 1 &&
                                  e.data["deadline"].number > static_cast<double>(::time(nullptr)));
  EXPECT_TRUE(reservation);
  EXPECT_EQ(waited.back().data["text"].text, "reservation cancelled");
  EXPECT_EQ(first.post("/api/cancel").status, 409);  // nothing left to cancel
}

// A token unused for its idle time ends, and with it the virtual
// connection: its temporary session leaves the spool and the connection is
// recorded, as when a protocol client leaves.
TEST_F(JobApiTest, IdleTokenExpiresAndItsSessionIsRemoved) {
  start({}, {{"KELVANE_API_IDLE_SECONDS", "2"}});
  ApiClient api(daemon_->port());
  ASSERT_EQ(api.login("", "").status, 200);
  ASSERT_EQ(api.post("/api/sessions", "{}").status, 201);
  ASSERT_EQ(api.put("/api/files/t.txt", "t").status, 201);
  EXPECT_EQ(spoolSessions(), 1);
  const std::string connectsBefore = history("connects");
  bool gone = false;
  for (int i = 0; i < 150 && !gone; ++i) {
    std::this_thread::sleep_for(100ms);
    gone = spoolSessions() == 0;
  }
  EXPECT_TRUE(gone) << "the expired log-in's session is still in the spool";
  EXPECT_EQ(api.get("/api/session").status, 401);
  EXPECT_GT(history("connects").size(), connectsBefore.size());
}

// The connection limit counts API log-ins like protocol connections.
// A log-in counts as a connection once it works (a session): then the
// server is full for every other client, in the protocol's words.
TEST_F(JobApiTest, LoginsCountAsConnections) {
  start({{"maxOpenConnections", "1"}});
  ApiClient api(daemon_->port());
  ASSERT_EQ(api.login("", "").status, 200);
  ASSERT_EQ(api.post("/api/sessions", "{}").status, 201);
  ApiClient second(daemon_->port());
  ApiAnswer full = second.login("", "");
  EXPECT_EQ(full.status, 503);
  EXPECT_EQ(full.error(), "1 users (the maximum) are already connected");
  ProtocolClient protocol(daemon_->port());
  EXPECT_EQ(protocol.greeting().back(), "ERR 1 users (the maximum) are already connected");
  EXPECT_EQ(api.post("/api/logout").status, 200);
  for (int i = 0; i < 50; ++i) {
    if (second.login("", "").status == 200) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_FALSE(second.token().empty());
  EXPECT_EQ(second.post("/api/sessions", "{}").status, 201);
}

// Over TLS, with curl as a script would use it: the token cookie is marked
// Secure and an upload streams through the encrypted connection.
TEST_F(JobApiTest, WorksOverTlsWithASecureCookie) {
  TestCertificate cert = TestCertificate::make(work_.path());
  start({{"TLScertificateFile", cert.certificateFile}, {"TLSkeyFile", cert.keyFile}});
  ASSERT_TRUE(daemon_->waitForOutput("TLS on port")) << daemon_->output();
  const std::string base = "https://localhost:" + std::to_string(daemon_->port()) + "/api";
  const std::string jar = work_.file("jar");
  const std::string curl =
      "curl -sS --max-time 30 --cacert " + cert.certificateFile + " -b " + jar + " -c " + jar;
  auto shell = [](const std::string& line) {
    std::string out;
    EXPECT_EQ(0, runCommand({"/bin/sh", "-c", line}, &out, 60s)) << line << "\n" << out;
    return out;
  };
  std::string login = shell(curl + " -D - -d '{\"anonymous\":true}' " + base + "/login");
  EXPECT_NE(login.find("; HttpOnly; SameSite=Strict; Secure\r\n"), std::string::npos) << login;
  shell(curl + " -d '{}' " + base + "/sessions");
  std::ofstream(work_.file("up.bin"), std::ios::binary) << std::string(3 << 20, 'u');
  std::string stored = shell(curl + " -T " + work_.file("up.bin") + " " + base + "/files/up.bin");
  EXPECT_NE(stored.find("\"file stored\""), std::string::npos) << stored;
  JsonValue state = parseJson(shell(curl + " " + base + "/session"));
  EXPECT_EQ(state["files"].number, 1);
  EXPECT_EQ(state["sizeInKBytes"].number, 3 * 1024);
}

TEST_F(JobApiTest, MalformedRequestsGetJsonErrors) {
  start();
  ApiClient api(daemon_->port());
  ASSERT_EQ(api.login("", "").status, 200);
  struct Case {
    std::string method, uri, body;
    int status;
  } cases[] = {
      {"POST", "/api/sessions", "{\"name\":", 400},
      {"POST", "/api/nothing", "{}", 404},
      {"GET", "/api/files/a%zz", "", 400},
      {"POST", "/api/options", "[1,2]", 400},
      {"POST", "/api/blank", "{\"mode\":\"everything\"}", 400},
      {"GET", "/api/events", "", 409},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.uri);
    ApiAnswer a = api.request(c.method, c.uri, c.body);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_FALSE(a.error().empty()) << a.body;
  }
  ApiAnswer huge = api.post("/api/options", std::string(100000, ' '));
  EXPECT_EQ(huge.status, 413);
  // The pages and the protocol's refusals stay as they were.
  EXPECT_EQ(webExchange(daemon_->port(), "POST /status.html HTTP/1.0\r\n\r\n").status, 501);
}

}  // namespace
}  // namespace kelvane::testing

namespace kelvane::testing {
namespace {

// Names are UTF-8 in the API whatever useUTF8 says for protocol clients:
// stored, listed and burnt as given; the disc read back in Rock Ridge and
// Joliet; the names Joliet cannot hold come as "hint" events.
TEST_F(JobApiTest, NamesOfEveryLanguageBurnAsGivenWhateverUseUTF8Says) {
  const std::string emoji = "Urlaub \xf0\x9f\x98\x80.jpg";
  const std::map<std::string, std::string> files = {
      {"\xc3\x9c"
       "berblick 2026.txt",
       "de"},
      {"\xc5\x82\xc3\xb3"
       "d\xc5\xba.txt",
       "pl"},
      {"\xce\x95\xce\xbb\xce\xbb\xce\xb7\xce\xbd\xce\xb9\xce\xba\xce\xac.txt", "el"},
      {"\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e.txt", "ja"},
      {"Caf\xc3\xa9/cr\xc3\xa8me.txt", "fr"},
      {emoji, "emoji"}};
  for (const char* useUTF8 : {"off", "on"}) {
    SCOPED_TRACE(useUTF8);
    start({{"useUTF8", useUTF8}});
    addAccount("dora", "pw");
    ApiClient api(daemon_->port());
    ASSERT_EQ(api.login("dora", "pw").status, 200);
    ASSERT_EQ(api.post("/api/sessions", "{\"name\":\"Fotos K\xc3\xb6ln\"}").status, 201);
    ApiAnswer listed = api.get("/api/sessions");
    ASSERT_EQ(listed.status, 200);
    EXPECT_NE(listed.body.find("\"Fotos K\xc3\xb6ln\""), std::string::npos) << listed.body;
    EXPECT_TRUE(std::filesystem::is_directory(daemon_->spoolDir() + "/dora-Fotos K\xc3\xb6ln"));
    EXPECT_EQ(api.post("/api/dirs/Caf%C3%A9?mode=755&mtime=1700000000").status, 201);
    for (const auto& [path, data] : files) {
      std::string uri = "/api/files/";
      for (char c : path) {
        unsigned char u = static_cast<unsigned char>(c);
        if (u <= ' ' || u >= 128) {
          char hex[4];
          snprintf(hex, sizeof hex, "%%%02X", u);
          uri += hex;
        } else {
          uri += c;
        }
      }
      ApiAnswer stored = api.put(uri + "?mode=644&mtime=1700000000", data);
      ASSERT_EQ(stored.status, 201) << path << ": " << stored.body;
    }
    ASSERT_EQ(api.post("/api/options",
                       "{\"joliet\":true,\"rockRidge\":true,\"closeDisc\":true,"
                       "\"volumeID\":\"100% K\xc3\xb6ln\"}")
                  .status,
              200);
    vdrive({"autofeed", "cd-r", "--delay", "0"});
    ASSERT_EQ(api.post("/api/burn").status, 202);
    std::vector<ApiEvent> events = api.events();
    ASSERT_FALSE(events.empty());
    EXPECT_TRUE(events.back().data["ok"].flag) << events.back().data["text"].text << daemon_->output();
    std::vector<std::string> hints;
    for (const auto& e : events)
      if (e.type == "hint") hints.push_back(e.data["text"].text);
    EXPECT_NE(std::find(hints.begin(), hints.end(), "Joliet name changed: " + emoji + " -> Urlaub _.jpg"),
              hints.end())
        << ::testing::PrintToString(hints);

    const std::string iso = exportLastDisc() + "/session1.iso";
    EXPECT_EQ(files, isoFiles(iso, work_.file(std::string("rr-") + useUTF8)));
    std::map<std::string, std::string> joliet = files;
    joliet.erase(emoji);
    joliet["Urlaub _.jpg"] = "emoji";
    EXPECT_EQ(joliet, isoFiles(iso, work_.file(std::string("joliet-") + useUTF8), false, IsoNames::kJoliet));
    std::string out;
    ASSERT_EQ(0, runCommand({"/usr/bin/isoinfo", "-d", "-i", iso}, &out)) << out;
    EXPECT_NE(std::string::npos, out.find("Volume id: 100% K\xc3\xb6ln\n")) << out;
    daemon_.reset();
  }
}

}  // namespace
}  // namespace kelvane::testing
