/*
 * Checks the HTML that the status page is built from, section by section, against exact strings.
 * Most section functions are static and turn a StatusFigures into table rows, so many tests fill
 * the figures by hand. The history and session tests go the longer way: readHistory and addSession
 * feed a Status, stateFigures takes its state out, and the same static functions render it. The
 * expected text keeps its i18n markers, because translation is a later step that only the about
 * page test adds.
 */
#include "web/Status.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/Format.h"
#include "base/Version.h"
#include "config/Config.h"
#include "testing/TempDir.h"
#include "testing/WebRootCheck.h"

namespace kelvane {
namespace {

using testing::TempDir;

// The cell colour is itself an i18n marker, so even a cell with plain content changes when the
// page is translated.
const std::string kC = "<td bgcolor=\"<i18n>colorTableCellBackground</i18n>\">";
std::string C(const std::string& content) { return kC + content + "</td>"; }

class StatusTest : public ::testing::Test {
 protected:
  // An empty file leaves the settings at their defaults. A test gets a fixture of its own, so
  // changes to config_ such as showUsers do not reach the next test.
  StatusTest() {
    testing::writeFile(dir_.file("config"), "");
    config_ = std::make_unique<Config>(dir_.file("config"));
  }

  // One "sessions" line as the history writer appends it.
  static std::string historyLine(const std::string& user, long long bytes, const std::string& result) {
    // The user is padded to 20 columns but not cut, so a longer name would shift the fields after
    // it. The size is in bytes here, while addSession takes kilobytes.
    return strprintf("20030509 14:03:07 %-20s 00:02:10 00:05:31 %lld S %s\n", user.c_str(), bytes,
                     result.c_str());
  }

  // Declared before config_ and so destroyed after it: the directory is still there while the
  // Config goes away.
  TempDir dir_;
  std::unique_ptr<Config> config_;
};

// A writer as the figures show it.
DriveFigures writer(const std::string& type, int state, int percent, long secondsLeft = 0,
                    const std::string& owner = "", const std::string& medium = "") {
  DriveFigures w;
  // Only a placeholder when the result goes through withWriters, which numbers the drives anew.
  w.number = 1;
  w.type = type;
  w.state = state;
  w.percent = percent;
  w.secondsLeft = secondsLeft;
  w.owner = owner;
  w.medium = medium;
  return w;
}

StatusFigures withWriters(std::vector<DriveFigures> writers) {
  StatusFigures f;
  // Numbers follow the position in the list and start at 1, so one case's writer can be reused in
  // another list without a clash.
  for (size_t i = 0; i < writers.size(); ++i) writers[i].number = static_cast<int>(i) + 1;
  f.writers = std::move(writers);
  return f;
}

TEST_F(StatusTest, WritersShowStateProgressAndReservationTime) {
  struct Case {
    const char* name;
    DriveFigures writer;
    std::string stateAndProgress;  // the last two cells
  };
  // The last cell depends on the state. A free drive shows a blank, a reserved one its remaining
  // time, as in 3723 s = 1 h 2 min 3 s, and the others a percentage. Without an owner the word
  // "by" goes too. An unknown state leaves its text empty but keeps the percentage, and an owner's
  // markup comes out escaped.
  const Case cases[] = {
      {"free", writer("HL-DT-ST DVDRAM", 0, 0), C("<i18n>free</i18n>") + C("&nbsp;")},
      {"reserved by a user", writer("HL-DT-ST DVDRAM", 1, 0, 90, "alice@10.0.0.7"),
       C("<i18n>reserved</i18n> <i18n>by</i18n> alice@10.0.0.7") + C("00:01:30")},
      {"reserved, users hidden", writer("HL-DT-ST DVDRAM", 1, 0, 3723),
       C("<i18n>reserved</i18n>") + C("01:02:03")},
      {"reservation over", writer("HL-DT-ST DVDRAM", 1, 0, 0, "alice@10.0.0.7"),
       C("<i18n>reserved</i18n> <i18n>by</i18n> alice@10.0.0.7") + C("00:00:00")},
      {"blanking", writer("X", 2, 12), C("<i18n>blanking CD-RW</i18n> (cdrecord)") + C("&nbsp;12%")},
      {"image", writer("X", 3, 40), C("<i18n>creating image</i18n> (mkisofs)") + C("&nbsp;40%")},
      {"writing", writer("X", 4, 42), C("<i18n>writing</i18n> (cdrecord)") + C("&nbsp;42%")},
      {"fixating", writer("X", 5, 100), C("<i18n>fixating</i18n> (cdrecord)") + C("&nbsp;100%")},
      {"verifying", writer("X", 6, 7), C("<i18n>verifying</i18n>") + C("&nbsp;7%")},
      {"unknown state", writer("X", 9, 3), C("") + C("&nbsp;3%")},
      {"hostile name", writer("X", 1, 0, 0, "<b>x</b>@h"),
       C("<i18n>reserved</i18n> <i18n>by</i18n> &lt;b&gt;x&lt;/b&gt;@h") + C("00:00:00")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Status::writersSection(withWriters({c.writer})),
              "<tr>" + C("1") + C(c.writer.type) + c.stateAndProgress + "</tr>");
  }
  // The medium of the job follows the type text.
  EXPECT_EQ(
      Status::writersSection(withWriters({writer("HL-DT-ST BD-RE BH16NS40 1.02", 4, 42, 0, "", "BD-R")})),
      "<tr>" + C("1") + C("HL-DT-ST BD-RE BH16NS40 1.02 (BD-R)") + C("<i18n>writing</i18n> (cdrecord)") +
          C("&nbsp;42%") + "</tr>");
  // Case 6 is the writing drive of type X, renumbered to 2. Writer rows follow one another without
  // a line end, unlike the reader rows.
  std::string two = Status::writersSection(withWriters({cases[0].writer, cases[6].writer}));
  EXPECT_NE(two.find("</tr><tr>" + C("2") + C("X")), std::string::npos) << two;
  EXPECT_EQ(Status::writersSection(StatusFigures{}), "");
}

TEST_F(StatusTest, ReadersShowTheirStates) {
  StatusFigures f;
  int number = 0;
  // The first element fixes the pair type for the whole list; the bare braces after it convert to
  // that type. State 4 means writing for a writer but has no text for a reader, so its cell is
  // expected empty.
  for (auto [type, state] : {std::pair{"TOSHIBA", 0}, {"ASUS", 1}, {"LG", 7}, {"NEC", 4}}) {
    DriveFigures r;
    r.number = ++number;
    r.type = type;
    r.state = state;
    f.readers.push_back(r);
  }
  EXPECT_EQ(Status::readersSection(StatusFigures{}), "");
  EXPECT_EQ(Status::readersSection(f),
            "<tr>" + C("1") + C("TOSHIBA") + C("<i18n>free</i18n>") + "</tr>\n" +  //
                "<tr>" + C("2") + C("ASUS") + C("<i18n>reserved</i18n>") + "</tr>\n" + "<tr>" + C("3") +
                C("LG") + C("<i18n>reading</i18n>") + "</tr>\n" + "<tr>" + C("4") + C("NEC") + C("") +
                "</tr>\n");
}

TEST_F(StatusTest, ConnectionsAndStoreRows) {
  StatusFigures f;
  f.openConnections = 3;
  f.maxOpenConnections = 10;
  // The last two values are kilobytes and are shown in whole megabytes, rounded down: 300 * 1024 +
  // 1023 = 308223 KB still reads 300 MB, one kilobyte short of 301.
  f.store = StoreView{5, 1, 2, 300 * 1024 + 1023, 1600 * 1024};
  f.slots = 2;
  f.maxMBytesPerSession = 800;
  EXPECT_EQ(Status::connectionsSection(f), "<tr>\n" + C("<i18n>Connections</i18n>") + C("3") + C("10") +
                                               "</tr><tr>\n" + C("<i18n>Projects</i18n>") + C("1") + C("2") +
                                               "</tr>\n");
  EXPECT_EQ(Status::storeSection(f), "<tr>" + C("5 <i18n>projects</i18n>") +
                                         C("800 <i18n>MB</i18n> <i18n>per project</i18n>") + "</tr><tr>" +
                                         C("300 <i18n>MB</i18n>") + C("1600 <i18n>MB</i18n>") + "</tr>\n");
  // Without a store: no open sessions, the configured slots, nothing stored.
  f.store.reset();
  // Differs from the 2 used above, so the Projects row can show 4 only if it takes the slots. The
  // 800 MB per project stay, as they do not come from the store.
  f.slots = 4;
  EXPECT_EQ(Status::connectionsSection(f), "<tr>\n" + C("<i18n>Connections</i18n>") + C("3") + C("10") +
                                               "</tr><tr>\n" + C("<i18n>Projects</i18n>") + C("0") + C("4") +
                                               "</tr>\n");
  EXPECT_EQ(Status::storeSection(f), "<tr>" + C("0 <i18n>projects</i18n>") +
                                         C("800 <i18n>MB</i18n> <i18n>per project</i18n>") + "</tr><tr>" +
                                         C("0 <i18n>MB</i18n>") + C("0 <i18n>MB</i18n>") + "</tr>\n");
}

TEST_F(StatusTest, HistoryCountsAsBeforeStartAndFillsTheLastTenRows) {
  std::string history;
  // 734003200 bytes are exactly 700 MB, so the 25 sessions make 17500 MB, or 17 whole GB (17 *
  // 1024 = 17408).
  for (int i = 1; i <= 25; ++i) history += historyLine("user" + std::to_string(i), 734003200, "OK");
  history += "20030509 14:03:07 broken 00:00:01 00:00:02 lots S OK\n";  // no number: skipped
  // Too few fields. Neither bad line may count or use up a row number: the total stays 25 and the
  // newest row is number 25.
  history += "short line\n";
  Status status(*config_);
  status.readHistory(history);

  // The first figure counts since the start, the second includes the history. Reading the history
  // must therefore leave the first at 0.
  EXPECT_EQ(Status::statisticsSection(status.stateFigures()),
            "<tr>" + C("<i18n>Sessions</i18n>") + C("0") + C("25") + "</tr>\n" + "<tr>" +
                C("<i18n>GB written</i18n>") + C("0") + C("17") + "</tr>\n");
  std::string rows = Status::recentSessionsSection(status.stateFigures());
  EXPECT_EQ(rows.find("<tr bgcolor=\"<i18n>colorTableHeaderBackground</i18n>\">\n<th><i18n>No"), 0u);
  size_t first = rows.find("<tr>" + C("25"));
  size_t last = rows.find("<tr>" + C("16"));
  EXPECT_NE(first, std::string::npos);
  EXPECT_NE(last, std::string::npos);
  EXPECT_LT(first, last) << "newest first";
  // Ten rows reach from 25 down to 16, so 15 is the first one that must have dropped out.
  EXPECT_EQ(rows.find("<tr>" + C("15")), std::string::npos);
  // The result cell ends in a line feed because the last field of a history line keeps its line
  // end.
  EXPECT_NE(rows.find(C("20030509") + C("14:03:07") +
                      "<td align=\"center\" bgcolor=\"<i18n>"
                      "colorTableCellBackground</i18n>\">user25</td><td align=\"right\" bgcolor="
                      "\"<i18n>colorTableCellBackground</i18n>\">700 MB</td>" +
                      C("OK\n")),
            std::string::npos)
      << rows;

  // Sessions after the start count on top of the history.
  status.addSession("20030510", "10:00:00", "bob@10.0.0.8", 1024 * 1024, "OK");
  // A failed session gets a row, number 27, but adds nothing to the statistics. Both sessions
  // carry 1024 * 1024 KB = 1 GB, so counting this one too would give 2 and 27 sessions, and 2 and
  // 19 GB.
  status.addSession("20030510", "10:05:00", "bob@10.0.0.8", 1024 * 1024, "medium_is_not_empty");
  EXPECT_EQ(Status::statisticsSection(status.stateFigures()),
            "<tr>" + C("<i18n>Sessions</i18n>") + C("1") + C("26") + "</tr>\n" + "<tr>" +
                C("<i18n>GB written</i18n>") + C("1") + C("18") + "</tr>\n");
  rows = Status::recentSessionsSection(status.stateFigures());
  EXPECT_NE(rows.find("<tr>" + C("27")), std::string::npos);
  EXPECT_NE(rows.find(C("medium_is_not_empty") + "</tr>"), std::string::npos) << "no line end of its own";
  // How long the writing took goes with the row when the job wrote.
  status.addSession("20030510", "11:00:00", "bob@10.0.0.8", 1024, "OK", "S", 3723);
  const std::vector<JobRow> recent = status.stateFigures().recent;
  // Stops the test before the two index accesses below could run past the end.
  ASSERT_GE(recent.size(), 2u);
  EXPECT_EQ(recent[0].writing, "01:02:03");
  EXPECT_EQ(recent[1].writing, "") << "a job that did not write";
}

TEST_F(StatusTest, RowsShowSizeUnitsAndHideUsers) {
  struct Case {
    int64_t kbytes;
    bool showUsers;
    std::string user;
    std::string userCell, sizeCell;
  };
  // Up to and including 1024 the size stays in KB; above that it is divided by 1024 and rounded
  // down, so 1025 gives 1 MB and 5000 gives 4 MB. With users hidden a marker takes the place of
  // the name.
  const Case cases[] = {
      {1024, true, "alice@10.0.0.7", "alice@10.0.0.7", "1024 KB"},
      {1025, true, "alice@10.0.0.7", "alice@10.0.0.7", "1 MB"},
      {0, true, "a&b<c>", "a&amp;b&lt;c&gt;", "0 KB"},
      {5000, false, "alice@10.0.0.7", "<i18n>anonymous</i18n>", "4 MB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user + " " + std::to_string(c.kbytes));
    config_->showUsers = c.showUsers;
    // A new Status per case, so its rows hold this one session and an earlier case cannot supply
    // the match.
    Status status(*config_);
    status.addSession("20260101", "12:00:00", c.user, c.kbytes, "OK");
    std::string rows = Status::recentSessionsSection(status.stateFigures());
    // The bracket in front and the closing tag behind pin the whole cell: "1 MB" would not be
    // found inside "11 MB".
    EXPECT_NE(rows.find(">" + c.userCell + "</td>"), std::string::npos) << rows;
    EXPECT_NE(rows.find(">" + c.sizeCell + "</td>"), std::string::npos) << rows;
  }
}

TEST_F(StatusTest, ParallelSessionsAreAllCountedAndTheRingKeepsTen) {
  Status status(*config_);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&status] {
      for (int i = 0; i < 50; ++i) status.addSession("20260101", "12:00:00", "u@h", 2048, "OK");
    });
  // The figures are taken only after the joins; before that, sessions could still be missing from
  // the 200.
  for (auto& t : threads) t.join();
  // Statistics and rows come from the same figures. With no history read, both session counts are
  // 4 * 50 = 200.
  const StatusFigures f = status.stateFigures();
  std::string stats = Status::statisticsSection(f);
  EXPECT_NE(stats.find(C("<i18n>Sessions</i18n>") + C("200") + C("200")), std::string::npos);
  std::string rows = Status::recentSessionsSection(f);
  size_t count = 0;
  // The step past a hit keeps find from returning it again. The heading row opens with a bgcolor
  // attribute and so does not match the bare tag; only session rows are counted.
  for (size_t at = 0; (at = rows.find("<tr>", at)) != std::string::npos; ++at) ++count;
  EXPECT_EQ(count, Status::kRecentRows);
  EXPECT_NE(rows.find("<tr>" + C("200")), std::string::npos);
  // 200 down to 191 are the last ten. A number given out twice or lost between threads would shift
  // this range.
  EXPECT_NE(rows.find("<tr>" + C("191")), std::string::npos);
}

TEST_F(StatusTest, QueueRowsByRankWithTheirEstimates) {
  StatusFigures f;
  EXPECT_EQ(Status::queueSection(f),
            "<tr><td colspan=\"4\" bgcolor=\"<i18n>colorTableCellBackground</i18n>\">"
            "<i18n>nobody is waiting</i18n></td></tr>\n");
  f.now = 1766275200;
  // Rank, number, estimated seconds and the expected time of day. The seconds show without a
  // fraction, 46.4 as 0:46, and hours appear only when there are some: 3725 s = 1:02:05.
  f.queue = {{1, 5, 46.4, f.now + 46}, {2, 6, 3725, f.now + 3725}};
  // The page gives local time, so the expected text is worked out the same way and the test holds
  // in whatever time zone it runs.
  auto clock = [](time_t t) {
    struct tm tm {};
    localtime_r(&t, &tm);
    return strprintf("%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
  };
  EXPECT_EQ(Status::queueSection(f),
            "<tr>" + C("1") + C("5") + C(clock(f.now + 46)) + C("0:46") + "</tr>\n" +  //
                "<tr>" + C("2") + C("6") + C(clock(f.now + 3725)) + C("1:02:05") + "</tr>\n");
}

// Who waits for a place among the sessions is waiting too: listed after the
// writers' queue, so that the page never says nobody waits while one does.
TEST_F(StatusTest, SessionWaitsAreQueueRowsToo) {
  StatusFigures f;
  // The -1 stands for an unknown wait: the time cell shows a dash and the last cell a text instead
  // of a duration.
  f.sessionQueue = {{1, 9, -1, 0}, {2, 11, -1, 0}};
  const std::string rows = Status::queueSection(f);
  EXPECT_EQ(rows.find("nobody is waiting"), std::string::npos) << rows;
  EXPECT_EQ(rows, "<tr>" + C("1") + C("9") + C("-") + C("<i18n>waiting for a session place</i18n>") +
                      "</tr>\n" + "<tr>" + C("2") + C("11") + C("-") +
                      C("<i18n>waiting for a session place</i18n>") + "</tr>\n");
}

TEST_F(StatusTest, ErrorFragmentPutsTheBracketedCommandInABox) {
  struct Case {
    std::string message, advice, expected;
  };
  // Ends inside an open h3, which the cases close right after their message.
  const std::string head = "<h2>Server Configuration Error</h2>\n<h3>";
  const std::string tail = "\n<h3>Reload this page to try again!</h3>\n";
  // The bracketed part of the advice moves into the box without its brackets, and the text around
  // it stays in place. The last row shows that markup in the message is escaped and that empty
  // advice leaves nothing between heading and tail.
  const Case cases[] = {
      {"unknown group: cdwriter", "Create it: [groupadd cdwriter] as root.",
       head + "unknown group: cdwriter</h3>\nCreate it: " +
           "\n<table bgcolor=#E0E0E0 cellpadding=10 width=100%><tr><td>\ngroupadd cdwriter"
           "\n</td></tr></table>\n as root." +
           tail},
      {"plain", "no command here", head + "plain</h3>\nno command here" + tail},
      {"a <b> c", "", head + "a &lt;b&gt; c</h3>\n" + tail},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(Status::errorFragment(c.message, c.advice), c.expected);
  }
}

TEST_F(StatusTest, ConfigurationErrorNeedsAStoreOnceTheConfigurationIsFine) {
  // With no configuration error on record, the missing store is the problem left to report.
  config_->clearFirstError();
  Status status(*config_);
  EXPECT_EQ(status.configurationError(),
            "<h1>Problem: store == NULL</h1>\n<h2>Make sure you have glibc2/libc6 installed!</h2>\n");
  StatusSources sources;
  // A default StoreView is enough: what counts is that a store is there, not its figures.
  sources.store = [] { return std::optional<StoreView>(StoreView{}); };
  status.setSources(sources);
  EXPECT_EQ(status.configurationError(), "");
}

TEST_F(StatusTest, AboutPageListsTheToolsInOrder) {
  // An empty version takes the tool off the page, so its name must not turn up anywhere in it.
  config_->mpg123Version = "";
  config_->ogg123Version = "1.4.2";
  config_->soxVersion = "v14.4.2";
  config_->mkisofsVersion = "mkisofs 1.1.11 (Linux)";
  struct Case {
    std::string cdrecordVersion;
    std::string cdrecordLink;
  };
  // The link depends on the version text: the Dummy variant leads to the project's own home
  // instead of the cdrtools page.
  const Case cases[] = {
      {"Cdrecord-Clone 1.1.11", "https://sourceforge.net/projects/cdrtools/"},
      {"Cdrecord-Dummy 1.0", kProjectHome},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cdrecordVersion);
    config_->cdrecordVersion = c.cdrecordVersion;
    std::string page = Status::aboutPage(*config_);
    EXPECT_EQ(page.find("<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\"\n"
                        "        \"http://www.w3.org/TR/html4/loose.dtd\">\n<html>\n<head>\n"
                        "<title>Kelvane - <i18n>About</i18n></title>\n</head>\n\n<body>\n"),
              0u);
    EXPECT_NE(page.find(std::string("<h1 align=\"center\">Kelvane ") + kVersion + "</h1>"),
              std::string::npos);
    EXPECT_EQ(page.find("mpg123"), std::string::npos);
    size_t ogg = page.find(">ogg123</a> 1.4.2</td></tr>\n");
    size_t sox = page.find(">sox</a> v14.4.2</td></tr>\n");
    size_t mkisofs = page.find(">mkisofs 1.1.11 (Linux)</a></td></tr>\n");
    size_t cdrecord =
        page.find("<a href=\"" + c.cdrecordLink + "\">" + c.cdrecordVersion + "</a></td></tr>\n");
    // A text that is not found gives npos, the largest size_t, so an earlier tool that is missing
    // fails its own comparison. Only the last one, cdrecord, needs a separate check, since npos
    // would pass as the greater value.
    EXPECT_LT(ogg, sox);
    EXPECT_LT(sox, mkisofs);
    EXPECT_LT(mkisofs, cdrecord);
    EXPECT_NE(cdrecord, std::string::npos);
    EXPECT_TRUE(page.ends_with("</td></tr>\n</table>\n</body>\n</html>\n"));
    EXPECT_EQ(testing::nestingError(testing::translated(page, {})), "");
  }
}

}  // namespace
}  // namespace kelvane
