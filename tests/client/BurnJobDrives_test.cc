// A BurnJob run in the test's process for a stand-in connection (a BurnHost
// that records what the job tells it) on the simulated drives: no socket,
// no protocol handler, no daemon.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <thread>

#include "base/Exception.h"
#include "client/Accounts.h"
#include "client/BurnHost.h"
#include "client/BurnJob.h"
#include "client/Engine.h"
#include "client/History.h"
#include "config/Config.h"
#include "engine/DriveStatus.h"
#include "engine/ServiceQueue.h"
#include "testing/Daemon.h"
#include "testing/RecordingReporter.h"
#include "testing/TempDir.h"

namespace kelvane::testing {
namespace {

using namespace std::chrono_literals;
// Runs blanking jobs against a simulated writer and checks three traces of each: the lines sent to
// the host, the stages reported, and whether queue and writer are free again. The fixture lays out
// a configuration directory, points the environment at it and starts an engine. Each test then
// sets the drive's state with the kelvane-vdrive tool, sets the host's options and calls run(),
// which returns the job's error text for comparison. The job and the engine share one writer
// table, so a claim left behind by the job shows up there.
const std::string kBin = KELVANE_BINARY_DIR;

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // Copied before setenv, which may invalidate the pointer that getenv returned.
    if (const char* old = getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    // A variable that was unset before is removed again, not left behind as an empty one.
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive this object; the fixture passes string
  // literals.
  const char* name_;
  std::optional<std::string> old_;
};

// The connection as the job sees it; every text it is given is kept as the
// line a protocol client would get.
class RecordingHost : public BurnHost {
 public:
  Identity identity() const override {
    Identity identity;
    identity.connectionId = 7;
    identity.connectionStart = 1700000000;
    identity.sessionStart = 1700000000;
    identity.userName = "unknown";
    identity.clientUserName = "tester";
    identity.peerName = "127.0.0.1";
    identity.holderName = "tester@127.0.0.1";
    return identity;
  }
  BurnOptions& options() override { return options_; }
  Session* session() override { return nullptr; }
  ToolReporter& reporter() override { return reporter_; }
  void info(const std::string& text) override { lines_.push_back("INFO " + text); }
  void hint(const std::string& text) override { lines_.push_back("HINT " + text); }
  std::string shownName(const std::string& name) const override { return name; }
  void succeeded(const std::string& text) override { lines_.push_back("OK " + text); }
  void goOffline(const std::string& text) override { lines_.push_back("OK " + text + " (offline)"); }
  // With cancels_ set, the first question is answered at once, as if the client had sent
  // something. Otherwise the wait is cut to at most 10 ms: a timeout of 1000 ms returns false
  // after about 10 ms, so a polling job gets on quickly.
  bool inputWithin(std::chrono::milliseconds timeout) override {
    ++inputWaits_;
    if (cancels_) return true;
    std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(timeout, 10ms));
    return false;
  }

  BurnOptions options_;
  RecordingReporter reporter_;
  // All kinds of reply go into this one list, so their order can be checked as well.
  std::vector<std::string> lines_;
  bool cancels_ = false;
  int inputWaits_ = 0;
};

class BurnJobTest : public ::testing::Test {
 protected:
  BurnJobTest()
      : vdrive_("KELVANE_VDRIVE_DIR", dir_.file("vdrive")),
        path_("PATH", kBin + ":" + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin")) {
    // The directories come first because an ofstream does not create missing ones.
    for (const char* sub : {"config", "spool", "log", "home", "export", "default_files", "vdrive"})
      std::filesystem::create_directories(dir_.file(sub));
    auto settings = Daemon::defaultConfig(dir_.path(), Daemon::freePort());
    settings["logLevel"] = "0";
    settings["ejectOnDone"] = "off";
    settings["ejectOnReservation"] = "off";
    settings["DVDSupport"] = "on";
    settings["waitForCD"] = "1";
    {
      // The inner block closes the stream, so the settings are on disk before Config reads them.
      std::ofstream out(dir_.file("config/config"));
      for (const auto& [key, value] : settings) out << key << " = " << value << "\n";
    }
    writeFile(dir_.file("config/greeting"), "");
    // With waitForCD = 1 the first writer's text becomes "Writer 1 waits 1 minutes", which the
    // blanking test expects as its first line.
    writeFile(dir_.file("config/waitForCD"), "Writer $writerNo waits $reservedMinutes minutes\n");
    writeFile(dir_.file("config/accounts"), "");
    config_ = std::make_unique<Config>(dir_.file("config/config"));
    config_->reload();
    accounts_ = std::make_unique<Accounts>(config_->accountsFile());
    engine_ = std::make_unique<Engine>(*config_, history_, writers_);
    engine_->start();
    vdrive({"speed", "fast"});
  }

  // Checked here because a fatal assertion cannot be used in a constructor; failing in SetUp also
  // keeps the test body from running.
  void SetUp() override { ASSERT_FALSE(config_->firstError()) << config_->firstError()->message(); }

  std::string vdrive(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {kBin + "/kelvane-vdrive", "--dir", dir_.file("vdrive")};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    EXPECT_EQ(0, runCommand(argv, &out)) << out;
    return out;
  }

  BurnJob::Services services() { return {*config_, *accounts_, history_, *engine_, writers_, readers_}; }

  /// Runs a job to its end; the error text, or "" when it went well.
  std::string run(BurnJob::Kind kind, const std::string& line) {
    // The job is destroyed before this function returns, so later checks see the state after its
    // clean-up. Only Exception becomes a text; anything else thrown fails the test.
    BurnJob job(host_, services(), kind, line);
    try {
      job.run();
    } catch (const Exception& e) {
      return e.message();
    }
    return "";
  }

  /// The job gave its writer back and left the queue.
  void expectDrivesFree() {
    EXPECT_EQ(0, engine_->writerQueue().count());
    // Claims as connection 9, not the job's 7. Getting index 0 back shows that the job no longer
    // holds the writer. The claim is released again because one test runs several jobs on the same
    // fixture.
    const int claimed = writers_.claimFree(1, {9, "other@127.0.0.1", "CD-R"});
    EXPECT_EQ(0, claimed) << "the writer is free for the next job";
    if (claimed >= 0) writers_.release(claimed);
  }

  std::vector<JobStage> stages() const {
    std::vector<JobStage> out;
    for (const JobEvent& e : host_.reporter_.events)
      if (const JobStage* stage = std::get_if<JobStage>(&e)) out.push_back(*stage);
    return out;
  }

  // Members are destroyed in reverse order: the engine goes before the tables, history and
  // configuration it was given, then the environment is restored, and the directory goes last. The
  // two ScopedEnv members also need dir_ to be constructed before them.
  TempDir dir_;
  ScopedEnv vdrive_, path_;
  std::unique_ptr<Config> config_;
  History history_;
  std::unique_ptr<Accounts> accounts_;
  DriveStatusTable writers_;
  DriveStatusTable readers_;
  std::unique_ptr<Engine> engine_;
  RecordingHost host_;
};

// The medium option picks the writer's tool through the table of media.
TEST_F(BurnJobTest, BlankTakesTheToolOfTheMediumAndGivesTheWriterBack) {
  struct Case {
    std::vector<std::string> insert;  // the vdrive's disc
    int option;                       // the client's medium option
    const char* line;
    JobStage tool;
    const char* error;  // "" for success
  } cases[] = {
      {{"cd-rw"}, BurnOptions::kMediumCD, "blank fast", JobStage::kCdrecordStarted, ""},
      {{"dvd+rw", "--formatted"},
       BurnOptions::kMediumDVDplusRW,
       "blank fast",
       JobStage::kGrowisofsStarted,
       ""},
      // growisofs has no mode list to show: a missing mode is refused.
      {{"dvd+rw", "--formatted"},
       BurnOptions::kMediumDVDplusRW,
       "blank",
       JobStage::kCdrecordStarted,
       "blank: use all, fast or session for a DVD+RW"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.insert[0] + " " + c.line);
    // A fresh host drops the previous case's lines, stages and options, so it must come before the
    // medium is set.
    host_ = RecordingHost();
    host_.options_.medium = c.option;
    std::vector<std::string> insert = {"insert", "0"};
    insert.insert(insert.end(), c.insert.begin(), c.insert.end());
    vdrive(insert);
    EXPECT_EQ(c.error, run(BurnJob::Kind::kBlank, c.line));
    std::vector<JobStage> seen = stages();
    ASSERT_GE(seen.size(), 3u);
    EXPECT_EQ(JobStage::kWriterReserved, seen[0]);
    EXPECT_EQ(JobStage::kDiscDetected, seen[1]);
    // This stage is expected in all three cases, even for a DVD+RW, so the tool is told apart by
    // searching for the growisofs stage. The refused case reaches this stage and then fails
    // without the growisofs one.
    EXPECT_EQ(JobStage::kCdrecordStarted, seen[2]);
    const bool growisofs = std::find(seen.begin(), seen.end(), JobStage::kGrowisofsStarted) != seen.end();
    EXPECT_EQ(c.tool == JobStage::kGrowisofsStarted, growisofs);
    ASSERT_FALSE(host_.lines_.empty());
    EXPECT_EQ("INFO Writer 1 waits 1 minutes", host_.lines_.front());
    // The success text names cdrecord for the growisofs case too. A refused job must not end with
    // it.
    const bool succeeded = host_.lines_.back() == "OK cdrecord success";
    EXPECT_EQ(*c.error == '\0', succeeded);
    expectDrivesFree();
  }
}

TEST_F(BurnJobTest, CancelledWaitForTheDiscGivesTheWriterBack) {
  vdrive({"remove", "0"});
  host_.cancels_ = true;
  EXPECT_EQ("reservation cancelled", run(BurnJob::Kind::kBlank, "blank fast"));
  // One question is enough: the first input seen ends the wait.
  EXPECT_EQ(1, host_.inputWaits_);
  // Comparing the whole list also shows that no disc was detected and no tool started.
  EXPECT_EQ(std::vector<JobStage>{JobStage::kWriterReserved}, stages());
  expectDrivesFree();
}

TEST_F(BurnJobTest, OfflineJobRepliesFirstAndNeverWatchesTheInput) {
  host_.options_.burnOffline = true;
  host_.cancels_ = true;  // input would cancel a job that watched it
  // No disc at first: the job waits for one (the tray it opens gets a fresh one).
  vdrive({"remove", "0"});
  // The delay leaves the drive empty for a while, so the job really goes through the wait in which
  // an online job would look at its input.
  vdrive({"autofeed", "cd-rw", "--delay", "2"});
  EXPECT_EQ("", run(BurnJob::Kind::kBlank, "blank fast"));
  EXPECT_EQ(0, host_.inputWaits_);
  ASSERT_GE(host_.lines_.size(), 2u);
  // goOffline was called with "burning offline"; the host adds the suffix, which tells this reply
  // from one given through succeeded().
  EXPECT_EQ("OK burning offline (offline)", host_.lines_[1]);
  std::vector<JobStage> seen = stages();
  EXPECT_TRUE(std::find(seen.begin(), seen.end(), JobStage::kWriterReserved) == seen.end());
  expectDrivesFree();
}

}  // namespace
}  // namespace kelvane::testing
