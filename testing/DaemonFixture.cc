/*
 * Sets up a daemon with simulated drives for a test, drives it over protocol connections and the
 * status page, and checks what it leaves behind. start() has to come first: it creates daemon_ and
 * sets the drive directory, the spool directory and the number of free writers that the other
 * methods rely on. Uploads are checked by reading the spool directly, and leftover processes by
 * reading /proc. expectServesTheNextClient() joins these pieces into one full burn, to show that
 * the daemon still works after a disturbance.
 */
#include "testing/DaemonFixture.h"

#include <dirent.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "client/Accounts.h"
#include "testing/WebClient.h"

namespace kelvane::testing {

using namespace std::chrono_literals;

namespace {

const std::string kBin = KELVANE_BINARY_DIR;

// One process as /proc shows it; state is the kernel's letter, with 'Z' for a zombie.
struct ProcEntry {
  pid_t pid;
  pid_t ppid;
  std::string comm;
  char state;
};

// /proc/PID/stat is "pid (comm) state ppid ..."; comm may hold blanks and
// parentheses, so it ends at the last ")".
std::vector<ProcEntry> processes() {
  std::vector<ProcEntry> out;
  DIR* dir = opendir("/proc");
  if (!dir) return out;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::string stat = readFile(std::string("/proc/") + e->d_name + "/stat");
    size_t open = stat.find('('), close = stat.rfind(')');
    // A process can end while the directory is being read, so text without both parentheses or
    // without room for a state is passed over.
    if (open == std::string::npos || close == std::string::npos || close + 4 > stat.size()) continue;
    ProcEntry p;
    p.pid = static_cast<pid_t>(std::atoi(e->d_name));
    p.comm = stat.substr(open + 1, close - open - 1);
    // In "12 (a b) S 7" the last ")" is at 7, so comm is "a b" and the rest, from 9 on, is "S 7".
    std::istringstream rest(stat.substr(close + 2));
    long ppid = 0;
    rest >> p.state >> ppid;
    p.ppid = static_cast<pid_t>(ppid);
    out.push_back(p);
  }
  closedir(dir);
  return out;
}

}  // namespace

// The same seed gives the same bytes on each call, so a test can build the expected data again
// instead of keeping it. A shorter count gives the beginning of a longer one.
std::string patternBytes(size_t count, unsigned seed) {
  std::string out(count, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < count; ++i) {
    x = x * 1103515245u + 12345u;
    // Taken from the upper bits, as the low bits of such a generator repeat after a short period.
    out[i] = static_cast<char>(x >> 23);
  }
  return out;
}

// Zombies are listed too, so a child that has exited but was not reaped by its parent still
// counts.
std::vector<std::string> childrenOf(pid_t pid) {
  std::vector<std::string> out;
  for (const ProcEntry& p : processes())
    if (p.ppid == pid) out.push_back(std::to_string(p.pid) + " " + p.comm + " [" + p.state + "]");
  return out;
}

// Leaves zombies out, unlike childrenOf(). The kernel cuts comm to 15 characters, so a longer
// program name must be given cut the same way.
std::vector<pid_t> childPidsNamed(pid_t pid, const std::string& comm) {
  std::vector<pid_t> out;
  for (const ProcEntry& p : processes())
    if (p.ppid == pid && p.comm == comm && p.state != 'Z') out.push_back(p.pid);
  return out;
}

bool anyLineStartsWith(const std::vector<std::string>& lines, const std::string& prefix) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
}

std::string joinLines(const std::vector<std::string>& lines) {
  std::string all;
  for (const auto& l : lines) all += l + "\n";
  return all;
}

DaemonFixture::~DaemonFixture() = default;

void DaemonFixture::start(std::map<std::string, std::string> config, std::vector<std::string> vdriveSetup) {
  vdriveDir_ = work_.file("vdrive");
  std::filesystem::create_directories(vdriveDir_);
  // Needs vdriveDir_, set above, since vdrive() passes it to the tool.
  if (!vdriveSetup.empty()) vdrive(vdriveSetup);
  vdrive({"speed", "fast"});
  Daemon::Options options;
  options.config = {
      {"waitForCD", "1"}, {"ejectOnDone", "on"}, {"ejectOnReservation", "on"}, {"logLevel", "4"}};
  // The test's settings win over those above; an empty value goes on to Daemon, which then drops
  // the key from the file.
  for (auto& [key, value] : config) options.config[key] = value;
  // Drives of our own, prepared before the daemon's drive check.
  options.env["KELVANE_VDRIVE_DIR"] = vdriveDir_;
  daemon_ = std::make_unique<Daemon>(options);
  spoolDir_ = options.config.count("spoolDir") ? options.config["spoolDir"] : daemon_->spoolDir();
  // None while a configuration error stands; counted again once it is gone.
  writers_ = freeWriters();
  if (writers_ == 0) {
    std::string out = daemon_->output();
    size_t at = out.find("exception: ");
    std::cout << "the daemon started without a free writer: "
              << (at == std::string::npos ? out : out.substr(at, out.find('\n', at) - at)) << "\n";
  }
}

// Removes the lines of this key and appends the new one at the end; an empty value just removes
// it. The key must be followed by a blank or "=", so editing "verify" leaves "verifyPath" alone.
void DaemonFixture::editConfig(const std::string& key, const std::string& value) {
  std::istringstream lines(readFile(daemon_->configFile()));
  std::string out;
  for (std::string line; std::getline(lines, line);)
    if (line.rfind(key + " ", 0) != 0 && line.rfind(key + "=", 0) != 0) out += line + "\n";
  if (!value.empty()) out += key + " = " + value + "\n";
  writeFile(daemon_->configFile(), out);
}

int DaemonFixture::freeWriters() {
  std::string page = webGet(daemon_->port(), "/status.html", "Host: 127.0.0.1\r\n").body;
  // The shipped page keeps the writers in a table of their own; the readers
  // may be "free" too.
  size_t table = page.find("id=\"writers\"");
  // Without a closing tag the rest of the page is taken, and without the table the whole page is
  // counted.
  if (table != std::string::npos) page = page.substr(table, page.find("</table>", table) - table);
  int count = 0;
  for (size_t at = page.find(">free</td>"); at != std::string::npos; at = page.find(">free</td>", at + 1))
    ++count;
  return count;
}

bool DaemonFixture::waitForWritersFree(std::chrono::seconds timeout) {
  // start() may have counted none because of a configuration error. The first count above zero
  // then becomes the number to wait for.
  if (writers_ == 0) writers_ = freeWriters();
  if (writers_ == 0) return false;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // With two writers free at the start, a burn on one gives 1, and the wait lasts until the page
  // shows 2 again.
  while (freeWriters() != writers_) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

std::string DaemonFixture::vdrive(const std::vector<std::string>& args, int expectedStatus) {
  std::vector<std::string> argv = {kBin + "/kelvane-vdrive", "--dir", vdriveDir_};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string out;
  int rc = runCommand(argv, &out);
  // A wrong status marks the test as failed but does not end it; the caller still gets the output.
  EXPECT_EQ(expectedStatus, rc) << out;
  return out;
}

std::unique_ptr<ProtocolClient> DaemonFixture::connect() {
  auto client = std::make_unique<ProtocolClient>(daemon_->port());
  EXPECT_FALSE(client->greeting().empty());
  return client;
}

std::unique_ptr<ProtocolClient> DaemonFixture::connectLoggedIn(const std::string& user) {
  {
    // Held from the read to the rename: two threads adding users at once would otherwise both
    // start from the same text, and one new line would be lost.
    std::lock_guard<std::mutex> lock(accountsMutex_);
    std::string accounts = daemon_->configDir() + "/accounts", text = readFile(accounts);
    // Matches at the start of the text or of a line, so that "bob" is not taken as present because
    // of "jimbob:".
    if (text.find(user + ":") != 0 && text.find("\n" + user + ":") == std::string::npos) {
      // Replaced in one step: the daemon may be reading it for another login.
      writeFile(accounts + ".new",
                text + user + ":" + Accounts::hashPassword("pw") + ":" + user + "@example.invalid\n");
      std::filesystem::rename(accounts + ".new", accounts);
    }
  }
  auto client = connect();
  EXPECT_EQ("OK ", client->final("setProtocol 4"));
  EXPECT_EQ("OK LOGIN completed", client->final("login " + user + " pw"));
  return client;
}

// A path ending in "/" stands for a directory, others for files. A failed ASSERT leaves this
// method but not its caller, which goes on unless it checks for the failure.
void DaemonFixture::upload(ProtocolClient& client, const std::string& name, const Tree& tree) {
  ASSERT_EQ("OK ", client.final("newSession " + name));
  for (const auto& [path, data] : tree) {
    if (path.back() == '/') {
      ASSERT_EQ("OK directory created",
                client.final("mkdir " + path.substr(0, path.size() - 1) + " 755 1700000000"));
      continue;
    }
    // The size announced must match the bytes that follow at once, as it tells the daemon where
    // the file ends and the next command begins.
    client.sendRaw("putFile " + path + " " + std::to_string(data.size()) + " 644 1700000000\n" + data);
    ASSERT_EQ("OK file stored", client.readReply().back()) << path;
  }
}

// Looks in the subdirectories of each session directory and returns the first match, or "" when
// there is none. The error codes make a missing spool directory an empty listing instead of an
// exception.
std::string DaemonFixture::spoolFile(const std::string& session, const std::string& rel) {
  std::error_code ec;
  for (const auto& dir : std::filesystem::directory_iterator(spoolDir_, ec)) {
    std::string name = dir.path().filename().string();
    // The name must end in "-" and the session: for "check1", "7-check1" fits and "7-check12" does
    // not. The length test keeps the subtraction from going below zero.
    if (name.size() <= session.size() ||
        name.compare(name.size() - session.size() - 1, std::string::npos, "-" + session) != 0)
      continue;
    for (const auto& track : std::filesystem::directory_iterator(dir.path(), ec)) {
      std::string candidate = track.path().string() + "/" + rel;
      if (track.is_directory() && std::filesystem::exists(candidate)) return candidate;
    }
  }
  return "";
}

void DaemonFixture::expectInSpool(const std::string& session, const Tree& tree) {
  for (const auto& [path, data] : tree) {
    if (path.back() == '/') continue;
    SCOPED_TRACE(session + "/" + path);
    std::string file = spoolFile(session, path);
    ASSERT_NE("", file) << "not in the spool";
    std::string stored = readFile(file);
    EXPECT_EQ(data.size(), stored.size());
    // Compared as a bool, so that a failure does not print the whole contents.
    EXPECT_TRUE(stored == data) << "contents differ";
  }
}

std::vector<std::string> DaemonFixture::waitForNoChildren(std::chrono::seconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // Looked up once before the loop, so the result is right even with a timeout of zero; an empty
  // list means success.
  std::vector<std::string> left = childrenOf(daemon_->pid());
  while (!left.empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
    left = childrenOf(daemon_->pid());
  }
  return left;
}

void DaemonFixture::expectServesTheNextClient(const std::string& why) {
  SCOPED_TRACE("after " + why);
  ASSERT_TRUE(daemon_->running()) << daemon_->output();
  // The old work has to be over first: a child or a busy writer left from it would disturb the
  // burn below.
  std::vector<std::string> left = waitForNoChildren();
  EXPECT_TRUE(left.empty()) << "left behind:\n" << joinLines(left);
  EXPECT_TRUE(waitForWritersFree()) << webGet(daemon_->port(), "/status.html").body;

  vdrive({"autofeed", "cd-r", "--delay", "0"});
  auto client = connect();
  // The counter gives each check a session name of its own, so a test may call this several times.
  std::string name = "check" + std::to_string(++nextCheck_);
  Tree tree = {{"check.txt", patternBytes(5000, 99)}};
  upload(*client, name, tree);
  // Taken before the burn, which must add exactly one line to the log.
  long before = sessionLines();
  std::vector<std::string> reply = client->command("burnSession", 60s);
  EXPECT_FALSE(anyLineStartsWith(reply, "HINT rank")) << "a writer is still taken:\n" << joinLines(reply);
  EXPECT_EQ("OK cdrecord success", reply.back()) << joinLines(reply);
  EXPECT_EQ(before + 1, sessionLines());
  // Ends the connection first, so that the last look at the children is at a daemon this client
  // has left.
  client.reset();
  left = waitForNoChildren();
  EXPECT_TRUE(left.empty()) << "left behind after the check burn:\n" << joinLines(left);
}

long DaemonFixture::sessionLines() {
  std::string text = readFile(daemon_->logDir() + "/sessions");
  // Counts line ends, so a last line still without one is not included.
  return std::count(text.begin(), text.end(), '\n');
}

}  // namespace kelvane::testing
