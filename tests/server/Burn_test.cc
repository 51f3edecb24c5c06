// Burning end to end: the daemon on a temporary instance burns, copies and
// blanks discs on the simulated drives for protocol clients. Each test checks
// what the client was told, the final reply, and what reached the virtual
// disc and the history files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

#include "testing/Daemon.h"
#include "testing/IsoFiles.h"
#include "testing/ProtocolClient.h"
#include "testing/TempDir.h"

namespace kelvane::testing {
namespace {

using namespace std::chrono_literals;

// KELVANE_BINARY_DIR is a macro set by the build and must expand to a string; the image tool
// wrapper and kelvane-vdrive are run from that directory.
const std::string kBin = KELVANE_BINARY_DIR;

/// A file tree to upload: relative path -> contents (a trailing "/" marks a
/// directory).
using Tree = std::map<std::string, std::string>;

// Covers the cases an image can get wrong: a plain file, a directory, a nested file of many
// sectors and an empty one. The map sorts "docs/" before "docs/big.bin", so upload() creates the
// directory before it stores files in it.
Tree sampleTree() {
  std::string big;
  // The letters run a, h, o, v, c and so on, repeating every 26 bytes. 70000 bytes fill 34 sectors
  // of 2048 bytes and 368 bytes of a 35th, so the last sector is only partly used.
  for (int i = 0; i < 70000; ++i) big += static_cast<char>('a' + i * 7 % 26);
  return {{"readme.txt", "Hello from the burn test.\n"},
          {"docs/", ""},
          {"docs/big.bin", big},
          {"docs/empty", ""}};
}

// A file that can't be opened gives an empty string, just as an empty file does. Checks that the
// history equals "" therefore hold whether or not the daemon has created the file.
std::string readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Compares whole lines; hintsStartingWith() is for lines whose end varies.
bool contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

/// The lines of `lines` that `expected` names, in order (a subsequence); on
/// failure the whole reply is shown.
void expectInOrder(const std::vector<std::string>& lines, const std::vector<std::string>& expected) {
  // at is both the number of expected lines matched so far and the index of the next one wanted.
  // Other lines may stand between them: for expected A, B the reply B, A, X, B matches, as the
  // first B comes too early and is passed over.
  size_t at = 0;
  for (const std::string& line : lines)
    if (at < expected.size() && line == expected[at]) ++at;
  std::string all;
  for (const auto& l : lines) all += l + "\n";
  // Not fatal, so the test goes on to its other checks. The message names the first expected line
  // that was not found in its place.
  EXPECT_EQ(at, expected.size()) << "missing \"" << (at < expected.size() ? expected[at] : "")
                                 << "\" in order in:\n"
                                 << all;
}

// For failure messages: the reply as one text, a line each.
std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& l : lines) text += l + "\n";
  return text;
}

std::vector<std::string> hintsStartingWith(const std::vector<std::string>& lines, const std::string& prefix) {
  std::vector<std::string> out;
  // rfind from position 0 can only match at the start of the line, so the prefix further along
  // doesn't count.
  for (const auto& l : lines)
    if (l.rfind(prefix, 0) == 0) out.push_back(l);
  return out;
}

/// Reads lines until one equals until or a final reply comes; all lines read.
std::vector<std::string> readUntil(ProtocolClient& client, const std::string& until,
                                   std::chrono::seconds timeout = 30s) {
  std::vector<std::string> lines;
  // One deadline for the whole wait, not for each line, so a steady stream of hints can't prolong
  // it. The reads are cut to one second so that it is looked at regularly.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    std::optional<std::string> line = client.readLine(1s);
    // A second without a line isn't the end: a job may be quiet while it waits for a disc.
    if (!line) continue;
    lines.push_back(*line);
    // A final reply ends the wait too, so a job that fails early shows up at once instead of after
    // the timeout. Callers must compare the last line with until to learn which of the two
    // happened.
    if (*line == until || ProtocolClient::isFinal(*line)) break;
  }
  return lines;
}

/// An ISO image of one file made with the real image tool.
std::string makeIso(const TempDir& work, const std::string& name, const std::string& text) {
  // Each name has its own source directory, so images made in the same work directory don't mix
  // their files. Calling again with the same name overwrites the text file and the image.
  std::string dir = work.file(name + ".d");
  std::filesystem::create_directories(dir);
  writeFile(dir + "/" + name + ".txt", text);
  std::string iso = work.file(name + ".iso");
  std::string out;
  EXPECT_EQ(0, runCommand({"/usr/bin/mkisofs", "-quiet", "-R", "-o", iso, dir}, &out)) << out;
  return iso;
}

// The fixture of all tests here. A test calls start() first, with the configuration it needs,
// because vdrive(), connect() and history() all go through daemon_. Discs are then prepared with
// vdrive(), sessions filled with upload(), and results checked in the replies, on the exported
// discs and in the history.
class BurnTest : public ::testing::Test {
 protected:
  /// Starts the daemon; config lines replace the instance defaults.
  void start(std::map<std::string, std::string> config = {}, std::vector<std::string> extraPath = {}) {
    Daemon::Options options;
    // With ejectOnDone on, a written disc leaves the drive, and tests look for it with
    // removedDiscs(). Tests that need the disc to stay in the drive turn this off.
    options.config = {{"mkisofsPath", kBin + "/mkisofs-dummy"},
                      {"waitForCD", "1"},
                      {"ejectOnDone", "on"},
                      {"ejectOnReservation", "on"}};
    // Replaces a default of the same key: {"waitForCD", "0"} leaves "0", not "1" and "0".
    for (auto& [key, value] : config) options.config[key] = value;
    options.extraPath = std::move(extraPath);
    // Calling start() again in a test builds the new daemon before the old one is destroyed, so
    // for a moment both exist.
    daemon_ = std::make_unique<Daemon>(options);
    // Has to follow the assignment above, since vdrive() takes the drives' directory from daemon_.
    vdrive({"speed", "fast"});
  }

  /// Runs kelvane-vdrive on the instance's drives; its output.
  std::string vdrive(const std::vector<std::string>& args, int expectedStatus = 0) {
    // The directory goes first, so callers pass only the subcommand and its arguments. An
    // unexpected exit status fails the test with the tool's output but doesn't end it.
    std::vector<std::string> argv = {kBin + "/kelvane-vdrive", "--dir", daemon_->vdriveDir()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    int rc = runCommand(argv, &out);
    EXPECT_EQ(expectedStatus, rc) << out;
    return out;
  }

  // Every call makes a connection of its own, so a test can hold several clients at once, as the
  // one about the queue does.
  std::unique_ptr<ProtocolClient> connect() {
    auto client = std::make_unique<ProtocolClient>(daemon_->port());
    EXPECT_FALSE(client->greeting().empty());
    return client;
  }

  /// Opens session name and uploads tree into it.
  void upload(ProtocolClient& client, const std::string& name, const Tree& tree) {
    // A failed ASSERT here leaves only upload(), not the calling test, which goes on and shows
    // further failures after the first.
    ASSERT_EQ("OK ", client.final("newSession " + name));
    for (const auto& [path, data] : tree) {
      if (path.back() == '/') {
        // The trailing slash is only this file's mark for a directory; "docs/" is sent as "docs".
        ASSERT_EQ("OK directory created",
                  client.final("mkdir " + path.substr(0, path.size() - 1) + " 755 1700000000"));
        continue;
      }
      // The byte count tells the daemon how much data follows the line; for an empty file it is 0
      // and nothing follows. The path goes out unescaped as one word, so the trees here use names
      // without spaces.
      client.sendRaw("putFile " + path + " " + std::to_string(data.size()) + " 644 1700000000\n" + data);
      std::vector<std::string> reply = client.readReply();
      ASSERT_EQ("OK file stored", reply.back()) << path;
    }
  }

  /// Exports the disc in drive (or, with removed, the serial'th disc taken
  /// out of it) into a new directory; its path.
  std::string exportDisc(const std::string& drive, long removed = 0) {
    // The counter is shared with expectImageHolds(), so each export and each extraction gets a
    // fresh directory and no files of an earlier disc are found in it.
    std::string dir = work_.file("export" + std::to_string(++exports_));
    if (removed > 0)
      vdrive({"export", drive, dir, "--removed", std::to_string(removed)});
    else
      vdrive({"export", drive, dir});
    return dir;
  }

  /// The serial numbers of the discs taken out of drive, in order.
  std::vector<long> removedDiscs(const std::string& drive) {
    std::string list = vdrive({"list"});
    // "  removed:   1 2  (export DRIVE DIR --removed SERIAL)", per drive in order.
    std::vector<long> serials;
    // The first "drive " line raises this to 0, so it is the position of the drive in the listing,
    // which is what the callers pass as drive.
    int index = -1;
    std::istringstream lines(list);
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("drive ", 0) == 0) ++index;
      if (std::to_string(index) != drive || line.find("  removed:") != 0) continue;
      // "  removed:" is 10 characters long. Of "  removed:   1 2  (export" the loop reads 1 and 2
      // and stops at "(export", which is not a number.
      std::istringstream words(line.substr(10));
      long serial;
      while (words >> serial) serials.push_back(serial);
    }
    // Callers take back() as the disc removed last, which needs the highest serial at the end.
    std::sort(serials.begin(), serials.end());
    return serials;
  }

  /// Extracts an ISO image with bsdtar and checks that it holds exactly tree.
  void expectImageHolds(const std::string& iso, const Tree& tree) {
    // The tree's directories count as entries, so the extracted tree has to list them in the same
    // form, with the trailing slash.
    Tree found = isoFiles(iso, work_.file("extract" + std::to_string(++exports_)), true);
    // Together with the lookups below this proves equality: the same number of entries and every
    // expected one present leaves no room for an extra file.
    EXPECT_EQ(tree.size(), found.size());
    for (const auto& [path, data] : tree) {
      SCOPED_TRACE(path);
      // Must come before found[path], which would add an empty entry for a missing path and make
      // an absent empty file look right.
      ASSERT_TRUE(found.count(path));
      // Compared inside EXPECT_TRUE so that a mismatch doesn't print 70000 bytes twice.
      EXPECT_TRUE(found[path] == data) << "contents differ";
    }
  }

  // Reads the file afresh at each call, so a test can poll it while a job is still running.
  std::string history(const std::string& name) { return readWhole(daemon_->logDir() + "/" + name); }

  // Declared before daemon_ and so destroyed after it: the daemon is gone before the work
  // directory's object is.
  TempDir work_;
  std::unique_ptr<Daemon> daemon_;
  int exports_ = 0;
};

TEST_F(BurnTest, DataSessionWrittenOnTheFlyHoldsTheUploadedTree) {
  start();
  // The feed supplies the blank disc after the tray was opened for the reservation; without it the
  // job would wait for a disc until it timed out.
  vdrive({"autofeed", "cd-r", "--delay", "0"});
  auto client = connect();
  Tree tree = sampleTree();
  upload(*client, "onthefly", tree);
  std::vector<std::string> reply = client->command("burnSession", 120s);
  // The order is the point: the writer is reserved before a disc is looked for, and the image is
  // begun only once there is one. For a blank disc both msinfo numbers are 0.
  expectInOrder(reply, {"HINT writer reserved", "HINT CD detected", "HINT making image", "HINT msinfo 0 0",
                        "HINT image ready", "HINT cdrecord started", "HINT fixating", "HINT CD was closed",
                        "OK cdrecord success"});
  // Only the prefixes are checked, because the numbers after them depend on the disc and the
  // progress of the write.
  EXPECT_FALSE(hintsStartingWith(reply, "HINT capacity ").empty());
  EXPECT_FALSE(hintsStartingWith(reply, "HINT Track 01: ").empty());
  // The reservation text of the instance, with the writer filled in.
  EXPECT_TRUE(contains(reply,
                       "INFO Please put a blank CD-R(W) into CD-writer No. 1 (TSSTcorp CDDVDW SH-S223F 1.00) "
                       "within 1 minutes."));

  // Ejected when done: the written disc is the one taken out last.
  std::vector<long> removed = removedDiscs("0");
  // Fatal, because back() on an empty list is undefined.
  ASSERT_FALSE(removed.empty()) << vdrive({"list"});
  expectImageHolds(exportDisc("0", removed.back()) + "/session1.iso", tree);
  // The newline in the pattern ties the result to the end of a line. Session burns are recorded
  // with S before the result, copies with C.
  std::string sessions = history("sessions");
  EXPECT_NE(sessions.find(" S OK\n"), std::string::npos) << sessions;
  EXPECT_NE(history("CDinfos").find(" OK\n"), std::string::npos);
  // The session is closed after the burn.
  EXPECT_EQ("ERR no open session", client->final("burnSession"));
}

TEST_F(BurnTest, DataSessionFromTheSpoolImageHoldsTheUploadedTree) {
  // Turning imageOnTheFly off makes the job write the whole image to the spool first and burn it
  // from there.
  start({{"imageOnTheFly", "off"},
         {"removeSessions", "on"},
         {"maxMBytesPerSession", "20"},
         {"maxMBytesInSpoolDir", "200"}});
  vdrive({"autofeed", "cd-r", "--delay", "0"});
  auto client = connect();
  Tree tree = sampleTree();
  upload(*client, "spooled", tree);
  std::vector<std::string> reply = client->command("burnSession", 120s);
  expectInOrder(reply, {"HINT writer reserved", "HINT CD detected", "HINT making image", "HINT image ready",
                        "HINT cdrecord started", "HINT fixating", "OK cdrecord success"});
  // The image tool wrote the spool image and told its size.
  EXPECT_FALSE(hintsStartingWith(reply, "HINT KByte ").empty());
  std::vector<long> removed = removedDiscs("0");
  ASSERT_FALSE(removed.empty());
  expectImageHolds(exportDisc("0", removed.back()) + "/session1.iso", tree);
  // Afterwards the image is emptied and the session removed.
  struct stat st;
  // The image file itself stays in the spool; only its contents go, so stat must succeed and give
  // size 0.
  ASSERT_EQ(0, stat((daemon_->spoolDir() + "/cdimage0.iso").c_str(), &st));
  EXPECT_EQ(0, st.st_size);
  EXPECT_NE(history("sessions").find(" S OK\n"), std::string::npos);
}

TEST_F(BurnTest, ThreeCopiesEachOnANewDisc) {
  start();
  vdrive({"autofeed", "cd-r", "--delay", "0"});
  auto client = connect();
  Tree tree = sampleTree();
  upload(*client, "copies", tree);
  ASSERT_EQ("OK ", client->final("setCopies 3"));
  std::vector<std::string> reply = client->command("burnSession", 120s);
  // The hints each copy must repeat, the image included: it is made anew for every disc. Three
  // rounds of these five and the closing OK give 16 lines to find in order.
  std::vector<std::string> each = {"HINT CD detected", "HINT making image", "HINT image ready",
                                   "HINT cdrecord started", "HINT CD was closed"};
  std::vector<std::string> expected;
  for (int i = 0; i < 3; ++i) expected.insert(expected.end(), each.begin(), each.end());
  expected.push_back("OK cdrecord success");
  expectInOrder(reply, expected);
  // The client gets one final reply for the whole job, not one for each copy; a second would be
  // taken for the answer to its next command.
  EXPECT_EQ(1u, hintsStartingWith(reply, "OK").size());
  EXPECT_EQ(3u, hintsStartingWith(reply, "HINT CD detected").size());

  std::vector<long> removed = removedDiscs("0");
  ASSERT_EQ(3u, removed.size()) << vdrive({"list"});
  for (long serial : removed) {
    SCOPED_TRACE(serial);
    expectImageHolds(exportDisc("0", serial) + "/session1.iso", tree);
  }
  std::string sessions = history("sessions");
  // Each disc has a history line of its own, so three newlines mean three records.
  EXPECT_EQ(3, std::count(sessions.begin(), sessions.end(), '\n')) << sessions;
}

TEST_F(BurnTest, MediumWithTracksIsRefusedUnlessTheTocIsBlanked) {
  // Both ejects are off so that the disc inserted next stays in the drive through both attempts.
  start({{"ejectOnReservation", "off"}, {"ejectOnDone", "off"}});
  vdrive({"insert", "0", "cd-rw", "--image", makeIso(work_, "old", "old contents\n")});
  auto client = connect();
  Tree tree = {{"new.txt", "new contents\n"}};
  upload(*client, "full", tree);
  ASSERT_EQ("OK ", client->final("setWarnIfNotEmpty"));
  std::vector<std::string> reply = client->command("burnSession", 60s);
  EXPECT_EQ("ERR medium is not empty", reply.back());
  EXPECT_FALSE(contains(reply, "HINT cdrecord started"));
  // Here the job had a disc, so the refusal is recorded, with the spaces of the message turned
  // into underscores. A cancelled or timed out reservation leaves no record.
  std::string sessions = history("sessions");
  EXPECT_NE(sessions.find(" S medium_is_not_empty\n"), std::string::npos) << sessions;

  // upload() opens a new session for the second attempt, and the warning is asked for again to
  // show that blanking takes precedence over it.
  upload(*client, "full", tree);
  ASSERT_EQ("OK ", client->final("setWarnIfNotEmpty"));
  ASSERT_EQ("OK ", client->final("setBlankTOC"));
  reply = client->command("burnSession", 60s);
  expectInOrder(reply, {"HINT CD detected", "HINT blanking TOC", "HINT making image", "HINT cdrecord started",
                        "OK cdrecord success"});
  // Blanked first: the disc holds only the new session.
  std::string exported = exportDisc("0");
  // A second session would mean that the new data was appended to the old instead of replacing it.
  EXPECT_FALSE(std::filesystem::exists(exported + "/session2.iso"));
  expectImageHolds(exported + "/session1.iso", tree);
}

TEST_F(BurnTest, CancelledReservationFreesTheWriterWithoutHistory) {
  // One writer only, so a reservation that was not given back would show as a rank for the next
  // burn.
  start({{"CDwriters", "0,0,0"}});
  // With the drive empty and no feed yet, the job stays in its wait for a disc, where it can be
  // cancelled.
  vdrive({"remove", "0"});
  auto client = connect();
  upload(*client, "cancelled", {{"a.txt", "a\n"}});
  client->sendLine("burnSession");
  std::vector<std::string> lines = readUntil(*client, "HINT writer reserved");
  ASSERT_EQ("HINT writer reserved", lines.back());
  // Any input ends the wait; the line is then run as the next command.
  client->sendLine("noop");
  // Two replies follow the one line: first the burn's, ended by the input, then that of noop
  // itself. Both must be read or later commands would get the wrong answers.
  lines = client->readReply(30s);
  EXPECT_EQ("ERR reservation cancelled", lines.back());
  EXPECT_EQ("OK ", client->readReply().back());
  EXPECT_EQ("", history("sessions"));

  // The only writer is free again: the next burn gets it at once.
  vdrive({"autofeed", "cd-r", "--delay", "0"});
  upload(*client, "again", {{"a.txt", "a\n"}});
  std::vector<std::string> reply = client->command("burnSession", 60s);
  EXPECT_TRUE(hintsStartingWith(reply, "HINT rank").empty());
  EXPECT_EQ("OK cdrecord success", reply.back());
}

TEST_F(BurnTest, ClientsQueuedForOneWriterAreToldTheirRank) {
  // The three clients hold a session each at the same time, which the limit has to allow.
  start({{"CDwriters", "0,0,0"}, {"maxOpenSessions", "5"}});
  vdrive({"remove", "0"});
  auto first = connect(), second = connect(), third = connect();
  upload(*first, "first", {{"1.txt", "1\n"}});
  upload(*second, "second", {{"2.txt", "2\n"}});
  upload(*third, "third", {{"3.txt", "3\n"}});

  first->sendLine("burnSession");
  // Each client is seen in its place before the next one asks; otherwise the order of the queue
  // would depend on timing.
  ASSERT_EQ("HINT writer reserved", readUntil(*first, "HINT writer reserved").back());
  second->sendLine("burnSession");
  ASSERT_EQ("HINT rank 1", readUntil(*second, "HINT rank 1").back());
  third->sendLine("burnSession");
  ASSERT_EQ("HINT rank 2", readUntil(*third, "HINT rank 2").back());

  // The first gives up: everybody moves up one place.
  first->sendLine("noop");
  EXPECT_EQ("ERR reservation cancelled", first->readReply(30s).back());
  // The second client gets this without sending anything: the ranks are pushed to those waiting.
  EXPECT_EQ("HINT writer reserved", readUntil(*second, "HINT writer reserved").back());
  EXPECT_EQ("HINT rank 1", readUntil(*third, "HINT rank 1").back());

  vdrive({"autofeed", "cd-r", "--delay", "0"});
  // The second client has been waiting at an empty drive and gets this disc; once it is ejected,
  // the third needs another, which the feed provides.
  vdrive({"insert", "0", "cd-r"});
  EXPECT_EQ("OK cdrecord success", second->readReply(60s).back());
  std::vector<std::string> reply = third->readReply(60s);
  expectInOrder(reply, {"HINT writer reserved", "HINT CD detected", "OK cdrecord success"});
}

TEST_F(BurnTest, FailureWithSenseTextIsRecordedAndMailed) {
  TempDir fake;
  writeFile(fake.file("mail"), "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" + fake.file("args") + "\"\ncat > \"" +
                                   fake.file("body") + "\"\n");
  chmod(fake.file("mail").c_str(), 0755);
  start({{"eMailOnError", "admin@example.invalid"}}, {fake.path()});
  vdrive({"autofeed", "cd-r", "--delay", "0"});
  // The text given to the fault is what the client, the history and the mail must all show below.
  vdrive({"fault", "0", "sense", "3", "0C", "0", "write error", "--at", "50"});
  auto client = connect();
  upload(*client, "failing", {{"a.txt", "a\n"}});
  std::vector<std::string> reply = client->command("burnSession", 60s);
  expectInOrder(reply, {"HINT cdrecord started", "ERR write error"});

  std::string sessions = history("sessions"), cdinfos = history("CDinfos");
  EXPECT_NE(sessions.find(" S write_error\n"), std::string::npos) << sessions;
  EXPECT_NE(cdinfos.find(" write_error\n"), std::string::npos) << cdinfos;
  // The files are read right after the final reply, so the mail has to be sent before the client
  // is answered. The "--" ends the options, so the address can't be taken for one.
  EXPECT_EQ("-s\nCD-Writer-Error\n--\nadmin@example.invalid\n", readWhole(fake.file("args")));
  // The mail keeps the spaces of the message, unlike the history, which has write_error.
  std::string body = readWhole(fake.file("body"));
  EXPECT_NE(body.find(" S write error\n"), std::string::npos) << body;
}

TEST_F(BurnTest, MultisessionWriteWithoutRoomIsRetriedAsClosingWrite) {
  start({{"ejectOnDone", "off"}});
  vdrive({"autofeed", "cd-r", "--delay", "0"});
  vdrive({"fault", "0", "no-room"});
  auto client = connect();
  // Passes the burning tool's own output on as CDRECORD lines, which are counted below to see both
  // attempts.
  ASSERT_EQ("OK ", client->final("setShowCdrecord"));
  upload(*client, "noroom", {{"a.txt", "a\n"}});
  std::vector<std::string> reply = client->command("burnSession multi", 60s);
  EXPECT_EQ("OK cdrecord success", reply.back());
  // Started as a multisession write, stopped at the prompt, written again
  // as a closing write.
  std::vector<std::string> starts = hintsStartingWith(reply, "CDRECORD Starting to write");
  // Fatal, because both elements are used next.
  ASSERT_EQ(2u, starts.size());
  EXPECT_NE(starts[0].find("multi session"), std::string::npos);
  EXPECT_NE(starts[1].find("single session"), std::string::npos);
  EXPECT_TRUE(contains(reply, "HINT CD was closed"));
  // One session with one track shows that the attempt stopped at the prompt left nothing on the
  // disc.
  EXPECT_NE(vdrive({"list"}).find("CD-R, 1 session, 1 track, closed"), std::string::npos);
}

TEST_F(BurnTest, SecondSessionImportsTheFirst) {
  // Drive 0 starts with a blank CD-R. With both ejects off it stays there, so the second burn
  // meets the disc of the first.
  start({{"ejectOnDone", "off"}, {"ejectOnReservation", "off"}});
  auto client = connect();
  Tree one = {{"one.txt", "first session\n"}};
  upload(*client, "one", one);
  // "multi" leaves the disc open; after a closing write no second session could be added.
  ASSERT_EQ("OK cdrecord success", client->command("burnSession multi", 60s).back());

  upload(*client, "two", {{"two.txt", "second session\n"}});
  std::vector<std::string> reply = client->command("burnSession multi", 60s);
  EXPECT_EQ("OK cdrecord success", reply.back());
  std::vector<std::string> msinfo = hintsStartingWith(reply, "HINT msinfo ");
  ASSERT_EQ(1u, msinfo.size());
  int start = -1, next = -1;
  // The first number is the start of the last session, 0 for the first on the disc; the second is
  // where the next one may begin, which must lie beyond the data already written.
  ASSERT_EQ(2, sscanf(msinfo[0].c_str(), "HINT msinfo %d %d", &start, &next));
  EXPECT_EQ(0, start);
  EXPECT_GT(next, 0);

  std::string list = vdrive({"list"});
  ASSERT_NE(list.find("2 sessions"), std::string::npos) << list;
  // The last session's directory holds both files.
  std::string image = vdrive({"image", "0"});
  // The tool prints the path with a newline, which would otherwise become part of the file name
  // given to isoinfo.
  image.erase(image.find_last_not_of("\n") + 1);
  size_t at = list.find("isoinfo -i IMAGE -T ");
  ASSERT_NE(at, std::string::npos) << list;
  // The searched text is 20 characters long, so the number starts at at + 20 and runs to the next
  // space. With at 100 and that space at 125, the length is 125 - 20 - 100 = 5 digits.
  std::string lastStart = list.substr(at + 20, list.find(' ', at + 20) - at - 20);
  std::string out;
  // -T reads the directory of the session starting at that sector. Without it isoinfo would show
  // the first session, where two.txt can't be.
  ASSERT_EQ(0, runCommand({"/usr/bin/isoinfo", "-i", image, "-T", lastStart, "-R", "-f"}, &out));
  EXPECT_NE(out.find("/one.txt"), std::string::npos) << out;
  EXPECT_NE(out.find("/two.txt"), std::string::npos) << out;
  // The imported file's data stay in the first session's sectors.
  ASSERT_EQ(0, runCommand({"/usr/bin/isoinfo", "-i", image, "-T", lastStart, "-x", "/ONE.TXT;1"}, &out));
  EXPECT_EQ("first session\n", out);
}

TEST_F(BurnTest, LongSessionNameBecomesAVolumeIdOf32Characters) {
  start({{"ejectOnDone", "off"}, {"ejectOnReservation", "off"}});
  auto client = connect();
  const std::string name = "a_session_name_longer_than_thirty_two_characters";
  upload(*client, name, {{"file.txt", "data\n"}});
  // The name has 48 characters, while the ISO 9660 field holds 32:
  // "a_session_name_longer_than_thirt" is what remains. The newline in the check below rules out a
  // longer ID.
  ASSERT_EQ("OK cdrecord success", client->command("burnSession", 60s).back());
  std::string image = vdrive({"image", "0"});
  image.erase(image.find_last_not_of("\n") + 1);
  std::string out;
  ASSERT_EQ(0, runCommand({"/usr/bin/isoinfo", "-d", "-i", image}, &out)) << out;
  EXPECT_NE(out.find("Volume id: " + name.substr(0, 32) + "\n"), std::string::npos) << out;
}

TEST_F(BurnTest, BlankFastErasesAndAnUnknownModeFails) {
  start({{"ejectOnReservation", "off"}, {"ejectOnDone", "off"}});
  vdrive({"insert", "0", "cd-rw", "--image", makeIso(work_, "old", "old contents\n")});
  auto client = connect();
  // Blanking needs no session, so nothing is uploaded before it.
  std::vector<std::string> reply = client->command("blank fast", 60s);
  expectInOrder(reply, {"HINT writer reserved", "HINT CD detected", "HINT cdrecord started",
                        "HINT percentDone 100", "OK cdrecord success"});
  EXPECT_NE(vdrive({"list"}).find("CD-RW, blank"), std::string::npos);

  reply = client->command("blank thoroughly", 60s);
  // The daemon doesn't check the mode itself: the tool is started, and its failure is what the
  // client hears of.
  expectInOrder(reply, {"HINT cdrecord started"});
  // The tool lists its modes and fails without a sense text.
  EXPECT_EQ("ERR unknown cdrecord error", reply.back());
  // Neither the successful blanking nor the failed one adds to the session history.
  EXPECT_EQ("", history("sessions"));
}

TEST_F(BurnTest, CopyWaitsForItsMasterInsertedLate) {
  start({{"copySupport", "on"}});
  std::string master = makeIso(work_, "master", "the master\n");
  // Drive 0 is the writer and drive 2 the reader. Both are emptied so that the test decides when
  // each disc arrives.
  vdrive({"remove", "0"});
  vdrive({"remove", "2"});
  auto client = connect();
  client->sendLine("burnCopy");
  std::vector<std::string> lines = readUntil(*client, "INFO The CD-ROM drive No. 1 waits 1 minutes for it.");
  ASSERT_EQ("INFO The CD-ROM drive No. 1 waits 1 minutes for it.", lines.back()) << joined(lines);
  EXPECT_TRUE(contains(lines, "INFO Please insert the master CD into the CD-ROM drive No. 1!"));
  // The job looks at the empty reader (and opens its tray again) before the
  // master comes: it must wait, not start the copy.
  std::this_thread::sleep_for(3s);
  // Any line here would mean that the job went on without a master.
  std::optional<std::string> early = client->readLine(1s);
  EXPECT_FALSE(early) << *early;
  vdrive({"insert", "2", "cd-rom", "--image", master});
  // The writer is reserved only once the master is there, so a copy waiting for its master doesn't
  // keep others from burning.
  lines = readUntil(*client, "HINT writer reserved");
  ASSERT_EQ("HINT writer reserved", lines.back()) << joined(lines);
  vdrive({"insert", "0", "cd-r"});
  std::vector<std::string> reply = client->readReply(60s);
  expectInOrder(reply, {"HINT CD detected", "HINT cdrecord started", "OK cdrecord success"});
  EXPECT_NE(history("sessions").find(" C OK\n"), std::string::npos);
  // The copy is ejected; the written disc is in the tray or taken out.
  std::vector<long> removed = removedDiscs("0");
  // Handles both outcomes, because no feed pushes the ejected disc out of the tray here.
  std::string exported = removed.empty() ? exportDisc("0") : exportDisc("0", removed.back());
  // A copy has to match its master byte for byte, so the images are compared directly and not by
  // their files.
  EXPECT_TRUE(readWhole(exported + "/session1.iso") == readWhole(master));
}

TEST_F(BurnTest, CopyWithoutItsMasterEndsNamingTheReaderOrWhenTheClientSpeaks) {
  struct Case {
    const char* name;
    const char* waitForCD;
    bool clientSpeaks;  // a line from the client while the job waits
    const char* final;
  } cases[] = {
      {"the reservation runs out", "0", false,
       "ERR reservation timeout: no master CD in the CD-ROM drive No. 1 (0,2,0)"},
      {"the client sends a line", "1", true, "ERR reservation cancelled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has a daemon of its own, so the history starts empty and the check for "" isn't
    // disturbed by the copy made at the end of the previous case.
    start({{"copySupport", "on"}, {"waitForCD", c.waitForCD}});
    vdrive({"remove", "2"});
    auto client = connect();
    std::vector<std::string> reply;
    if (c.clientSpeaks) {
      client->sendLine("burnCopy");
      reply = readUntil(*client, "INFO The CD-ROM drive No. 1 waits 1 minutes for it.");
      // Any input ends the wait; the line is then run as the next command.
      client->sendLine("noop");
      std::vector<std::string> rest = client->readReply(30s);
      // Joined with the lines read during the wait, so that the checks below see the whole reply
      // in both cases.
      reply.insert(reply.end(), rest.begin(), rest.end());
      EXPECT_EQ("OK ", client->readReply().back());
    } else {
      reply = client->command("burnCopy", 60s);
    }
    EXPECT_EQ(c.final, reply.back()) << joined(reply);
    // Nothing was asked of the writer, nothing written.
    EXPECT_FALSE(contains(reply, "HINT writer reserved")) << joined(reply);
    EXPECT_EQ("", history("sessions"));
    // The reader was given back: the next copy, its discs ready (the trays
    // the job opens close again with them in), takes it and needs no wait.
    vdrive({"insert", "2", "cd-rom", "--image", makeIso(work_, "master", "the master\n")});
    // The copy needs a blank disc as well as the master; autoclose then covers both drives, 0 and
    // 2.
    vdrive({"insert", "0", "cd-r"});
    vdrive({"autoclose", "on", "--delay", "0", "0", "2"});
    reply = client->command("burnCopy", 60s);
    EXPECT_EQ("OK cdrecord success", reply.back()) << joined(reply);
  }
}

TEST_F(BurnTest, ToolKilledDuringTheWriteLeavesTheWriterFree) {
  start({{"CDwriters", "0,0,0"}});
  vdrive({"autofeed", "cd-r", "--delay", "0"});
  // Ends the tool in the middle of the write, without a sense text, hence the general error below.
  vdrive({"fault", "0", "crash", "40"});
  auto client = connect();
  upload(*client, "crash", {{"a.txt", "a\n"}});
  std::vector<std::string> reply = client->command("burnSession", 60s);
  expectInOrder(reply, {"HINT cdrecord started", "ERR unknown cdrecord error"});

  Tree tree = sampleTree();
  upload(*client, "after", tree);
  reply = client->command("burnSession", 60s);
  // A rank would mean that the dead job still held the only writer.
  EXPECT_TRUE(hintsStartingWith(reply, "HINT rank").empty());
  EXPECT_EQ("OK cdrecord success", reply.back());
  std::vector<long> removed = removedDiscs("0");
  ASSERT_FALSE(removed.empty());
  expectImageHolds(exportDisc("0", removed.back()) + "/session1.iso", tree);
}

TEST_F(BurnTest, OfflineBurnGoesOnWithoutTheClient) {
  struct Case {
    const char* name;
    std::vector<std::string> commands;  // the last one starts the burn
    const char* reply;
  } cases[] = {
      {"setBurnOffline", {"setBurnOffline", "burnSession"}, "OK burning offline"},
      {"offline word", {"burnSession offline"}, "OK burning offline"},
      {"reserve offline", {"burnSession --reserveWriterOffline"}, "OK reserving and burning offline"},
  };
  // One daemon serves all cases, so its history grows by a line each time; burnt is the number of
  // lines expected so far.
  start();
  vdrive({"autofeed", "cd-r", "--delay", "0"});
  int burnt = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = connect();
    upload(*client, "offline", {{"a.txt", "a\n"}});
    for (size_t i = 0; i + 1 < c.commands.size(); ++i) ASSERT_EQ("OK ", client->final(c.commands[i]));
    std::vector<std::string> reply = client->command(c.commands.back(), 30s);
    EXPECT_EQ(c.reply, reply.back());
    // The final reply comes before the burn begins, so the client sees nothing of the writing.
    EXPECT_FALSE(contains(reply, "HINT cdrecord started"));
    // The client goes away; the disc is written all the same.
    client->close();
    ++burnt;
    std::string sessions;
    // With the client gone, the history is the only sign that the job is done. It is polled up to
    // 300 times 100 ms, about 30 seconds.
    for (int i = 0; i < 300; ++i) {
      sessions = history("sessions");
      if (std::count(sessions.begin(), sessions.end(), '\n') == burnt) break;
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(burnt, std::count(sessions.begin(), sessions.end(), '\n')) << sessions;
    // " S OK\n" is 6 characters long, so its last occurrence must start 6 before the end: the
    // newest record is the successful one.
    EXPECT_EQ(sessions.size() - 6, sessions.rfind(" S OK\n")) << sessions;
  }
}

TEST_F(BurnTest, ReservationTimesOutWithTheTrayClosed) {
  // No time is allowed for the disc, and with the drive empty and no feed the reservation runs out
  // at once.
  start({{"waitForCD", "0"}});
  vdrive({"remove", "0"});
  auto client = connect();
  upload(*client, "late", {{"a.txt", "a\n"}});
  std::vector<std::string> reply = client->command("burnSession", 60s);
  expectInOrder(reply, {"HINT writer reserved", "ERR reservation timeout"});
  std::string list = vdrive({"list"});
  // start() leaves ejectOnReservation on, so the job may open the tray; it must not stay open once
  // the job has given up.
  EXPECT_EQ(list.find("tray:      open"), std::string::npos) << list;
  EXPECT_EQ("", history("sessions"));
}

TEST_F(BurnTest, CopyWithoutCopySupportTouchesNoDrive) {
  start({{"copySupport", "off"}});
  auto client = connect();
  // The whole reply is compared, not just its last line, so no hint or request for a disc may come
  // before the refusal.
  EXPECT_EQ((std::vector<std::string>{"ERR not supported"}), client->command("burnCopy"));
  // A copy job would have opened the trays of the reader and the writer.
  std::string list = vdrive({"list"});
  EXPECT_EQ(list.find("tray:      open"), std::string::npos) << list;
}

}  // namespace
}  // namespace kelvane::testing
