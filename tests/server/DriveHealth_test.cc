// Drive health end to end: the daemon counts each writer's writes, write
// errors and failed verifications, takes a writer out of service after
// failuresToOutOfService failures in a row (the simulated drive fails every
// write), sends the next jobs to the other writer, shows it all on the
// status page, in /status.json and /metrics, and keeps it across restarts
// until the counters file says otherwise.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/IsoFiles.h"
#include "testing/JsonParser.h"
#include "testing/SimulatedBurn.h"
#include "testing/WebClient.h"

namespace kelvane::testing {
namespace {

class DriveHealthTest : public SimulatedBurnTest {
 protected:
  std::string get(const std::string& uri) {
    WebAnswer answer = webGet(daemon_->port(), uri, "Host: 127.0.0.1\r\n");
    EXPECT_EQ(answer.status, 200) << uri;
    return answer.body;
  }

  JsonValue status() { return parseJson(get("/status.json")); }

  /// A single-copy data burn on fresh blanks in both writers; its reply.
  std::vector<std::string> burn(const std::string& name) {
    vdrive({"insert", "0", "cd-r"});
    vdrive({"insert", "1", "cd-r"});
    upload(name, sampleTree());
    return client_->command("burnSession", 120s);
  }

  std::string countersFile() { return daemon_->logDir() + "/writerCounters"; }

  void TearDown() override {
    // What a sanitizer build of the daemon found in this run.
    if (daemon_) {
      EXPECT_EQ(daemon_->output().find("Sanitizer"), std::string::npos) << daemon_->output();
    }
  }
};

TEST_F(DriveHealthTest, AWriterThatKeepsFailingGoesOutOfServiceAndTheOtherServes) {
  start({{"failuresToOutOfService", "2"}, {"extraDiscsPerJob", "0"}});
  vdrive({"fault", "0", "sense", "3", "0C", "0", "write error", "--at", "50", "--times", "always"});

  EXPECT_EQ("ERR write error", burn("first").back());
  EXPECT_EQ("ERR write error (the CD-writer No. 1 is out of service)", burn("second").back());
  JsonValue doc = status();
  const JsonValue& out = doc["writers"][0];
  EXPECT_EQ("outOfService", out["state"].text);
  EXPECT_TRUE(out["outOfService"].flag);
  EXPECT_EQ(2, out["sinceStart"]["writes"].number);
  EXPECT_EQ(2, out["sinceStart"]["writeErrors"].number);
  EXPECT_EQ(2, out["total"]["writeErrors"].number);
  EXPECT_EQ(2, out["failuresInRow"].number);
  EXPECT_EQ("free", doc["writers"][1]["state"].text);

  // The next job goes to the second writer, and its disc holds the session.
  std::vector<std::string> reply = burn("third");
  EXPECT_EQ("OK cdrecord success", reply.back()) << all(reply);
  EXPECT_FALSE(startingWith(reply, "INFO Please put a blank CD-R(W) into CD-writer No. 2 ").empty())
      << all(reply);
  const std::string exported = work_.file("third");
  vdrive({"export", "1", exported});
  EXPECT_TRUE(isoFiles(exported + "/session1.iso", exported + "/files", true) == sampleTree());
  doc = status();
  EXPECT_EQ(1, doc["writers"][1]["sinceStart"]["writes"].number);
  EXPECT_EQ(0, doc["writers"][1]["sinceStart"]["writeErrors"].number);

  const std::string page = get("/status.html");
  EXPECT_NE(page.find("out of service"), std::string::npos) << page;
  EXPECT_NE(page.find("<th>Failures in a row</th>"), std::string::npos) << page;
  for (const auto& [language, text] : {std::pair{"de", "außer Betrieb"}, std::pair{"fr", "hors service"}}) {
    const std::string translated =
        webGet(daemon_->port(), "/status.html",
               "Host: 127.0.0.1\r\nAccept-Language: " + std::string(language) + "\r\n")
            .body;
    EXPECT_NE(translated.find(text), std::string::npos) << language;
  }
  const std::string metrics = get("/metrics");
  for (const char* sample :
       {"kelvane_writer_out_of_service{writer=\"1\"} 1\n", "kelvane_writer_out_of_service{writer=\"2\"} 0\n",
        "kelvane_writer_write_errors_total{writer=\"1\"} 2\n",
        "kelvane_writer_writes_total{writer=\"2\"} 1\n", "kelvane_writer_state{writer=\"1\",type="})
    EXPECT_NE(metrics.find(sample), std::string::npos) << sample << "\n" << metrics;
  const size_t state = metrics.find("kelvane_writer_state{writer=\"1\"");
  ASSERT_NE(state, std::string::npos) << metrics;
  const std::string stateLine = metrics.substr(state, metrics.find('\n', state) - state);
  EXPECT_TRUE(stateLine.ends_with("} 8")) << stateLine;

  // A restart keeps the writer out and the totals.
  client_.reset();
  daemon_->restart();
  doc = status();
  EXPECT_EQ("outOfService", doc["writers"][0]["state"].text);
  EXPECT_EQ(2, doc["writers"][0]["total"]["writes"].number);
  EXPECT_EQ(0, doc["writers"][0]["sinceStart"]["writes"].number);
  EXPECT_EQ(1, doc["writers"][1]["total"]["writes"].number);

  // The administrator returns it (here by the counters file) and mends the
  // drive: it takes jobs again.
  std::string counters = readFile(countersFile());
  const std::string outLine = "0,0,0 2 2 0 2 1\n";
  ASSERT_NE(counters.find(outLine), std::string::npos) << counters;
  counters.replace(counters.find(outLine), outLine.size(), "0,0,0 2 2 0 0 0\n");
  writeFile(countersFile(), counters);
  vdrive({"clear", "0"});
  daemon_->restart();
  client_ = std::make_unique<ProtocolClient>(daemon_->port());
  EXPECT_EQ("free", status()["writers"][0]["state"].text);
  reply = burn("fourth");
  EXPECT_EQ("OK cdrecord success", reply.back()) << all(reply);
  EXPECT_FALSE(startingWith(reply, "INFO Please put a blank CD-R(W) into CD-writer No. 1 ").empty())
      << all(reply);
  EXPECT_EQ(3, status()["writers"][0]["total"]["writes"].number);
}

TEST_F(DriveHealthTest, WithEveryWriterOutOfServiceAJobIsRefused) {
  start({{"CDwriters", "0,0,0"}, {"failuresToOutOfService", "1"}, {"extraDiscsPerJob", "0"}});
  vdrive({"fault", "0", "sense", "3", "0C", "0", "write error", "--at", "50"});
  EXPECT_EQ("ERR write error (the CD-writer No. 1 is out of service)", burn("first").back());
  std::vector<std::string> reply = burn("second");
  EXPECT_EQ("ERR no CD writer in service", reply.back()) << all(reply);
  EXPECT_TRUE(startingWith(reply, "HINT writer reserved").empty()) << all(reply);
  EXPECT_EQ(1, status()["writers"][0]["total"]["writes"].number) << "the refused job wrote nothing";
}

}  // namespace
}  // namespace kelvane::testing
