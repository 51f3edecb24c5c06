// The machine-readable status of a running daemon: "/status.json" and
// "/metrics" during and after a burn on the simulated drives, user names
// hidden when they are not to be shown, the writer queue's estimates, and
// the mail that tells a user their job has ended.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <functional>
#include <thread>

#include "client/Accounts.h"
#include "testing/Daemon.h"
#include "testing/ExpositionParser.h"
#include "testing/JsonParser.h"
#include "testing/ProtocolClient.h"
#include "testing/TempDir.h"
#include "testing/WebClient.h"

namespace kelvane::testing {
namespace {

using namespace std::chrono_literals;

const std::string kBin = KELVANE_BINARY_DIR;

bool contains(const std::string& text, const std::string& needle) {
  return text.find(needle) != std::string::npos;
}

std::string hostHeader() { return "Host: 127.0.0.1\r\n"; }

// The ASSERT returns from this helper only. After a failed control command the calling test runs
// on with the failure recorded, so a later timeout may be just a consequence of it.
void vdrive(const Daemon& daemon, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {kBin + "/kelvane-vdrive", "--dir", daemon.vdriveDir()};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string out;
  ASSERT_EQ(runCommand(argv, &out), 0) << out;
}

std::string get(const Daemon& daemon, const std::string& uri) {
  WebAnswer answer = webGet(daemon.port(), uri, hostHeader());
  EXPECT_EQ(answer.status, 200) << uri << "\n" << answer.header;
  return answer.body;
}

/// Polls "/status.json" until wanted holds; the last document read (its
/// raw text in *raw). Every document read must parse.
JsonValue jsonUntil(const Daemon& daemon, const std::function<bool(const JsonValue&)>& wanted,
                    std::string* raw = nullptr, std::chrono::seconds timeout = 60s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::string text = get(daemon, "/status.json");
    JsonValue doc = parseJson(text);
    // Stored before the test of wanted, so the raw text belongs to the document returned, also
    // when the deadline has passed. A timeout is not reported as such: the caller gets a document
    // that does not satisfy wanted and has to check it again.
    if (raw) *raw = text;
    if (wanted(doc) || std::chrono::steady_clock::now() > deadline) return doc;
    std::this_thread::sleep_for(100ms);
  }
}

/// Opens a session with one file of size bytes.
void uploadOneFile(ProtocolClient& client, const std::string& session, size_t size) {
  ASSERT_EQ(client.final("newSession " + session), "OK ");
  std::string data(size, 'x');
  // The file's bytes follow the command line directly, with nothing to mark their end; the size in
  // the command has to match data exactly.
  client.sendRaw("putFile big.bin " + std::to_string(data.size()) + " 644 1700000000\n" + data);
  ASSERT_EQ(client.readReply().back(), "OK file stored");
}

bool writing(const JsonValue& doc) {
  // Looks at the first writer only. Leaving out 0 and 100 percent means that some of the write is
  // done and some is left, which the comparisons of progress and remaining time rely on.
  const JsonValue& w = doc["writers"][0];
  return w["state"].text == "writing" && w["percent"].number > 0 && w["percent"].number < 100;
}

TEST(MachineStatusTest, DocumentsFollowABurnAndHideUsersWhenAsked) {
  struct Case {
    const char* name;
    bool showUsers;
  };
  for (const Case c : {Case{"users shown", true}, Case{"users hidden", false}}) {
    SCOPED_TRACE(c.name);
    Daemon::Options options;
    options.config["showUsers"] = c.showUsers ? "on" : "off";
    Daemon daemon(options);
    // Real time keeps the burn going long enough to be polled several times. Both drive settings
    // have to be in place before burnSession is sent.
    vdrive(daemon, {"speed", "realtime"});
    vdrive(daemon, {"autofeed", "cd-r", "--delay", "0"});
    ProtocolClient client(daemon.port());
    ASSERT_EQ(client.final("user noID zelda"), "OK ");
    uploadOneFile(client, "watched", 3 * 1024 * 1024);
    // Sent without waiting for the answer, since the checks have to run during the burn. The reply
    // stays unread on the connection until readReply further down.
    client.sendLine("burnSession");

    // Writing, and the percent moves on while we look.
    std::string raw;
    JsonValue doc = jsonUntil(daemon, writing, &raw);
    ASSERT_TRUE(writing(doc)) << raw;
    // Copied as a number because doc is overwritten by the next poll.
    const double first = doc["writers"][0]["percent"].number;
    doc = jsonUntil(
        daemon,
        [&](const JsonValue& d) {
          // The rate may still be null in the first documents of a write, so the poll waits for it
          // as well as for a higher percent.
          return writing(d) && d["writers"][0]["percent"].number > first &&
                 !d["writers"][0]["ratePercentPerSecond"].isNull();
        },
        &raw);
    // A reference into doc: it must not be used any more once doc is assigned again after the
    // burn.
    const JsonValue& writer = doc["writers"][0];
    EXPECT_GT(writer["percent"].number, first) << raw;
    EXPECT_GT(writer["ratePercentPerSecond"].number, 0) << raw;
    EXPECT_EQ(writer["stateCode"].number, 4);
    EXPECT_FALSE(writer["connection"].isNull()) << raw;
    EXPECT_EQ(doc["writers"][1]["state"].text, "free");
    // Just the protocol client counts as a connection; the web request that fetches this document
    // does not add to the number.
    EXPECT_EQ(doc["connections"]["open"].number, 1);
    EXPECT_EQ(doc["sessions"]["open"].number, 1);
    // The upload is 3 * 1024 * 1024 bytes, which is 3072 KB. The store may hold more than the
    // file's data, so this is a lower bound.
    EXPECT_GE(doc["store"]["usedKBytes"].number, 3072);
    EXPECT_EQ(doc["showUsers"].flag, c.showUsers);
    if (c.showUsers) {
      EXPECT_EQ(writer["owner"].text, "zelda@127.0.0.1");
    } else {
      EXPECT_TRUE(writer["owner"].isNull());
      // Searching the whole raw text also catches the name or address in a field that this test
      // does not look at by itself.
      EXPECT_FALSE(contains(raw, "zelda")) << raw;
      EXPECT_FALSE(contains(raw, "127.0.0.1")) << raw;
    }

    const std::string scrape = get(daemon, "/metrics");
    const auto metrics = parseExposition(scrape);
    // The metric carries the same state code as the JSON document, 4 while writing. The label
    // counts writers from 1, so writer "1" is writers[0].
    EXPECT_EQ(metricValue(metrics, "kelvane_writer_state", {{"writer", "1"}}), 4) << scrape;
    EXPECT_GT(metricValue(metrics, "kelvane_writer_percent", {{"writer", "1"}}), 0);
    EXPECT_EQ(metricValue(metrics, "kelvane_connections_open"), 1);
    EXPECT_EQ(contains(scrape, "owner=\"zelda@127.0.0.1\""), c.showUsers) << scrape;
    if (!c.showUsers) {
      EXPECT_FALSE(contains(scrape, "zelda")) << scrape;
    }

    // HEAD gives the header alone, with the document's type.
    WebAnswer head = webExchange(daemon.port(), "HEAD /status.json HTTP/1.0\r\n\r\n");
    EXPECT_EQ(head.status, 200);
    // The added line break lets the search match even if this is the last header line and comes
    // without its own ending.
    EXPECT_TRUE(contains(head.header + "\r\n", "Content-Type: application/json\r\n")) << head.header;
    EXPECT_EQ(head.body, "");
    head = webExchange(daemon.port(), "HEAD /metrics HTTP/1.0\r\n\r\n");
    EXPECT_TRUE(contains(head.header, "Content-Type: text/plain; version=0.0.4")) << head.header;

    // Collects the answer to the burnSession sent above. The status is then polled rather than
    // read once, as the session's row and the writer's return to "free" need not show up at the
    // same moment.
    ASSERT_EQ(client.readReply(120s).back(), "OK cdrecord success");
    doc = jsonUntil(
        daemon,
        [](const JsonValue& d) {
          return d["recentSessions"].size() > 0 && d["writers"][0]["state"].text == "free";
        },
        &raw);
    EXPECT_EQ(doc["writers"][0]["state"].text, "free") << raw;
    ASSERT_EQ(doc["recentSessions"].size(), 1u) << raw;
    const JsonValue& row = doc["recentSessions"][0];
    EXPECT_EQ(row["result"].text, "OK");
    EXPECT_EQ(row["kind"].text, "S");
    EXPECT_GE(row["kBytes"].number, 3072) << "the file and the image's own blocks";
    EXPECT_EQ(doc["statistics"]["sessionsSinceStart"].number, 1);
    // The total is in whole megabytes and comes to exactly 3 for the 3072 KB file, while the row's
    // kBytes may be larger because of the image's own blocks.
    EXPECT_EQ(doc["statistics"]["mbytesSinceStart"].number, 3);
    if (c.showUsers)
      EXPECT_EQ(row["user"].text, "zelda@127.0.0.1");
    else
      EXPECT_TRUE(row["user"].isNull()) << raw;
    EXPECT_EQ(metricValue(parseExposition(get(daemon, "/metrics")), "kelvane_sessions_written_total"), 1);
    if (!c.showUsers) {
      EXPECT_FALSE(contains(raw, "zelda")) << raw;
      EXPECT_FALSE(contains(get(daemon, "/status.html"), "zelda"));
    }
  }
}

TEST(MachineStatusTest, WaitingClientsGetRankAndEstimate) {
  Daemon::Options options;
  // Three clients hold a session at the same time, and the limit of 5 open sessions leaves room
  // for all of them.
  options.config = {{"CDwriters", "0,0,0"}, {"maxOpenSessions", "5"}, {"waitForCD", "2"}};
  Daemon daemon(options);
  vdrive(daemon, {"speed", "realtime"});
  // With no disc in the drive, the first client's job stays at "reserved" while the other two line
  // up behind it.
  vdrive(daemon, {"remove", "0"});
  ProtocolClient first(daemon.port()), second(daemon.port()), third(daemon.port());
  // The first job is large so that its write lasts long enough to be measured; the other two only
  // have to wait in the queue.
  uploadOneFile(first, "first", 3 * 1024 * 1024);
  uploadOneFile(second, "second", 1024);
  uploadOneFile(third, "third", 1024);

  // Skips other lines until the wanted one comes, for at most 60 reads of one second each. A final
  // reply also ends the loop and is returned, so a refused burn shows its error text in the failed
  // assertion instead of a timeout.
  auto readUntil = [](ProtocolClient& client, const std::string& wanted) {
    for (int i = 0; i < 60; ++i) {
      std::optional<std::string> line = client.readLine(1s);
      if (line && (*line == wanted || ProtocolClient::isFinal(*line))) return *line;
    }
    return std::string("<nothing>");
  };
  first.sendLine("burnSession");
  // Waiting for this hint before the next client asks fixes the order of the queue. If the three
  // commands were sent at once, the ranks would depend on which one the daemon handled first.
  ASSERT_EQ(readUntil(first, "HINT writer reserved"), "HINT writer reserved");
  second.sendLine("burnSession");
  ASSERT_EQ(readUntil(second, "HINT rank 1"), "HINT rank 1");
  third.sendLine("burnSession");
  ASSERT_EQ(readUntil(third, "HINT rank 2"), "HINT rank 2");

  // The writer waits for a disc: a whole job is ahead of each waiting client.
  std::string raw;
  JsonValue doc = jsonUntil(
      daemon, [](const JsonValue& d) { return d["writerQueue"]["waiting"].number == 2; }, &raw);
  const JsonValue& queue = doc["writerQueue"];
  ASSERT_EQ(queue["entries"].size(), 2u) << raw;
  // These refer into doc, like queue, and are used until the page check below; doc must not be
  // reassigned before that.
  const JsonValue &rank1 = queue["entries"][0], &rank2 = queue["entries"][1];
  const double job = queue["jobSeconds"].number;
  EXPECT_EQ(doc["writers"][0]["state"].text, "reserved");
  EXPECT_EQ(rank1["rank"].number, 1);
  EXPECT_EQ(rank2["rank"].number, 2);
  EXPECT_NE(rank1["connection"].number, rank2["connection"].number);
  EXPECT_GT(job, 0);
  // Rank 1 waits until the writer is free and rank 2 for one whole job more. If the writer is free
  // in 50 seconds and a job takes 90, the two estimates are 50 and 140.
  EXPECT_EQ(rank1["estimatedWaitSeconds"].number, doc["writers"][0]["freeInSeconds"].number);
  EXPECT_EQ(rank2["estimatedWaitSeconds"].number - rank1["estimatedWaitSeconds"].number, job);
  // The start is a point in time on the same clock as the document's own time, so their difference
  // is the wait. One second of tolerance allows for rounding.
  EXPECT_NEAR(rank2["estimatedStart"].number - doc["time"].number, rank2["estimatedWaitSeconds"].number, 1);
  const auto metrics = parseExposition(get(daemon, "/metrics"));
  EXPECT_EQ(metricValue(metrics, "kelvane_writer_queue_waiting"), 2);
  EXPECT_GT(metricValue(metrics, "kelvane_writer_queue_wait_seconds", {{"rank", "2"}}), 0);

  // The status page lists both, by rank, with their connection numbers.
  std::string page = get(daemon, "/status.html");
  const std::string cell = "<td bgcolor=\"#ffffff\">";
  for (const JsonValue* entry : {&rank1, &rank2})
    EXPECT_TRUE(contains(page, "<tr>" + cell + entry->operator[]("rank").text + "</td>" + cell +
                                   entry->operator[]("connection").text + "</td>"))
        << page;
  // This placeholder stays in the page when no queue section is filled in; its absence shows that
  // the section took its place.
  EXPECT_FALSE(contains(page, "<!-- queue -->"));

  // Once the disc is in and the write goes on, the first estimate is what
  // is left of it at the writer's measured rate.
  vdrive(daemon, {"autofeed", "cd-r", "--delay", "0"});
  vdrive(daemon, {"insert", "0", "cd-r"});
  doc = jsonUntil(
      daemon,
      [](const JsonValue& d) {
        // Both clients must still be waiting. If the first job had already ended, entries[0] would
        // belong to the next client and could not be compared with this write.
        return writing(d) && !d["writers"][0]["ratePercentPerSecond"].isNull() &&
               d["writerQueue"]["waiting"].number == 2;
      },
      &raw);
  ASSERT_TRUE(writing(doc)) << raw;
  const JsonValue& w = doc["writers"][0];
  // At 40 percent and 2 percent per second, (100 - 40) / 2 gives 30 seconds. Percent and rate come
  // from the same document as the estimate, so no time passes between the values compared.
  const double expected = std::round((100 - w["percent"].number) / w["ratePercentPerSecond"].number);
  EXPECT_NEAR(doc["writerQueue"]["entries"][0]["estimatedWaitSeconds"].number, expected, 1) << raw;
  EXPECT_LT(doc["writerQueue"]["entries"][0]["estimatedWaitSeconds"].number,
            doc["writerQueue"]["jobSeconds"].number)
      << raw;

  // The measurements are done, so the remaining jobs need not run in real time. The replies are
  // read in the order of the queue, and back() takes the final line after any hints that are still
  // unread.
  vdrive(daemon, {"speed", "fast"});
  EXPECT_EQ(first.readReply(120s).back(), "OK cdrecord success");
  EXPECT_EQ(second.readReply(120s).back(), "OK cdrecord success");
  EXPECT_EQ(third.readReply(120s).back(), "OK cdrecord success");
  doc = jsonUntil(daemon, [](const JsonValue& d) { return d["writerQueue"]["waiting"].number == 0; });
  EXPECT_EQ(doc["writerQueue"]["entries"].size(), 0u);
  EXPECT_FALSE(doc["writerQueue"]["typicalRatePercentPerSecond"].isNull())
      << "the first write's rate is kept";
}

// A fake mail program first on the daemon's PATH: each run appends its
// arguments and its input to one record file.
class FakeMail {
 public:
  FakeMail() {
    // The script writes a separator line, one "arg" line for each argument and then the whole
    // standard input. This is the layout that the expected records in the tests are spelled in.
    writeFile(dir_.file("mail"),
              "#!/bin/sh\n"
              "{ echo '--- mail'; for a in \"$@\"; do printf 'arg %s\\n' \"$a\"; done; cat; }"
              " >> \"$FAKE_MAIL_RECORD\"\n");
    // The file must be executable, or the search along PATH would pass over it.
    chmod(dir_.file("mail").c_str(), 0755);
  }
  // The options hold paths into this object's directory, so the object has to outlive the daemon
  // started with them. The tests declare it before the daemon, which makes it the last of the two
  // to be destroyed.
  Daemon::Options options(std::map<std::string, std::string> config) const {
    Daemon::Options o;
    o.config = std::move(config);
    o.extraPath = {dir_.path()};
    o.env = {{"FAKE_MAIL_RECORD", dir_.file("record")}};
    return o;
  }
  std::string record() const {
    // The script creates the record on its first run. A missing file therefore means that no mail
    // was sent, and it is reported as an empty string.
    struct stat st;
    return stat(dir_.file("record").c_str(), &st) == 0 ? readFile(dir_.file("record")) : "";
  }

 private:
  TempDir dir_;
};

std::unique_ptr<ProtocolClient> loggedIn(const Daemon& daemon) {
  // Two accounts with the same password, one per line as name, hash and address. Carl's address
  // begins with a dash, which a mail program could take for an option; the setNotify test expects
  // it to be refused.
  writeFile(daemon.configDir() + "/accounts", "anna:" + Accounts::hashPassword("pw") +
                                                  ":anna@example.org\n"
                                                  "carl:" +
                                                  Accounts::hashPassword("pw") + ":-oQ/tmp/x@example.org\n");
  auto client = std::make_unique<ProtocolClient>(daemon.port());
  EXPECT_EQ(client->final("setProtocol 3"), "OK ");
  EXPECT_EQ(client->final("login anna pw"), "OK LOGIN completed");
  return client;
}

TEST(MachineStatusTest, EveryWriterGetsASessionAndASmallSpoolIsNamed) {
  struct Case {
    const char* name;
    int writers;
    std::map<std::string, std::string> config;
    int slots;
    const char* notice;  // nullptr: the page shows none
  } cases[] = {
      {"one writer, the default spool", 1, {}, 2, nullptr},
      {"four writers, the default spool", 4, {}, 5, "Raise maxMBytesInSpoolDir to 4000"},
      {"four writers, spool enough", 4, {{"maxMBytesInSpoolDir", "4000"}}, 5, nullptr},
      {"four writers, slots set", 4, {{"maxOpenSessions", "2"}}, 2, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Daemon::Options options;
    options.config = c.config;
    options.config["maxMBytesPerSession"] = "800";
    // Filled in only when the case has no value of its own; a plain assignment would undo the 4000
    // of the third case.
    if (!options.config.count("maxMBytesInSpoolDir")) options.config["maxMBytesInSpoolDir"] = "1600";
    const int writers = c.writers;
    options.prepare = [writers](const std::string& dir) {
      std::string out;
      EXPECT_EQ(runCommand({kBin + "/kelvane-vdrive", "--dir", dir + "/vdrive", "reset", "--writers",
                            std::to_string(writers)},
                           &out),
                0)
          << out;
    };
    Daemon daemon(options);
    const JsonValue doc = parseJson(get(daemon, "/status.json"));
    // Confirms that the daemon found the number of writers set up in prepare. Otherwise the slots
    // and the notice would be checked against the wrong setup.
    EXPECT_EQ(doc["writers"].items.size(), static_cast<size_t>(c.writers));
    EXPECT_EQ(doc["sessions"]["slots"].number, c.slots);
    const std::string page = get(daemon, "/status.html");
    if (c.notice) {
      EXPECT_TRUE(contains(page, c.notice)) << page;
      EXPECT_TRUE(contains(page, "Too little spool for the writers")) << page;
      EXPECT_TRUE(daemon.waitForOutput(c.notice)) << "the log names it too";
    } else {
      EXPECT_FALSE(contains(page, "Too little spool for the writers")) << page;
    }
  }
}

TEST(MachineStatusTest, JobEndIsMailedToTheSubmitterWhoAsked) {
  struct Case {
    const char* name;
    const char* notifyOnJobEnd;
    const char* command;  // before the burn; empty for none
    bool fails;
    std::string expected;  // the mail record; empty for none
  };
  const Case cases[] = {
      {"opted in", "off", "setNotify on", false,
       "--- mail\narg -s\narg Kelvane: job done\narg --\narg anna@example.org\n"
       "Job: burnSession anna-mailed\nResult: OK cdrecord success\nUser: anna\n"},
      {"not asked", "off", "", false, ""},
      {"on for everyone", "on", "", false, "--- mail\narg -s\narg Kelvane: job done\n"},
      {"opted out", "on", "setNotify off", false, ""},
      {"failed job", "off", "setNotify on", true,
       "--- mail\narg -s\narg Kelvane: job failed\narg --\narg anna@example.org\n"
       "Job: burnSession anna-mailed\nResult: ERR write error\n"},
  };
  // A new mail program and daemon for each case, so neither a record nor a setting carries over.
  // The cases cross the server-wide default with the user's own setNotify, which wins in both
  // directions.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMail mail;
    Daemon daemon(mail.options({{"notifyOnJobEnd", c.notifyOnJobEnd}}));
    vdrive(daemon, {"speed", "fast"});
    vdrive(daemon, {"autofeed", "cd-r", "--delay", "0"});
    // The fault has to be set before the burn starts; it makes the first drive fail partway
    // through instead of at once.
    if (c.fails) vdrive(daemon, {"fault", "0", "sense", "3", "0C", "0", "write error", "--at", "50"});
    auto client = loggedIn(daemon);
    if (*c.command) {
      EXPECT_EQ(client->final(c.command), "OK ");
    }
    uploadOneFile(*client, "mailed", 4096);
    EXPECT_EQ(client->command("burnSession", 60s).back(),
              c.fails ? "ERR write error" : "OK cdrecord success");
    // The mail goes out before the connection reads its next command.
    EXPECT_EQ(client->final("noop"), "OK ");
    // Read only after the answer to noop. That answer proves that the connection has gone past the
    // mail, so an empty record means that none was sent and not that it is still on its way.
    const std::string record = mail.record();
    if (c.expected.empty())
      EXPECT_EQ(record, "");
    else
      EXPECT_EQ(record.substr(0, c.expected.size()), c.expected) << record;
    // The search starts at position 1 to pass over the separator that opens the first mail; a
    // second one further on would mean a second mail. An empty record finds nothing and passes.
    EXPECT_EQ(record.find("--- mail", 1), std::string::npos) << "one mail at most: " << record;
  }
}

TEST(MachineStatusTest, SetNotifyIsAnsweredLikeTheOtherOptions) {
  FakeMail mail;
  Daemon daemon(mail.options({}));
  ProtocolClient anonymous(daemon.port());
  // Turning the mail on needs an account to take the address from. Turning it off is accepted
  // without a login.
  EXPECT_EQ(anonymous.final("setNotify on"), "ERR Not logged in.");
  EXPECT_EQ(anonymous.final("setNotify off"), "OK ");
  auto client = loggedIn(daemon);
  // The lines run in this order on one connection. Anna's account accepts "on"; the login as carl
  // then changes the account, so the same command is refused in the last line because of his
  // address.
  const std::pair<const char*, const char*> cases[] = {
      {"setNotify", "ERR missing or invalid argument"},
      {"setNotify yes", "ERR missing or invalid argument"},
      {"setNotify on off", "ERR missing or invalid argument"},
      {"setNotify on", "OK "},
      {"setNotify off", "OK "},
      {"login carl pw", "OK LOGIN completed"},
      {"setNotify on", "ERR no usable e-mail address in the account"},
  };
  for (const auto& [line, reply] : cases) {
    SCOPED_TRACE(line);
    EXPECT_EQ(client->final(line), reply);
  }
}

}  // namespace
}  // namespace kelvane::testing
