#include "client/History.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <thread>

#include "engine/SessionsLine.h"
#include "testing/TempDir.h"

namespace kelvane {
namespace {

JobRecord dataJob() {
  JobRecord job;
  job.connectionStart = 1000;
  job.userName = "alice";
  job.sessionStart = 1000;
  job.burnStart = 1075;  // 75 seconds of preparation
  job.writeStart = 1100;
  job.blocksTotal = 359847;
  job.blocksCurrent = 359847;
  job.blocksRemaining = 259847;  // 100000 blocks written
  job.sectorSize = 2048;
  job.manufacturerIndex = 12;
  job.erasable = true;
  job.writeSpeed = 8;
  job.kind = "S";
  job.status = "OK";
  return job;
}

TEST(HistoryTest, DurationsAndByteCounts) {
  EXPECT_EQ(History::durationText(75), "00:01:15");
  EXPECT_EQ(History::durationText(86400 + 3661), "01:01:01");
  EXPECT_EQ(History::bytesWritten(dataJob()), 204800000);
  JobRecord none = dataJob();
  none.blocksCurrent = none.blocksRemaining;
  EXPECT_EQ(History::bytesWritten(none), 0);
}

TEST(HistoryTest, LineFormats) {
  JobRecord job = dataJob();
  std::string line = History::sessionsLine(job, 1160);
  // "<date time> alice<pad to 20> 00:01:15 00:01:00 204800000 S OK"
  EXPECT_EQ(line.substr(17), " alice                00:01:15 00:01:00 204800000 S OK\n");
  job.status = "medium is not empty";
  EXPECT_NE(History::sessionsLine(job, 1160).find(" S medium_is_not_empty\n"), std::string::npos);
  EXPECT_EQ(History::cdinfosLine(job),
            "12     -1   -1        unknown RW 359847 359847 259847  8 medium_is_not_empty\n");
  EXPECT_EQ(History::connectsLine(1000, "bob", 1075, 0).substr(17),
            " bob                  00:01:15          0\n");
  EXPECT_EQ(History::mailBody(job).substr(17), " alice S medium is not empty\n");
}

// A name or result holding line ends or blanks would write forged rows, or
// shift the words of its own, for the status page to read back.
TEST(HistoryTest, FieldsCannotEndALineOrShiftTheWords) {
  JobRecord job = dataJob();
  job.userName = "eve\n20990101 12:00:00 mallory 00:00:00 00:00:00 9999999999 S OK";
  job.status = "failed\r\nOK";
  const std::string line = History::sessionsLine(job, 1160);
  EXPECT_EQ(1, std::count(line.begin(), line.end(), '\n'));
  EXPECT_EQ(line.substr(17),
            " eve_20990101_12:00:00_mallory_00:00:00_00:00:00_9999999999_S_OK 00:01:15 00:01:00 "
            "204800000 S failed__OK\n");
  const std::string connects = History::connectsLine(1000, "a\tb\x7f c", 1075, 0);
  EXPECT_EQ(connects.substr(17), " a_b__c               00:01:15          0\n");
  const std::string cdinfos = History::cdinfosLine(job);
  EXPECT_EQ(1, std::count(cdinfos.begin(), cdinfos.end(), '\n'));
  // The mail keeps its blanks and loses only the line ends.
  EXPECT_EQ(History::mailBody(job).substr(17),
            " eve_20990101 12:00:00 mallory 00:00:00 00:00:00 9999999999 S OK S failed__OK\n");
}

// An administrator's line: one field per word, so that a session name with
// blanks or line ends neither shifts the words nor forges a line.
TEST(HistoryTest, AdminLinesKeepOneFieldPerWord) {
  EXPECT_EQ(History::adminLine("boss", {"hold", "job", "7"}, 1000).substr(17), " boss hold job 7\n");
  EXPECT_EQ(History::adminLine("boss", {"remove", "session", "alice", "my disc\n1"}, 1000).substr(17),
            " boss remove session alice my_disc_1\n");
  EXPECT_EQ(History::adminLine("b o\tss", {"remove", "session", "", "x"}, 1000).substr(17),
            " b_o_ss remove session - x\n");
  testing::TempDir dir;
  History history;
  history.setLogDir(dir.path());
  history.recordAdminAction("boss", {"cancel", "job", "3"}, 1000);
  history.recordAdminAction("boss", {"release", "job", "4"}, 1001);
  const std::string file = testing::readFile(dir.path() + "/admin");
  EXPECT_EQ(History::adminLine("boss", {"cancel", "job", "3"}, 1000) +
                History::adminLine("boss", {"release", "job", "4"}, 1001),
            file);
}

// What the status pages read back is what sessionsLine writes.
TEST(HistoryTest, SessionsLinesReadBack) {
  JobRecord job = dataJob();
  job.status = "medium is not empty";
  std::optional<SessionsLine::Entry> written = SessionsLine::parse(History::sessionsLine(job, 1160));
  ASSERT_TRUE(written);
  EXPECT_EQ(written->user, "alice");
  EXPECT_EQ(written->bytes, History::bytesWritten(job));
  EXPECT_EQ(written->kind, "S");
  EXPECT_EQ(written->result, "medium_is_not_empty\n") << "the line end stays with the result";

  struct Case {
    const char* name;
    std::string line;
    bool parsed;
    std::string user, kind, result;
    long long bytes;
  };
  const Case cases[] = {
      {"tabs", "20030509\t14:03:07\tbob\t00:00:01\t00:00:02\t2048\tC\tOK", true, "bob", "C", "OK", 2048},
      {"result with blanks", "d t u a b 10 S one two", true, "u", "S", "one two", 10},
      {"no kind", "d t u a b 10", true, "u", "", "", 10},
      {"long user", "d t " + std::string(100, 'x') + " a b 10 S OK", true, std::string(79, 'x'), "S", "OK",
       10},
      {"no byte count", "d t u a b lots S OK", false, "", "", "", 0},
      {"five words", "d t u a b\n", false, "", "", "", 0},
      {"empty", "", false, "", "", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<SessionsLine::Entry> e = SessionsLine::parse(c.line);
    ASSERT_EQ(e.has_value(), c.parsed);
    if (!e) continue;
    EXPECT_EQ(e->user, c.user);
    EXPECT_EQ(e->kind, c.kind);
    EXPECT_EQ(e->result, c.result);
    EXPECT_EQ(e->bytes, c.bytes);
  }

  std::vector<std::string> lines;
  SessionsLine::forEach("a\n" + std::string(5000, 'b') + "\nc",
                        [&](const std::string& l) { lines.push_back(l); });
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "a\n");
  EXPECT_EQ(lines[1].size(), 4095u) << "an overlong line is cut";
  EXPECT_EQ(lines[2], "c");
}

TEST(HistoryTest, FailureWritesBothFilesMailsAndTellsTheListeners) {
  testing::TempDir dir;
  // A fake mail program first on PATH records its arguments and its input.
  std::string bin = dir.file("bin");
  mkdir(bin.c_str(), 0700);
  testing::writeFile(bin + "/mail", "#!/bin/sh\nprintf '%s|' \"$@\" > " + dir.file("mail.args") + "\ncat > " +
                                        dir.file("mail.body") + "\n");
  chmod((bin + "/mail").c_str(), 0755);
  std::string oldPath = getenv("PATH") ? getenv("PATH") : "";
  setenv("PATH", (bin + ":" + oldPath).c_str(), 1);

  History history;
  history.setLogDir(dir.path());
  history.setErrorMailAddress("admin@example.org");
  std::vector<RecentJob> rows;
  std::vector<std::string> kinds;
  history.addJobListener([&](const JobRecord& job, const RecentJob& row) {
    rows.push_back(row);
    kinds.push_back(job.kind);
  });

  JobRecord job = dataJob();
  job.status = "medium is not empty";
  job.clientUserName = "al";
  job.peerName = "127.0.0.1";
  history.recordJob(job, 1160);
  job.status = "OK";
  history.recordJob(job, 1170);  // success: no second mail

  setenv("PATH", oldPath.c_str(), 1);
  history.setErrorMailAddress("");

  EXPECT_EQ(testing::readFile(dir.file("mail.args")), "-s|CD-Writer-Error|--|admin@example.org|");
  EXPECT_NE(testing::readFile(dir.file("mail.body")).find("alice S medium is not empty\n"),
            std::string::npos);
  std::string sessions = testing::readFile(dir.file("sessions"));
  EXPECT_NE(sessions.find("medium_is_not_empty\n"), std::string::npos);
  EXPECT_NE(sessions.find(" S OK\n"), std::string::npos);
  EXPECT_NE(testing::readFile(dir.file("CDinfos")).find(" 8 OK\n"), std::string::npos);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].user, "al@127.0.0.1");
  EXPECT_EQ(rows[0].kBytes, 200000);
  EXPECT_EQ(rows[0].status, "medium is not empty");
  EXPECT_EQ(rows[1].status, "OK");
  EXPECT_EQ(kinds, (std::vector<std::string>{"S", "S"}));
}

// The error mail goes out while other connections go on recording their
// jobs: a slow mail program must not hold up the next job's lines.
TEST(HistoryTest, SlowErrorMailDoesNotHoldUpOtherJobs) {
  testing::TempDir dir;
  std::string bin = dir.file("bin");
  mkdir(bin.c_str(), 0700);
  // Says it has started, then waits (at most 20 s) until it is let go.
  testing::writeFile(bin + "/mail", "#!/bin/sh\ncat > /dev/null\ntouch " + dir.file("started") +
                                        "\ni=0\nwhile [ ! -e " + dir.file("release") +
                                        " ] && [ $i -lt 200 ]; do sleep 0.1; i=$((i+1)); done\n");
  chmod((bin + "/mail").c_str(), 0755);
  std::string oldPath = getenv("PATH") ? getenv("PATH") : "";
  setenv("PATH", (bin + ":" + oldPath).c_str(), 1);

  History history;
  history.setLogDir(dir.path());
  history.setErrorMailAddress("admin@example.org");
  JobRecord failed = dataJob();
  failed.status = "write failed";
  std::thread mailing([&] { history.recordJob(failed, 1160); });
  bool started = false;
  for (int i = 0; i < 200 && !started; ++i) {
    started = access(dir.file("started").c_str(), F_OK) == 0;
    if (!started) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(started) << "the mail program never ran";

  std::promise<void> recorded;
  std::future<void> done = recorded.get_future();
  std::thread other([&] {
    JobRecord ok = dataJob();
    ok.status = "OK";
    history.recordJob(ok, 1170);
    recorded.set_value();
  });
  EXPECT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready)
      << "the next job waited for the mail";
  testing::writeFile(dir.file("release"), "");
  other.join();
  mailing.join();
  setenv("PATH", oldPath.c_str(), 1);
  history.setErrorMailAddress("");

  std::string sessions = testing::readFile(dir.file("sessions"));
  EXPECT_NE(sessions.find(" S write_failed\n"), std::string::npos);
  EXPECT_NE(sessions.find(" S OK\n"), std::string::npos);
}

// A job keeps a record of its own while it runs: one that ends leaves none,
// one the daemon did not live to finish becomes a history entry at the next
// start (once), with whether writing had begun, in the sessions format.
TEST(HistoryTest, AJobLeftRunningIsRecordedAsInterruptedAtTheNextStart) {
  testing::TempDir dir;
  {
    History history;
    history.setLogDir(dir.path());
    { History::RunningJob finished(history, dataJob()); }
    JobRecord written = dataJob();
    written.userName = "bert";
    written.writeStart = 0;
    History::RunningJob writing(history, written);
    writing.writingBegun(1100);
    JobRecord waiting = dataJob();
    waiting.userName = "carl";
    waiting.kind = "C";
    waiting.writeStart = 0;
    History::RunningJob waits(history, waiting);
    // The daemon dies here: its records stay as they are on disk.
    std::filesystem::copy(dir.file("running"), dir.file("kept"));
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir.file("running")));  // the ended jobs took theirs
  std::filesystem::remove(dir.file("running"));
  std::filesystem::rename(dir.file("kept"), dir.file("running"));
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(dir.file("running"))) left.push_back(e.path());
  EXPECT_EQ(left.size(), 2u);

  History next;
  next.setLogDir(dir.path());
  next.recordInterruptedJobs();
  next.recordInterruptedJobs();  // a reload: no second entry
  EXPECT_TRUE(std::filesystem::is_empty(dir.file("running")));
  std::vector<SessionsLine::Entry> entries;
  SessionsLine::forEach(testing::readFile(dir.file("sessions")), [&](const std::string& line) {
    if (auto e = SessionsLine::parse(line)) entries.push_back(*e);
  });
  ASSERT_EQ(entries.size(), 2u);
  std::map<std::string, SessionsLine::Entry> byUser;
  for (const auto& e : entries) byUser[e.user] = e;
  EXPECT_EQ(byUser["bert"].kind, "S");
  EXPECT_EQ(byUser["bert"].result, "interrupted_by_a_restart\n");
  EXPECT_EQ(byUser["carl"].kind, "C");
  EXPECT_EQ(byUser["carl"].result, "interrupted_by_a_restart\n");
  // The account's recent jobs show it, the latest first.
  std::vector<SessionsLine::Entry> recent = next.recentJobsOf("bert", 10);
  ASSERT_EQ(recent.size(), 1u);
  EXPECT_EQ(recent[0].result, "interrupted_by_a_restart");
  // A record that is no record is dropped, not read as a job.
  EXPECT_EQ(History::parseRunningRecord("2 1 2 3 4 S a b c\n"), std::nullopt);
  EXPECT_EQ(History::parseRunningRecord("1 1 2 3"), std::nullopt);
  JobRecord blanks = dataJob();
  blanks.userName = "a b";
  std::optional<JobRecord> back = History::parseRunningRecord(History::runningRecord(blanks));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->userName, "a_b");
  EXPECT_EQ(back->burnStart, 1075);
}

// A job that ends while the daemon stops ended because its tools were; its
// record stays for the next start, unless its last write had succeeded.
TEST(HistoryTest, AJobEndingInTheShutdownKeepsItsRecord) {
  testing::TempDir dir;
  History history;
  history.setLogDir(dir.path());
  history.beginShutdown();
  {
    History::RunningJob cut(history, dataJob());
    cut.writingBegun(1100);
    History::RunningJob done(history, dataJob());
    done.writingBegun(1100);
    done.recorded(true);
  }
  int left = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.file("running"))) {
    (void)e;
    ++left;
  }
  EXPECT_EQ(left, 1);
}

// An account's recent jobs come from the end of a long history, whole lines
// only, the latest first, others' left out.
TEST(HistoryTest, RecentJobsOfAnAccountReadTheEndOfTheFile) {
  testing::TempDir dir;
  History history;
  history.setLogDir(dir.path());
  JobRecord job = dataJob();
  // Well over the part that is read.
  const int lines = static_cast<int>(History::kRecentBytes / 60) + 100;
  std::string text;
  for (int i = 0; i < lines; ++i) {
    job.userName = i % 2 ? "alice" : "bob";
    job.status = "job" + std::to_string(i);
    text += History::sessionsLine(job, 2000);
  }
  std::ofstream(dir.file("sessions")) << text;
  std::vector<SessionsLine::Entry> recent = history.recentJobsOf("alice", 3);
  ASSERT_EQ(recent.size(), 3u);
  const int lastOfAlice = (lines - 1) % 2 ? lines - 1 : lines - 2;
  EXPECT_EQ(recent[0].result, "job" + std::to_string(lastOfAlice));
  EXPECT_EQ(recent[2].result, "job" + std::to_string(lastOfAlice - 4));
  for (const auto& e : recent) EXPECT_EQ(e.user, "alice");
  EXPECT_TRUE(history.recentJobsOf("nobody", 3).empty());
}

}  // namespace
}  // namespace kelvane
