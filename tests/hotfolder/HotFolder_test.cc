// Jobs from the hot folder on a real daemon with simulated drives: a ticket
// dropped into an account's subdirectory is burned for that account, its
// state in its name and its lines in its log; the disc is read back and
// compared with the sources. Bad tickets end in NAME.err with their reason
// and no job; a ticket whose source still grows waits for it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/Accounts.h"
#include "testing/Daemon.h"
#include "testing/IsoFiles.h"
#include "testing/JsonParser.h"
#include "testing/TempDir.h"
#include "testing/WebClient.h"

namespace kelvane::testing {
namespace {

using namespace std::chrono_literals;

const std::string kBin = KELVANE_BINARY_DIR;

/// Relative path -> contents; a trailing "/" marks a directory.
using Tree = std::map<std::string, std::string>;

std::string readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

/// The sample bytes of a WAV file (what follows its "data" chunk's size).
std::string pcmOf(const std::string& wav) {
  size_t at = wav.find("data", 12);
  return at == std::string::npos ? "" : wav.substr(at + 8);
}

/// count bytes that differ with seed, so that files mixed up are noticed.
std::string pattern(size_t count, unsigned seed) {
  std::string bytes(count, '\0');
  for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<char>((i * 131 + seed * 7 + i / 977) & 0xff);
  return bytes;
}

class HotFolderTest : public ::testing::Test {
 protected:
  /// A daemon whose hot folder has subdirectories for the accounts ann and
  /// bob and one ("carol") for nobody; one writer whose tray closes again
  /// at once with its disc still in (a user who puts it back), so that the
  /// disc written is the one verified and read back.
  void start(std::map<std::string, std::string> config = {},
             std::function<void(const std::string& folder)> plantBefore = {}, int writers = 1) {
    vdriveDir_ = work_.file("vdrive");
    std::filesystem::create_directories(vdriveDir_);
    vdrive({"reset", "--writers", std::to_string(writers)});
    vdrive({"speed", "fast"});
    Daemon::Options options;
    options.config = {{"hotFolder", "@INSTANCE@/hot"},
                      {"hotFolderSettleSeconds", "1"},
                      {"verify", "on"},
                      {"waitForCD", "1"},
                      {"ejectOnDone", "on"},
                      {"ejectOnReservation", "on"}};
    for (auto& [key, value] : config) options.config[key] = value;
    options.env["KELVANE_VDRIVE_DIR"] = vdriveDir_;
    options.files["config/accounts"] = "ann:" + Accounts::hashPassword("pw") + ":ann@localhost\n" +
                                       "bob:" + Accounts::hashPassword("pw") + ":bob@localhost\n";
    options.prepare = [plantBefore](const std::string& dir) {
      for (const char* sub : {"hot", "hot/ann", "hot/bob", "hot/carol"})
        ::mkdir((dir + "/" + sub).c_str(), 0755);
      std::ofstream(dir + "/hot/bob/secret.txt") << "bob's own\n";
      std::ofstream(dir + "/outside.txt") << "the daemon's own\n";
      if (plantBefore) plantBefore(dir + "/hot/ann");
    };
    daemon_ = std::make_unique<Daemon>(options);
    vdrive({"autoclose", "on", "--delay", "0"});
  }

  /// The daemon ends cleanly, with nothing from a sanitizer in its output
  /// (a race or a leak report does not end it).
  void TearDown() override {
    if (!daemon_) return;
    const int status = daemon_->stop();
    EXPECT_TRUE(status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const std::string output = daemon_->output();
    for (const char* report : {"Sanitizer", "runtime error:"})
      EXPECT_EQ(output.find(report), std::string::npos) << output.substr(output.find(report), 4000);
  }

  /// A blank CD-R in the writer for the next job.
  void insertBlank(const std::string& drive = "0") { vdrive({"insert", drive, "cd-r"}); }

  std::string vdrive(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {kBin + "/kelvane-vdrive", "--dir", vdriveDir_};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    EXPECT_EQ(0, runCommand(argv, &out)) << out;
    return out;
  }

  std::string folder(const std::string& account = "ann") const {
    return daemon_->instanceDir() + "/hot/" + account;
  }

  /// Makes tree under the account's subdirectory.
  void plant(const Tree& tree, const std::string& account = "ann") {
    for (const auto& [path, data] : tree) {
      const std::string full = folder(account) + "/" + path;
      if (path.back() == '/') {
        std::filesystem::create_directories(full);
        continue;
      }
      std::filesystem::create_directories(std::filesystem::path(full).parent_path());
      std::ofstream(full, std::ios::binary) << data;
    }
  }

  /// Drops a ticket as a script would: written beside, then renamed in.
  void drop(const std::string& name, const std::string& text, const std::string& account = "ann") {
    const std::string hidden = folder(account) + "/." + name + ".part";
    std::ofstream(hidden) << text;
    std::filesystem::rename(hidden, folder(account) + "/" + name + ".job");
  }

  /// Waits (bounded) until the ticket ends; "done", "err", or the state
  /// names still there on time-out.
  std::string waitForEnd(const std::string& name, const std::string& account = "ann",
                         std::chrono::seconds timeout = 120s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      for (const char* end : {"done", "err"})
        if (exists(folder(account) + "/" + name + "." + end)) return end;
      std::this_thread::sleep_for(100ms);
    }
    std::string left;
    for (const char* state : {"job", "queued", "running"})
      if (exists(folder(account) + "/" + name + "." + state)) left += std::string(" ") + state;
    return "timed out in" + left;
  }

  std::vector<std::string> logLines(const std::string& name, const std::string& account = "ann") {
    std::vector<std::string> lines;
    std::istringstream in(readWhole(folder(account) + "/" + name + ".log"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  /// The disc in the writer drive, exported; its directory.
  std::string exportDisc(const std::string& drive = "0") {
    std::string dir = work_.file("disc" + std::to_string(++exports_));
    vdrive({"export", drive, dir});
    return dir;
  }

  TempDir work_;
  std::string vdriveDir_;
  std::unique_ptr<Daemon> daemon_;
  int exports_ = 0;
};

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& l : lines) text += l + "\n";
  return text;
}

bool has(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// One ticket of each type, each burned in turn on the one writer. The data
// disc holds a directory (with a link that stays inside the folder, which
// is followed) and a file at its root; the audio tracks come in the
// ticket's order, not the names'; the image goes on as it is.
TEST_F(HotFolderTest, TicketsOfEveryTypeEndDoneWithTheDiscReadBack) {
  start();
  std::string out;
  const std::string longWav = work_.file("long.wav"), shortWav = work_.file("short.wav");
  ASSERT_EQ(0, runCommand({"/usr/bin/sox", "-n", "-r", "44100", "-c", "2", "-b", "16", longWav, "synth", "2",
                           "sine", "440"},
                          &out))
      << out;
  ASSERT_EQ(0, runCommand({"/usr/bin/sox", "-n", "-r", "44100", "-c", "2", "-b", "16", shortWav, "synth", "1",
                           "sine", "880"},
                          &out))
      << out;
  const std::string isoTree = work_.file("iso.d");
  std::filesystem::create_directories(isoTree + "/sub");
  std::ofstream(isoTree + "/hello.txt") << "from an image\n";
  std::ofstream(isoTree + "/sub/more.txt") << std::string(50000, 'm');
  const std::string iso = work_.file("made.iso");
  ASSERT_EQ(0, runCommand({"/usr/bin/mkisofs", "-quiet", "-R", "-J", "-o", iso, isoTree}, &out)) << out;

  plant({{"photos/", ""},
         {"photos/2026/", ""},
         {"photos/2026/a.jpg", pattern(300000, 1)},
         {"photos/2026/b.jpg", pattern(123457, 2)},
         {"photos/empty/", ""},
         {"notes.txt", "Burned from the hot folder.\n"},
         {"music/01 short.wav", readWhole(shortWav)},
         {"music/02 long.wav", readWhole(longWav)},
         {"images/made.iso", readWhole(iso)}});
  ::symlink("2026/b.jpg", (folder() + "/photos/latest.jpg").c_str());

  insertBlank();
  drop("holiday",
       "# the holiday pictures\n"
       "type = data\n"
       "source = photos\n"
       "source = notes.txt\n"
       "verify = on\n"
       "volumeID = Holiday\n"
       "priority = 2\n");
  ASSERT_EQ("done", waitForEnd("holiday")) << joined(logLines("holiday"));
  std::vector<std::string> log = logLines("holiday");
  ASSERT_FALSE(log.empty());
  EXPECT_EQ("OK cdrecord success", log.back()) << joined(log);
  for (const char* step : {"HINT writer reserved", "HINT making image", "HINT verifying"})
    EXPECT_TRUE(has(log, step)) << step << " missing in:\n" << joined(log);
  for (const char* state : {"job", "queued", "running"}) EXPECT_FALSE(exists(folder() + "/holiday." + state));
  {
    const std::string disc = exportDisc() + "/session1.iso";
    std::map<std::string, std::string> found = isoFiles(disc, work_.file("holiday.d"), true);
    const Tree expected = {{"photos/", ""},
                           {"photos/2026/", ""},
                           {"photos/2026/a.jpg", pattern(300000, 1)},
                           {"photos/2026/b.jpg", pattern(123457, 2)},
                           {"photos/latest.jpg", pattern(123457, 2)},
                           {"photos/empty/", ""},
                           {"notes.txt", "Burned from the hot folder.\n"}};
    EXPECT_EQ(expected.size(), found.size());
    for (const auto& [path, data] : expected) {
      SCOPED_TRACE(path);
      ASSERT_TRUE(found.count(path));
      EXPECT_TRUE(found[path] == data) << "contents differ";
    }
  }
  // Its receipt beside the log: every file of the disc (the link's as the
  // file it leads to) with the checksum the file in the folder has, and
  // read back as the ticket asked.
  {
    const std::string text = readWhole(folder() + "/holiday.receipt.json");
    ASSERT_FALSE(text.empty()) << "no receipt beside the log";
    JsonValue receipt = parseJson(text);
    EXPECT_EQ("Holiday", receipt["volumeID"].text) << text;
    EXPECT_EQ("ann", receipt["user"].text) << text;
    EXPECT_TRUE(receipt["verified"].flag) << text;
    ASSERT_EQ(1u, receipt["discs"].size()) << text;
    EXPECT_EQ("passed", receipt["discs"][0]["verification"].text) << text;
    EXPECT_EQ(0u, receipt["differs"].size()) << text;
    const std::map<std::string, std::string> onDisc = {{"photos/2026/a.jpg", "photos/2026/a.jpg"},
                                                       {"photos/2026/b.jpg", "photos/2026/b.jpg"},
                                                       {"photos/latest.jpg", "photos/latest.jpg"},
                                                       {"notes.txt", "notes.txt"}};
    std::map<std::string, std::pair<std::string, long long>> listed;
    for (size_t i = 0; i < receipt["files"].size(); ++i) {
      const JsonValue& f = receipt["files"][i];
      listed[f["path"].text] = {f["sha256"].text, std::stoll(f["size"].text)};
    }
    EXPECT_EQ(onDisc.size(), listed.size()) << text;
    for (const auto& [path, source] : onDisc) {
      SCOPED_TRACE(path);
      ASSERT_TRUE(listed.count(path)) << text;
      std::string sum;
      ASSERT_EQ(0, runCommand({"/usr/bin/sha256sum", folder() + "/" + source}, &sum)) << sum;
      EXPECT_EQ(sum.substr(0, 64), listed[path].first);
      EXPECT_EQ(static_cast<long long>(std::filesystem::file_size(folder() + "/" + source)),
                listed[path].second);
    }
  }

  insertBlank();
  drop("album", "type = audio\nsource = music/02 long.wav\nsource = music/01 short.wav\n");
  ASSERT_EQ("done", waitForEnd("album")) << joined(logLines("album"));
  EXPECT_EQ("OK cdrecord success", logLines("album").back());
  {
    const std::string disc = exportDisc();
    EXPECT_FALSE(exists(disc + "/track03.wav"));
    const std::pair<const char*, std::string> tracks[] = {{"/track01.wav", longWav},
                                                          {"/track02.wav", shortWav}};
    for (const auto& [track, source] : tracks) {
      SCOPED_TRACE(track);
      const std::string written = pcmOf(readWhole(disc + track)), wanted = pcmOf(readWhole(source));
      ASSERT_FALSE(wanted.empty());
      // A CD track is whole sectors: the end may be padded.
      ASSERT_GE(written.size(), wanted.size());
      EXPECT_LT(written.size(), wanted.size() + 2352);
      EXPECT_TRUE(written.compare(0, wanted.size(), wanted) == 0) << "the track differs from its source";
    }
  }

  insertBlank();
  drop("image", "type = image\nsource = images/made.iso\n");
  ASSERT_EQ("done", waitForEnd("image")) << joined(logLines("image"));
  EXPECT_EQ("OK cdrecord success", logLines("image").back());
  {
    const std::string written = readWhole(exportDisc() + "/session1.iso"), image = readWhole(iso);
    ASSERT_GE(written.size(), image.size());
    EXPECT_TRUE(written.compare(0, image.size(), image) == 0) << "the disc differs from the image";
  }

  // Only a data disc has a receipt.
  EXPECT_FALSE(exists(folder() + "/album.receipt.json"));
  EXPECT_FALSE(exists(folder() + "/image.receipt.json"));

  // The jobs were the account's, shown as any client's are: the user and
  // where it came from.
  WebAnswer status = webGet(daemon_->port(), "/status.json", "Host: 127.0.0.1\r\n");
  ASSERT_EQ(200, status.status) << status.header;
  JsonValue doc = parseJson(status.body);
  ASSERT_EQ(3u, doc["recentSessions"].size()) << status.body;
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ("ann@hotfolder", doc["recentSessions"][i]["user"].text) << status.body;
    EXPECT_EQ("OK", doc["recentSessions"][i]["result"].text) << status.body;
  }
}

// An audio ticket's CD-TEXT keys reach the disc with the tracks' own tags:
// the album's title and performer and one track's title and performer set
// by the ticket, a second track's from the tags lame wrote, a third's title
// set over its tags (the set value wins) while its performer comes from them.
TEST_F(HotFolderTest, AudioTicketWithCdTextKeysAndTaggedTracksPutsTheTextOnTheDisc) {
  start();
  std::string out;
  const std::string wav = work_.file("tone.wav");
  ASSERT_EQ(0, runCommand({"/usr/bin/sox", "-n", "-r", "44100", "-c", "2", "-b", "16", wav, "synth", "1",
                           "sine", "440"},
                          &out))
      << out;
  const std::string tagged = work_.file("tagged.mp3"), overridden = work_.file("overridden.mp3");
  ASSERT_EQ(0, runCommand(
                   {"/usr/bin/lame", "--quiet", "--tt", "Tagged Title", "--ta", "Tagged Artist", wav, tagged},
                   &out))
      << out;
  ASSERT_EQ(0, runCommand({"/usr/bin/lame", "--quiet", "--tt", "Title Of The Tag", "--ta", "Its Artist", wav,
                           overridden},
                          &out))
      << out;
  plant({{"cd/plain.wav", readWhole(wav)},
         {"cd/tagged.mp3", readWhole(tagged)},
         {"cd/overridden.mp3", readWhole(overridden)}});
  insertBlank();
  drop("texts",
       "type = audio\n"
       "albumTitle = Summer Songs\n"
       "trackTitle = 3 Set Over The Tag\n"
       "source = cd/plain.wav\n"
       "source = cd/tagged.mp3\n"
       "source = cd/overridden.mp3\n"
       "trackTitle = 1 Opening\n"
       "trackPerformer = 1 The Band\n"
       "albumPerformer = Various Artists\n");
  ASSERT_EQ("done", waitForEnd("texts")) << joined(logLines("texts"));
  EXPECT_EQ("OK cdrecord success", logLines("texts").back());
  std::vector<std::string> text;
  std::istringstream list(vdrive({"list"}));
  for (std::string line; std::getline(list, line);)
    if (line.find("cd-text:") != std::string::npos) text.push_back(line.substr(line.find("cd-text:")));
  EXPECT_EQ((std::vector<std::string>{"cd-text: title 'Opening', performer 'The Band'",
                                      "cd-text: title 'Tagged Title', performer 'Tagged Artist'",
                                      "cd-text: title 'Set Over The Tag', performer 'Its Artist'",
                                      "cd-text:   album 'Summer Songs', performer 'Various Artists'"}),
            text);
  EXPECT_FALSE(exists(folder() + "/texts.receipt.json"));
}

// Each of these tickets is refused before anything happens: NAME.err, the
// reason as the log's one line, no disc written and nothing in the history.
TEST_F(HotFolderTest, BadTicketsEndInErrWithTheirReasonAndNoJob) {
  start({{"maxCopies", "3"}});
  plant({{"a.txt", "a\n"},
         {"dir/", ""},
         {"dir/ok.txt", "ok\n"},
         {"linked/", ""},
         {"song.flac", "x"},
         {"song.wav", "x"}});
  ::symlink("../../outside.txt", (folder() + "/out.txt").c_str());
  ::symlink((daemon_->instanceDir() + "/hot/bob/secret.txt").c_str(), (folder() + "/bobs.txt").c_str());
  ::symlink("../../bob", (folder() + "/linked/bob").c_str());
  struct Case {
    std::string account, name, ticket, reason;
  };
  std::vector<Case> cases = {
      {"ann", "unknown-key", "type = data\nsource = a.txt\ncolour = blue\n",
       "line 3: unknown key \"colour\""},
      {"ann", "missing", "type = data\nsource = a.txt\nsource = gone.txt\n",
       "source \"gone.txt\" is missing"},
      {"ann", "absolute", "type = data\nsource = /etc/hostname\n",
       "line 2: source \"/etc/hostname\" leaves the folder (an absolute path)"},
      {"ann", "dotdot", "type = data\nsource = dir/../../bob/secret.txt\n",
       "line 2: source \"dir/../../bob/secret.txt\" leaves the folder (\"..\")"},
      {"ann", "link-out", "type = data\nsource = out.txt\n",
       "source \"out.txt\" leaves the folder (through a link)"},
      {"ann", "absolute-link", "type = data\nsource = bobs.txt\n",
       "source \"bobs.txt\" leaves the folder (through a link)"},
      {"ann", "link-in-dir", "type = data\nsource = linked\n",
       "source \"linked/bob\" leaves the folder (through a link)"},
      {"ann", "bad-value", "type = data\nsource = a.txt\ncopies = two\n",
       "line 3: copies \"two\" is not a number of copies"},
      {"ann", "too-many", "type = data\nsource = a.txt\ncopies = 4\n",
       "copies = 4: missing or invalid argument"},
      {"ann", "raised", "type = data\nsource = a.txt\npriority = 3\n",
       "priority = 3: only an administrator may raise a priority"},
      {"ann", "image-dir", "type = image\nsource = dir\n", "source \"dir\" is no file"},
      {"ann", "not-audio", "type = audio\nsource = song.flac\n",
       "source \"song.flac\" is no audio file (.wav, .mp3 or .ogg)"},
      {"carol", "nobody", "type = data\nsource = a.txt\n", "account = carol: Unknown user."},
      {"ann", "text-on-data", "type = data\nsource = a.txt\nalbumTitle = Holiday\n",
       "line 3: albumTitle is CD-TEXT, for type = audio only (this is data)"},
      {"ann", "text-track-0", "type = audio\nsource = song.wav\ntrackTitle = 0 Intro\n",
       "line 3: trackTitle \"0 Intro\": there is no track 0 (the first source is 1)"},
      {"ann", "text-beyond", "type = audio\nsource = song.wav\ntrackPerformer = 2 Band\n",
       "line 3: trackPerformer: there is no track 2 (the ticket has 1 source)"},
      {"ann", "text-no-number", "type = audio\nsource = song.wav\ntrackTitle = first Intro\n",
       "line 3: trackTitle \"first Intro\" does not begin with a track number"},
  };
  // Another's private file, as a hard link to it would be: the daemon
  // could read it, the folder's people could not. (Only root can give a
  // file away.)
  if (geteuid() == 0) {
    plant({{"private.txt", "not ann's\n"}});
    ASSERT_EQ(0, ::chown((folder() + "/private.txt").c_str(), 65534, 65534));
    ASSERT_EQ(0, ::chmod((folder() + "/private.txt").c_str(), 0600));
    cases.push_back({"ann", "not-readable", "type = data\nsource = private.txt\n",
                     "source \"private.txt\" may not be read by the folder's owner or group"});
  }
  plant({{"a.txt", "a\n"}}, "carol");
  for (const Case& c : cases) drop(c.name, c.ticket, c.account);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ("err", waitForEnd(c.name, c.account, 30s));
    EXPECT_EQ(std::vector<std::string>{"ERR " + c.reason}, logLines(c.name, c.account));
  }
  // No job came of any: no writer was reserved, nothing was recorded.
  EXPECT_EQ("", readWhole(daemon_->logDir() + "/sessions"));
  EXPECT_EQ(std::string::npos, daemon_->output().find("writer reserved"));
}

// A source still being copied into the folder: the ticket is not taken
// while it grows, and the disc then holds all of it.
TEST_F(HotFolderTest, TicketWhoseSourceStillGrowsWaits) {
  start();
  const std::string part = pattern(40000, 3);
  plant({{"big.bin", part}});
  insertBlank();
  drop("growing", "type = data\nsource = big.bin\n");
  std::string whole = part;
  // Grows for four settle times; the ticket must stay a ticket meanwhile.
  for (int i = 0; i < 16; ++i) {
    std::this_thread::sleep_for(250ms);
    const std::string more = pattern(40000, 4 + i);
    std::ofstream(folder() + "/big.bin", std::ios::binary | std::ios::app) << more;
    whole += more;
    ASSERT_TRUE(exists(folder() + "/growing.job")) << "taken after " << (i + 1) * 250 << " ms while it grew";
  }
  ASSERT_EQ("done", waitForEnd("growing")) << joined(logLines("growing"));
  std::map<std::string, std::string> found =
      isoFiles(exportDisc() + "/session1.iso", work_.file("growing.d"));
  ASSERT_EQ(1u, found.count("big.bin"));
  EXPECT_EQ(whole.size(), found["big.bin"].size());
  EXPECT_TRUE(found["big.bin"] == whole) << "the disc holds another state of the file";
}

// What a daemon that stopped left behind: a ticket taken but not started is
// taken again; one whose job was running has lost it and says so.
TEST_F(HotFolderTest, TicketsLeftByAnEarlierRunAreSettledAtStart) {
  start({}, [](const std::string& ann) {
    std::ofstream(ann + "/a.txt") << "again\n";
    std::ofstream(ann + "/again.queued") << "type = data\nsource = a.txt\n";
    std::ofstream(ann + "/lost.running") << "type = data\nsource = a.txt\n";
    std::ofstream(ann + "/lost.log") << "HINT writer reserved\n";
  });
  insertBlank();
  EXPECT_EQ("err", waitForEnd("lost"));
  EXPECT_EQ((std::vector<std::string>{"HINT writer reserved", "ERR the server stopped while the job ran"}),
            logLines("lost"));
  ASSERT_EQ("done", waitForEnd("again")) << joined(logLines("again"));
  EXPECT_EQ("OK cdrecord success", logLines("again").back());
  std::map<std::string, std::string> found = isoFiles(exportDisc() + "/session1.iso", work_.file("again.d"));
  EXPECT_EQ("again\n", found["a.txt"]);
}

// Removing a running ticket is its user's cancel: the job's wait for a
// disc ends at once instead of at the reservation's end, and its log says
// how it ended.
TEST_F(HotFolderTest, RemovingARunningTicketEndsItsWaitForADisc) {
  start({{"waitForCD", "5"}});
  // An earlier job's receipt of this name, which this job's must not pass for.
  plant({{"a.txt", "a\n"}, {"waiting.receipt.json", "{\"receipt\": 1}\n"}});
  vdrive({"remove", "0"});  // no disc: the job waits for one
  drop("waiting", "type = data\nsource = a.txt\n");
  auto lastLine = [&] {
    std::vector<std::string> lines = logLines("waiting");
    return lines.empty() ? std::string() : lines.back();
  };
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!has(logLines("waiting"), "HINT writer reserved") && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(has(logLines("waiting"), "HINT writer reserved")) << joined(logLines("waiting"));
  const auto removed = std::chrono::steady_clock::now();
  ASSERT_EQ(0, ::unlink((folder() + "/waiting.running").c_str()));
  while (lastLine().rfind("ERR ", 0) != 0 && std::chrono::steady_clock::now() < removed + 30s)
    std::this_thread::sleep_for(100ms);
  EXPECT_EQ("ERR reservation cancelled", lastLine());
  EXPECT_LT(std::chrono::steady_clock::now() - removed, 30s);
  // No disc was written: no receipt.
  EXPECT_FALSE(exists(folder() + "/waiting.receipt.json"));
}

// A ticket dropped again under the name of one still running: the running
// job keeps its state files and log, and the new one waits for it.
TEST_F(HotFolderTest, TicketOfTheSameNameWaitsForTheRunningOne) {
  // The written disc leaves the writer and a blank follows it (as a user
  // would do), so that the second job finds a blank however soon after the
  // first it starts.
  start({{"waitForCD", "5"}, {"hotFolderSettleSeconds", "2"}, {"ejectOnDone", "on"}});
  plant({{"first.txt", "first\n"}, {"second.txt", "second\n"}});
  vdrive({"remove", "0"});  // the first job waits for a disc
  drop("same", "type = data\nsource = first.txt\n");
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!has(logLines("same"), "HINT writer reserved") && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(has(logLines("same"), "HINT writer reserved")) << joined(logLines("same"));
  drop("same", "type = data\nsource = second.txt\n");
  // Long enough to have been taken, were it not waiting.
  std::this_thread::sleep_for(5s);
  EXPECT_TRUE(exists(folder() + "/same.job"));
  EXPECT_TRUE(exists(folder() + "/same.running"));
  EXPECT_TRUE(has(logLines("same"), "HINT writer reserved")) << "the running job's log was replaced";
  vdrive({"autofeed", "cd-r", "--delay", "1", "0"});
  insertBlank();
  ASSERT_EQ("done", waitForEnd("same")) << joined(logLines("same"));
  // A written disc is read once the blank fed after it has taken its place
  // (the simulation keeps the discs taken out): the n-th of those.
  auto takenOut = [&](size_t n) {
    std::vector<long> serials;
    const auto by = std::chrono::steady_clock::now() + 30s;
    for (;;) {
      serials.clear();
      std::smatch m;
      const std::string listing = vdrive({"list"});
      if (std::regex_search(listing, m, std::regex("removed: +([0-9 ]+)"))) {
        std::istringstream in(m[1].str());
        for (long serial; in >> serial;) serials.push_back(serial);
      }
      if (serials.size() >= n || std::chrono::steady_clock::now() > by) break;
      std::this_thread::sleep_for(100ms);
    }
    std::sort(serials.begin(), serials.end());
    const std::string dir = work_.file("taken-out-" + std::to_string(n));
    if (serials.size() >= n) vdrive({"export", "0", dir, "--removed", std::to_string(serials[n - 1])});
    return dir;
  };
  EXPECT_EQ("first\n", isoFiles(takenOut(1) + "/session1.iso", work_.file("first.d"))["first.txt"]);
  // Then the second, a settle time after the first ended, on the blank fed
  // after the first disc came out: its ticket goes through its states (one
  // of them always there, each step a rename) and its end replaces the
  // first's.
  const auto until = std::chrono::steady_clock::now() + 120s;
  auto pending = [&] {
    for (const char* state : {"job", "queued", "running"})
      if (exists(folder() + "/same." + state)) return true;
    return false;
  };
  while (pending() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(100ms);
  ASSERT_EQ("done", waitForEnd("same")) << joined(logLines("same"));
  EXPECT_EQ("second\n", isoFiles(takenOut(2) + "/session1.iso", work_.file("second.d"))["second.txt"]);
}

// With two writers two job threads take the tickets of two accounts, each
// as its own account and each disc with its own account's files.
TEST_F(HotFolderTest, TicketsOfTwoAccountsOnTwoWritersEachBurnTheirOwnFiles) {
  start({}, {}, 2);
  insertBlank("0");
  insertBlank("1");
  plant({{"mine.txt", pattern(700000, 5)}}, "ann");
  plant({{"mine.txt", pattern(700000, 6)}}, "bob");
  drop("both", "type = data\nsource = mine.txt\n", "ann");
  drop("both", "type = data\nsource = mine.txt\n", "bob");
  ASSERT_EQ("done", waitForEnd("both", "ann")) << joined(logLines("both", "ann"));
  ASSERT_EQ("done", waitForEnd("both", "bob")) << joined(logLines("both", "bob"));
  std::set<std::string> discs;
  for (const char* drive : {"0", "1"}) {
    std::map<std::string, std::string> found =
        isoFiles(exportDisc(drive) + "/session1.iso", work_.file(std::string("both") + drive + ".d"));
    discs.insert(found["mine.txt"]);
  }
  EXPECT_EQ((std::set<std::string>{pattern(700000, 5), pattern(700000, 6)}), discs);
  const std::string sessions = readWhole(daemon_->logDir() + "/sessions");
  EXPECT_NE(std::string::npos, sessions.find(" ann ")) << sessions;
  EXPECT_NE(std::string::npos, sessions.find(" bob ")) << sessions;
}

}  // namespace
}  // namespace kelvane::testing
