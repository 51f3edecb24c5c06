/*
 * Tests the configuration check on two levels. Whole runs build a FakeMachine in a temporary
 * directory, change its settings or the recorded answers of its tools, call check(), and look at
 * the returned Config: its first error with advice, the resolved tool paths, the versions and the
 * drives found. The other tests call single steps of ConfigCheck directly with made-up stat
 * records, scanbus lines, capability listings or version lines. Fixtures and settings have to be
 * in place before the check or reload that reads them. The environment and the probe time are
 * shared by the whole process, so a test that changes the probe time or PATH puts it back itself.
 */
#include "config/ConfigCheck.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <thread>

#include "config/Config.h"
#include "testing/TempDir.h"
#include "testing/TestCertificate.h"
#include "testing/Throws.h"

namespace kelvane {
namespace {

using testing::TempDir;
using testing::writeFile;

// KELVANE_SOURCE_DIR has to be a string literal, as it is joined to the rest at compile time. With
// a path from the source tree the links made below do not depend on the directory the test is
// started in.
const char* kFixtureTool = KELVANE_SOURCE_DIR "/testing/fake-tools/config/fixture-tool";

// A machine for the check: directories, every tool a link to the fixture
// tool, and the fixtures of a healthy installation with one writer and one
// reader on the bus. Tests change settings and fixtures, then run the check.
class FakeMachine {
 public:
  // Order matters here: the directories come first because the links, the two files in etc and the
  // fixtures are created inside them. The result is a machine that passes the check, so a test
  // that changes one thing can put a failure down to that change.
  FakeMachine() {
    // home/bin is deliberately not among these: the tests of prepared copies create or plant it
    // themselves.
    for (const char* d : {"home", "log", "spool", "bin", "fixtures", "etc"})
      mkdir(dir_.file(d).c_str(), 0700);
    // Fixtures are filed under the name of the tool, so one program behind many links can answer
    // for each of them. The names ending in -dummy are the ones the check resolves to while
    // simulation is on.
    for (const char* tool :
         {"cdrecord", "cdrecord-dummy", "mkisofs", "mpg123", "ogg123", "sox", "growisofs", "growisofs-dummy",
          "dvd+rw-format", "dvd+rw-format-dummy", "setScheduler", "KLVverify", "KLVverify-dummy"})
      symlink(kFixtureTool, bin(tool).c_str());
    // The variable belongs to the process and the last machine built wins. Two machines alive in
    // one test would both answer from the fixtures of the second, so build one at a time.
    setenv("KELVANE_FAKE_FIXTURES", dir_.file("fixtures").c_str(), 1);
    writeFile(dir_.file("etc/greeting"), "hi\n");
    writeFile(dir_.file("etc/waitForCD"), "wait\n");

    // User and group are those of the running test, since the check refuses a configuration naming
    // another user (see the case "user not matching"). Paths name the plain tools; with simulation
    // on the check itself moves on to cdrecord-dummy, growisofs-dummy and KLVverify-dummy.
    settings_ = {
        {"user", Config::userNameOf(geteuid())},
        {"group", Config::groupNameOf(getegid())},
        {"homeDir", dir_.file("home")},
        {"logDir", dir_.file("log")},
        {"spoolDir", dir_.file("spool")},
        {"simulation", "on"},
        {"cdrecordPath", bin("cdrecord")},
        {"mkisofsPath", bin("mkisofs")},
        {"mpg123Path", bin("mpg123")},
        {"ogg123Path", bin("ogg123")},
        {"soxPath", bin("sox")},
        {"growisofsPath", bin("growisofs")},
        {"DVDplusRW_formatPath", bin("dvd+rw-format")},
        {"setSchedulerPath", bin("setScheduler")},
        {"verifyPath", bin("KLVverify")},
    };
    // Both names get the same answers, so a test can switch simulation off and still find a
    // working cdrecord. A test that wants to break a probe has to change the fixture of the name
    // in use, which is cdrecord-dummy by default.
    for (const char* cdrecord : {"cdrecord", "cdrecord-dummy"}) {
      std::string c = cdrecord;
      fixture(c + " -version", "Cdrecord-Clone 3.02a09 (x86_64-pc-linux-gnu) Copyright (C) 1995-2016\n");
      fixture(c + " -help",
              "Usage: cdrecord [options] track1...trackn\n"
              "\tgracetime=#\tset the grace time before starting to write to #.\n");
      // Two drives and one empty slot, marked by the asterisk. The drive at 0,0,0 becomes the
      // reader and the one at 0,1,0 the writer, which is why the inquiry fixture below exists for
      // 0,1,0 alone.
      fixture(c + " -scanbus",
              "scsibus0:\n"
              "\t0,0,0\t  0) 'ATAPI   ' 'CD-ROM 52X      ' '1.00' Removable CD-ROM\n"
              "\t0,1,0\t  1) 'PLEXTOR ' 'CD-R   PX-W1210A' '1.10' Removable CD-ROM\n"
              "\t0,2,0\t  2) *\n");
      fixture(c + " dev=0,1,0 -inq",
              "Device type    : Removable CD-ROM\n"
              "Vendor_info    : 'PLEXTOR '\n"
              "Identifikation : 'CD-R   PX-W1210A'\n"
              "Revision       : '1.10'\n");
    }
    // The first line is a compatibility line; the version to be shown stands in the second, so the
    // healthy machine also covers the search past the first line.
    fixture("mkisofs -version", "mkisofs 2.01 is not what you see here.\ngenisoimage 1.1.11 (Linux)\n");
    fixture("mpg123 --longhelp",
            "High Performance MPEG 1.0/2.0/2.5 Audio Player for Layers 1, 2 and 3\n"
            "\tversion 1.31.2; written and copyright by Michael Hipp and others\n");
    fixture("ogg123 --version", "ogg123 from vorbis-tools 1.4.2\n");
    fixture("sox -h", "sox:      SoX v14.4.2\n\nUsage summary: [gopts] [[fopts] infile]...\n");
    for (const char* g : {"growisofs", "growisofs-dummy"})
      fixture(std::string(g) + " --version",
              "* growisofs by <appro@fy.chalmers.se>, version 7.1, front-ending to genisoimage: "
              "genisoimage 1.1.11 (Linux)\n");
  }

  std::string bin(const std::string& tool) const { return dir_.file("bin/" + tool); }
  std::string path(const std::string& name) const { return dir_.file(name); }
  std::string configFile() const { return dir_.file("etc/config"); }
  // Replaces a default or adds a key. It has no effect on a Config already returned; the value
  // reaches the file at the next check().
  void set(const std::string& key, const std::string& value) { settings_[key] = value; }
  // Records what a tool prints and its exit status. The name is the command line without the
  // directory: fixture("mkisofs -version", text, 1) writes the text to "fixtures/mkisofs -version"
  // and "1" to "fixtures/mkisofs -version.rc".
  void fixture(const std::string& name, const std::string& output, int rc = 0) {
    writeFile(dir_.file("fixtures/" + name), output);
    std::string rcFile = dir_.file("fixtures/" + name + ".rc");
    // A status of 0 is expressed by having no .rc file. Removing it matters when a test records
    // the same command twice, or the earlier failure would stick to the new output.
    if (rc != 0)
      writeFile(rcFile, std::to_string(rc) + "\n");
    else
      unlink(rcFile.c_str());
  }

  /// Writes the configuration file, reads it and runs the check.
  std::unique_ptr<Config> check() {
    std::string text;
    // The map yields its keys in sorted order, so the file does not show the order in which a test
    // called set().
    for (const auto& [key, value] : settings_) text += key + " = " + value + "\n";
    writeFile(configFile(), text);
    // Each call makes a new Config over the same file, so a test can check a machine, change a
    // fixture and check again. A Config kept by the caller can also reload() itself; it then reads
    // the file as last written here, so the machine has to outlive it.
    auto config = std::make_unique<Config>(configFile());
    config->reload();
    return config;
  }

 private:
  // Root of every path the machine hands out. It is declared before settings_, whose values are
  // built from it.
  TempDir dir_;
  // One value per key, so a setting made by a test replaces the default instead of adding a second
  // line to the file.
  std::map<std::string, std::string> settings_;
};

TEST(ConfigCheckTest, HealthyMachinePassesAndFillsInWhatItFinds) {
  FakeMachine m;
  // Any value other than 2 would do: the active value ends up as 2 below, which shows that it came
  // from the check and not from the file.
  m.set("gracetime", "5");
  auto config = m.check();
  // The text after << is evaluated only when the assertion fails, so message() is not called on an
  // empty optional here. The same pattern is used throughout.
  ASSERT_FALSE(config->firstError()) << config->firstError()->message();

  // Simulation swaps the tools that write to a drive for their -dummy forms and leaves mkisofs and
  // sox as they are. The configured value stays what the file says; only the active value moves.
  EXPECT_EQ(config->getActiveValue("cdrecordPath"), m.bin("cdrecord-dummy"));
  EXPECT_EQ(config->getActiveValue("growisofsPath"), m.bin("growisofs-dummy"));
  EXPECT_EQ(config->getActiveValue("mkisofsPath"), m.bin("mkisofs"));
  EXPECT_EQ(config->getActiveValue("soxPath"), m.bin("sox"));
  EXPECT_EQ(config->getConfigValue("cdrecordPath"), m.bin("cdrecord"));
  EXPECT_EQ(config->getActiveInt("gracetime"), 2);  // the tool understands it
  EXPECT_FALSE(config->isUnset("gracetime"));

  EXPECT_EQ(config->cdrecordVersion, "Cdrecord-Clone 3.02a09");
  EXPECT_EQ(config->mkisofsVersion, "genisoimage 1.1.11");
  EXPECT_EQ(config->mpg123Version, "1.31.2");
  EXPECT_EQ(config->ogg123Version, "from vorbis-tools 1.4.2");
  EXPECT_EQ(config->soxVersion, "14.4.2");
  EXPECT_EQ(config->growisofsVersion, "growisofs 7.1");

  ASSERT_EQ(config->writers.size(), 1u);
  const WriterDevice& w = config->writers[0];
  EXPECT_EQ(w.device, "0,1,0");
  // The number counts the drives in bus order: the CD-ROM at 0,0,0 is drive 0 and this writer at
  // 0,1,0 is drive 1.
  EXPECT_EQ(w.rawDevice, ConfigCheck::rawDevicePath(1));
  // Image files are numbered by writer and not by drive, so the first writer gets cdimage0
  // although it is drive 1.
  EXPECT_EQ(w.imageFile, m.path("spool") + "/cdimage0.iso");
  // Put together from the inquiry: vendor, model and revision with the padding at the ends removed
  // ('PLEXTOR ' gives "PLEXTOR"), while the run of spaces inside the model stays.
  EXPECT_EQ(w.type, "PLEXTOR CD-R   PX-W1210A 1.10");
  EXPECT_TRUE(w.inquired);
  ASSERT_EQ(config->readers.size(), 1u);
  EXPECT_EQ(config->readers[0].device, "0,0,0");
  // A reader is described by the model from the scanbus line alone, with its padding kept, unlike
  // the trimmed type of a writer.
  EXPECT_EQ(config->readers[0].type, "CD-ROM 52X      ");
  EXPECT_EQ(config->readers[0].rawDevice, ConfigCheck::rawDevicePath(0));

  // The machine sets neither the spool size nor the session size, so these two results rest on the
  // default settings.
  EXPECT_EQ(config->maxOpenSessions, 2);
  EXPECT_EQ(config->maxMBytesPerSession, 800);
}

// Runs one broken machine per row and compares the first error word for word. The texts are what
// an operator gets to see, so a change of wording in the check has to be made here as well.
TEST(ConfigCheckTest, FailuresGiveTheirTexts) {
  struct Case {
    const char* name;
    std::function<void(FakeMachine&)> change;
    // A function and not a string, because many of the texts contain paths in the temporary
    // directory, known only once the machine of that row exists.
    std::function<std::string(const FakeMachine&)> error;
    std::string advicePart;  // empty: no advice expected
  };
  // The user has to differ from the one running the test. "nobody" serves for that unless the test
  // itself runs as uid 65534, in which case "daemon" is taken; the expected text makes the same
  // choice.
  const Case cases[] = {
      {"user not matching", [](FakeMachine& m) { m.set("user", geteuid() == 65534 ? "daemon" : "nobody"); },
       [](const FakeMachine&) {
         return "Restart Kelvane as root (enter /etc/init.d/Kelvane restart) to set user " +
                std::string(geteuid() == 65534 ? "daemon" : "nobody") + " and group " +
                Config::groupNameOf(getegid()) + "!";
       },
       ""},
      {"missing directory", [](FakeMachine& m) { m.set("spoolDir", m.path("nowhere/")); },
       [](const FakeMachine& m) { return "spoolDir " + m.path("nowhere/") + " does not exist"; }, ""},
      {"tool not found", [](FakeMachine& m) { m.set("cdrecordPath", "no-such-cdrecord-kelvane"); },
       [](const FakeMachine&) { return std::string("Cannot find no-such-cdrecord-kelvane-dummy."); }, ""},
      {"verify tool missing", [](FakeMachine& m) { unlink(m.bin("KLVverify-dummy").c_str()); },
       [](const FakeMachine& m) { return "Cannot find " + m.bin("KLVverify-dummy") + "."; }, ""},
      {"ogg123 1.0rc",
       [](FakeMachine& m) { m.fixture("ogg123 --version", "ogg123 from vorbis-tools 1.0rc3\n"); },
       [](const FakeMachine&) {
         return std::string("ogg123 from vorbis-tools 1.0rc3 does not work with Varnholt. Get 1.0!");
       },
       ""},
      {"no writer",
       [](FakeMachine& m) {
         // The line of the writer is gone and the drive left has a CD-ROM model, so nothing on the
         // bus qualifies as a writer.
         m.fixture("cdrecord-dummy -scanbus",
                   "\t0,0,0\t  0) 'ATAPI   ' 'CD-ROM 52X      ' '1.00' Removable CD-ROM\n");
       },
       [](const FakeMachine&) { return std::string("Cannot autodetect the CDwriter."); }, ""},
      {"configured writer not on the bus", [](FakeMachine& m) { m.set("CDwriters", "0,4,0"); },
       [](const FakeMachine&) { return std::string("Cannot find writer 0,4,0"); }, ""},
      {"configured reader not on the bus", [](FakeMachine& m) { m.set("CDROM", "1,0,0"); },
       [](const FakeMachine&) { return std::string("Cannot find reader 1,0,0"); }, ""},
      {"mkisofs failing", [](FakeMachine& m) { m.fixture("mkisofs -version", "mkisofs: bad\n", 1); },
       [](const FakeMachine&) { return std::string("Error running mkisofs -version"); }, ""},
      {"mkisofs silent", [](FakeMachine& m) { m.fixture("mkisofs -version", ""); },
       [](const FakeMachine&) { return std::string("Cannot run mkisofs"); }, ""},
      {"cdrecord silent", [](FakeMachine& m) { m.fixture("cdrecord-dummy -version", ""); },
       [](const FakeMachine&) { return std::string("can't run cdrecord"); }, ""},
      {"cdrecord one word", [](FakeMachine& m) { m.fixture("cdrecord-dummy -version", "Cdrecord\n"); },
       [](const FakeMachine&) { return std::string("can't get version of cdrecord"); }, ""},
      {"growisofs too old", [](FakeMachine& m) { m.fixture("growisofs-dummy --version", "growisofs 4.9\n"); },
       [](const FakeMachine&) { return std::string("growisofs 4.9 is to old"); },
       "Install the dvd+rw-tools 5.2 or above and/or adjust <b>growisofsPath</b> in "},
      {"growisofs unreadable",
       [](FakeMachine& m) { m.fixture("growisofs-dummy --version", "something else\n"); },
       [](const FakeMachine&) { return std::string("growisofs --version failed"); },
       "Install the dvd+rw-tools 5.2 or above"},
      {"inquiry failing",
       [](FakeMachine& m) { m.fixture("cdrecord-dummy dev=0,1,0 -inq", "no drive\n", 255); },
       [](const FakeMachine&) { return std::string("error running cdrecord dev=0,1,0 -inq"); }, ""},
      {"mpg123 silent", [](FakeMachine& m) { m.fixture("mpg123 --longhelp", ""); },
       [](const FakeMachine& m) { return "cannot run mpg123 (" + m.bin("mpg123") + ")"; }, ""},
      {"sox silent", [](FakeMachine& m) { m.fixture("sox -h", ""); },
       [](const FakeMachine& m) { return "Cannot run sox (" + m.bin("sox") + ")"; },
       "<li>install sox and/or adjust <b>soxPath</b> in "},
      {"ogg123 silent", [](FakeMachine& m) { m.fixture("ogg123 --version", ""); },
       [](const FakeMachine& m) { return "Cannot run ogg123 (" + m.bin("ogg123") + ")"; },
       "<li>install the vorbis-tools and/or adjust <b>ogg123Path</b> in "},
      {"no session size", [](FakeMachine& m) { m.set("maxMBytesPerSession", "0"); },
       [](const FakeMachine&) {
         return std::string("maxMBytesPerSession 0 is too small: it must be at least 1");
       },
       ""},
  };
  for (const auto& c : cases) {
    // All rows share one test body, so the trace is what tells which of them failed.
    SCOPED_TRACE(c.name);
    // A fresh machine for each row keeps the change of one row from causing the error of the next.
    // The change has to come before check(), which writes the settings and runs the tools.
    FakeMachine m;
    c.change(m);
    auto config = m.check();
    // Has to be an ASSERT: the lines below read the error, which must not be done on an empty
    // optional.
    ASSERT_TRUE(config->firstError());
    EXPECT_EQ(config->firstError()->message(), c.error(m));
    // An empty advicePart is a demand too: the error must then carry no advice at all. Otherwise a
    // part is enough, since the full advice may go on with the path of the configuration file.
    if (c.advicePart.empty()) {
      EXPECT_EQ(config->firstError()->advice(), "");
    } else {
      EXPECT_NE(config->firstError()->advice().find(c.advicePart), std::string::npos)
          << config->firstError()->advice();
    }
  }
}

// A probe that hangs is given up after the probe time: the check reports it
// instead of holding the daemon's start (and every status page) for ever.
TEST(ConfigCheckTest, HangingToolIsGivenUp) {
  FakeMachine m;
  m.fixture("cdrecord-dummy -scanbus", "");
  // The .sleep file beside a fixture holds the seconds the tool waits before it answers. 30 is far
  // above the limit of 1 set below, so the probe runs into the limit even on a slow machine.
  writeFile(m.path("fixtures/cdrecord-dummy -scanbus.sleep"), "30\n");
  // The limit is static and holds for every later check in the process. It is put back right after
  // the check and before the first ASSERT, which could otherwise leave the test with the short
  // limit still in force.
  ConfigCheck::setProbeSeconds(1);
  auto config = m.check();
  ConfigCheck::setProbeSeconds(ConfigCheck::kProbeSeconds);
  ASSERT_TRUE(config->firstError());
  EXPECT_EQ(config->firstError()->message(),
            m.bin("cdrecord-dummy") + " -scanbus gave no answer for 1 seconds");
}

// The check of a reload runs aside: a page or a greeting that reads the
// configuration meanwhile is not held for the check's minute, and sees the
// checked result only once it is complete.
TEST(ConfigCheckTest, ReloadChecksAsideAndSwapsTheResultIn) {
  // The timing carries this test: the growisofs probe of the reload sleeps 2 seconds, the test
  // waits half a second for the reload to get there and then polls for at most 20 times 50 ms. The
  // polling thus ends at about 1.5 seconds, while the probe is still asleep.
  FakeMachine m;
  auto config = m.check();
  ASSERT_FALSE(config->firstError()) << config->firstError()->message();
  // Version 5.1 is refused, so the result of the reload differs from the one in place. That makes
  // it visible which of the two a reader sees.
  m.fixture("growisofs-dummy --version", "growisofs 5.1\n");
  writeFile(m.path("fixtures/growisofs-dummy --version.sleep"), "2\n");
  // The thread works on the same Config object through a reference, so it has to be joined before
  // config goes out of scope.
  std::thread reloading([&] { config->reload(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // A reader that gets in (within a second) sees the old result: no error.
  std::optional<bool> errorSeen;
  for (int i = 0; i < 20 && !errorSeen; ++i) {
    // Trying instead of waiting is the point: if the reload held the lock during the check, a
    // blocking lock would simply wait for the end and then see the new result.
    if (config->reloadMutex().try_lock_shared()) {
      errorSeen = config->firstError().has_value();
      config->reloadMutex().unlock_shared();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ASSERT_TRUE(errorSeen.has_value()) << "a reader waited for the check";
  EXPECT_FALSE(*errorSeen) << "the result showed before the check was done";
  // After the join the reload has returned, so from here on the new result must be visible.
  reloading.join();
  ASSERT_TRUE(config->firstError()) << "the checked result is in place";
  EXPECT_NE(config->firstError()->message().find("growisofs"), std::string::npos)
      << config->firstError()->message();
}

// Silent tools make the check fail, as the cases "sox silent", "ogg123 silent" and "mpg123 silent"
// show. A check that passes here therefore did not depend on those probes.
TEST(ConfigCheckTest, AudioProbesAreSkippedWhenSwitchedOff) {
  FakeMachine m;
  m.set("audioCDSupport", "off");
  m.set("MP3decoding", "off");
  m.fixture("sox -h", "");
  m.fixture("ogg123 --version", "");
  m.fixture("mpg123 --longhelp", "");
  auto config = m.check();
  EXPECT_FALSE(config->firstError()) << config->firstError()->message();
}

TEST(ConfigCheckTest, RawDevicesAreCheckedOutsideSimulation) {
  std::string raw = ConfigCheck::rawDevicePath(1);
  struct stat st;
  // The error expected below needs the device to be absent. On a machine that has a second drive
  // the test would say nothing, so it is skipped.
  if (stat(raw.c_str(), &st) == 0) GTEST_SKIP() << raw << " exists on this machine";
  FakeMachine m;
  m.set("simulation", "off");
  auto config = m.check();
  ASSERT_TRUE(config->firstError());
  EXPECT_EQ(config->firstError()->message(), "The raw device " + raw + " does not exist!");
  // With simulation off the plain cdrecord is taken. Its path is resolved although the check
  // failed later on, because results reached before the first failure stay in the Config.
  EXPECT_EQ(config->getActiveValue("cdrecordPath"), m.bin("cdrecord"));
}

// Pins the order of the check: cdrecord is resolved first, then growisofs is probed, and mkisofs
// comes later. Since the check stops at the first error, the values of later steps keep their
// state from before the check.
TEST(ConfigCheckTest, FirstFailureLeavesLaterToolsUnresolved) {
  FakeMachine m;
  m.set("mkisofsPath", "mkisofs");  // the real one, found along PATH
  m.fixture("growisofs-dummy --version", "growisofs 5.1\n");
  auto config = m.check();
  ASSERT_TRUE(config->firstError());
  EXPECT_EQ(config->firstError()->message(), "growisofs 5.1 is to old");
  EXPECT_EQ(config->getActiveValue("cdrecordPath"), m.bin("cdrecord-dummy"));
  // Still the bare word from the file, since the search along PATH had not been reached.
  EXPECT_EQ(config->getActiveValue("mkisofsPath"), "mkisofs");
  // The session count is worked out after the tools, so it is still 0 after this failure and
  // becomes 2 on the reload below.
  EXPECT_EQ(config->maxOpenSessions, 0);
  // A repaired machine passes on the next reload.
  m.fixture("growisofs-dummy --version", "growisofs 5.21\n");
  // Same object and same file; only the fixture has changed. 5.21 passes where 5.1 failed because
  // the part after the dot is compared as a whole number: the lowest accepted version is 5.2, and
  // 21 is above 2 while 1 is below it.
  config->reload();
  EXPECT_FALSE(config->firstError()) << config->firstError()->message();
  EXPECT_EQ(config->getActiveValue("mkisofsPath"), ConfigCheck::findInPath("mkisofs"));
  EXPECT_EQ(config->maxOpenSessions, 2);
}

TEST(ConfigCheckTest, PreparedCopyIsPreferredExceptForASimulatedTool) {
  FakeMachine m;
  // Prepared copies live in bin below homeDir. Links are enough here, as this test is about which
  // path is chosen and not about how a copy is made.
  mkdir(m.path("home/bin").c_str(), 0755);
  symlink(m.bin("mkisofs").c_str(), m.path("home/bin/mkisofs").c_str());
  // A copy of a simulated tool (an older start made them set-user-id root)
  // is passed over: the simulated tools run as they are.
  symlink(kFixtureTool, m.path("home/bin/cdrecord-dummy").c_str());
  auto config = m.check();
  ASSERT_FALSE(config->firstError()) << config->firstError()->message();
  // The configured path is bin/mkisofs, yet the file of the same name under home/bin wins.
  EXPECT_EQ(config->getActiveValue("mkisofsPath"), m.path("home/bin/mkisofs"));
  EXPECT_EQ(config->getActiveValue("cdrecordPath"), m.bin("cdrecord-dummy"));
}

TEST(ConfigCheckTest, PrepareToolMakesARootCopyForTheGroup) {
  if (geteuid() != 0) GTEST_SKIP() << "chown to root needs root";
  FakeMachine m;
  std::string tool = m.path("tool");
  writeFile(tool, "#!/bin/sh\nexit 0\n");
  chmod(tool.c_str(), 0755);
  auto config = m.check();
  // prepareTool works from the active value, so the test sets that directly instead of writing a
  // setting and checking again.
  config->item("mkisofsPath").activeValue = tool;
  config->prepareTool(Items::mkisofsPath, false);
  struct stat st;
  ASSERT_EQ(stat(m.path("home/bin/tool").c_str(), &st), 0);
  // 04710 is set-user-id, everything for the owner, execute for the group and nothing for others.
  // Owned by root and given to the daemon's group, the copy runs as root for members of that group
  // and cannot be started by anybody else but root.
  EXPECT_EQ(st.st_mode & 07777, 04710u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, config->groupId);
  ASSERT_EQ(stat(m.path("home/bin").c_str(), &st), 0);
  // Nobody but root may write to the directory, or another user could replace a copy in it.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(testing::readFile(m.path("home/bin/tool")), "#!/bin/sh\nexit 0\n");
  // Made again at the next start, from the program as it is then.
  writeFile(tool, "#!/bin/sh\nexit 1\n");
  // An existing copy must be replaced. If it were kept, an updated program would go on running in
  // its old form.
  config->prepareTool(Items::mkisofsPath, false);
  EXPECT_EQ(testing::readFile(m.path("home/bin/tool")), "#!/bin/sh\nexit 1\n");

  // A simulated tool gets no copy, and one an older start made goes.
  writeFile(m.path("tool-dummy"), "#!/bin/sh\nexit 0\n");
  chmod(m.path("tool-dummy").c_str(), 0755);
  // Stands for the copy left behind by an earlier start; it only has to exist with the old mode,
  // its content plays no part.
  writeFile(m.path("home/bin/tool-dummy"), "old copy");
  chmod(m.path("home/bin/tool-dummy").c_str(), 04710);
  // The active value is the plain name and the second argument says that the tool is simulated.
  // The copy that has to go is then the one under the -dummy name, home/bin/tool-dummy.
  config->item("cdrecordPath").activeValue = tool;
  config->prepareTool(Items::cdrecordPath, true);
  // lstat and not stat, so that a dangling link left under this name would count as still being
  // there.
  EXPECT_NE(lstat(m.path("home/bin/tool-dummy").c_str(), &st), 0);

  // A missing tool is left alone.
  config->item("mkisofsPath").activeValue = m.path("no-such-tool");
  config->prepareTool(Items::mkisofsPath, false);
  EXPECT_NE(stat(m.path("home/bin/no-such-tool").c_str(), &st), 0);
}

// The home directory belongs to the daemon's user, who may put a link or a
// directory of its own where the copies go: root then neither follows it
// nor changes what it leads to, nor makes a set-user-id copy there.
TEST(ConfigCheckTest, PrepareToolFollowsNothingTheDaemonsUserPlanted) {
  if (geteuid() != 0) GTEST_SKIP() << "chown to root needs root";
  FakeMachine m;
  std::string tool = m.path("tool");
  writeFile(tool, "#!/bin/sh\nexit 0\n");
  chmod(tool.c_str(), 0755);
  auto config = m.check();
  config->item("mkisofsPath").activeValue = tool;
  // What root must not touch. Its file has the same name as the tool, so following a planted link
  // would overwrite it with the copy, and its modes of 0700 and 0600 differ from those a prepared
  // directory and copy get.
  const std::string target = m.path("roots");
  ASSERT_EQ(mkdir(target.c_str(), 0700), 0);
  writeFile(target + "/tool", "root's own file\n");
  chmod((target + "/tool").c_str(), 0600);
  // The plants are void functions because ASSERT returns from the function it stands in and needs
  // one without a result. A failed ASSERT in a plant therefore ends the plant and not the test.
  struct Planted {
    const char* what;
    std::function<void()> plant;
  } cases[] = {
      {"a link to root's directory",
       [&] { ASSERT_EQ(symlink(target.c_str(), m.path("home/bin").c_str()), 0); }},
      {"a directory others may change",
       [&] {
         ASSERT_EQ(mkdir(m.path("home/bin").c_str(), 0777), 0);
         // mkdir applies the umask, which commonly turns 0777 into 0755. The chmod sets the bits
         // for good, so that the directory really is open to others.
         ASSERT_EQ(chmod(m.path("home/bin").c_str(), 0777), 0);
       }},
      {"a directory of another user",
       [&] {
         ASSERT_EQ(mkdir(m.path("home/bin").c_str(), 0755), 0);
         // Mode 0755 alone looks right; what rules this directory out is its owner, a number other
         // than root's.
         ASSERT_EQ(chown(m.path("home/bin").c_str(), 4242, 4242), 0);
       }},
  };
  for (const Planted& p : cases) {
    SCOPED_TRACE(p.what);
    std::error_code ignored;
    // Clears what the previous round planted. remove_all removes a link itself and does not follow
    // it, so the target survives the round that planted one.
    std::filesystem::remove_all(m.path("home/bin"), ignored);
    p.plant();
    config->prepareTool(Items::mkisofsPath, false);
    struct stat st;
    // Checked in every round, although only the first plants a link to this directory: mode and
    // content have to be as they were set up above.
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u) << "root's directory was chmodded";
    EXPECT_EQ(testing::readFile(target + "/tool"), "root's own file\n");
    ASSERT_EQ(lstat(m.path("home/bin").c_str(), &st), 0);
    // Looked at only when home/bin is a real directory. Through the planted link the name would
    // lead to the target's own tool file, which is there by design.
    if (S_ISDIR(st.st_mode)) {
      EXPECT_NE(lstat(m.path("home/bin/tool").c_str(), &st), 0) << "a copy in a directory not root's";
    }
  }
}

// Checks the decision whether a tool can run as root, from a stat record alone. No file is
// created, so owners and modes can be combined freely and the test needs no special rights.
TEST(ConfigCheckTest, RunAsRootDecision) {
  const std::string cf = "/etc/Kelvane/config";
  // The remaining fields are zero from the empty braces; the rows differ in owner, group and mode.
  auto file = [](uid_t uid, gid_t gid, mode_t mode) {
    struct stat st {};
    st.st_uid = uid;
    st.st_gid = gid;
    st.st_mode = S_IFREG | mode;
    return st;
  };
  // The advice when the file itself is wrong: it is to be given to root and the daemon's group
  // "burn" with mode 4750, or the daemon is to run as root.
  const std::string ownerAdvice =
      "Try one of\n<ul>\n<li>run<br>[chown root.burn /x<br>\nchmod 4750 /x]</li>\n"
      "<li>set <b>user=root</b> in /etc/Kelvane/config</li></ul>";
  // The advice when the file is right but the daemon is not in its group. The name comes from
  // groupNameOf, as in the check, so the text fits whether or not the machine has a group 4242.
  const std::string groupAdvice = "Try one of\n<ul>\n<li>set <b>group=" + Config::groupNameOf(4242) +
                                  "</b> in /etc/Kelvane/config</li>\n<li>set <b>user=root</b> in "
                                  "/etc/Kelvane/config</li></ul>";
  struct Case {
    const char* name;
    std::optional<struct stat> st;
    uid_t daemon;
    std::string error, advice;
  };
  // The daemon's group is 100 in every row. Mode 04750 passes with group 100 and fails with group
  // 4242; 04701 passes with group 4242, because the daemon then counts among the others, who may
  // execute. A daemon running as root needs none of this and passes with a file that is neither
  // root's nor set-user-id.
  const Case cases[] = {
      {"missing", std::nullopt, 0, "Cannot find /x.", ""},
      {"daemon is root", file(1000, 1000, 0700), 0, "", ""},
      {"not owned by root", file(1000, 100, 04755), 1000, "Cannot run /x as root.", ownerAdvice},
      {"no set-user-id bit", file(0, 100, 0755), 1000, "Cannot run /x as root.", ownerAdvice},
      {"group may run it", file(0, 100, 04750), 1000, "", ""},
      {"others may run it", file(0, 4242, 04701), 1000, "", ""},
      {"other group", file(0, 4242, 04750), 1000, "Cannot run /x as root.", groupAdvice},
      {"group without execute", file(0, 100, 04740), 1000, "Cannot run /x as root.",
       "Try one of\n<ul>\n<li>set <b>group=" + Config::groupNameOf(100) + "</b> in " + cf +
           "</li>\n<li>set <b>user=root</b> in " + cf + "</li></ul>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      // An empty optional becomes a null pointer, which is how the check is told that the file
      // does not exist.
      ConfigCheck::checkRunAsRoot("/x", c.st ? &*c.st : nullptr, c.daemon, 100, "burn", cf);
      // Reached when nothing was thrown, so it fails each row that expects an error. Without it a
      // check that never throws would pass the whole table.
      EXPECT_EQ(c.error, "");
    } catch (const Exception& e) {
      EXPECT_EQ(e.message(), c.error);
      EXPECT_EQ(e.advice(), c.advice);
    }
  }
}

// The daemon's user may write in the configuration directory, as the
// accounts file is rewritten there; or, when that file is a link into a
// directory of the user's own, in that directory, and the configuration
// directory then only needs to be readable.
TEST(ConfigCheckTest, AccessRightsFollowALinkedAccountsFile) {
  TempDir dir;
  // Mode 0755 gives users other than the owner reading but no writing. The made-up user below is
  // neither owner nor group here, so the last digit of each mode decides.
  for (const char* d : {"etc", "state", "log", "spool"}) mkdir(dir.file(d).c_str(), 0755);
  chmod(dir.file("state").c_str(), 0777);  // anybody's: the daemon's user's, for the test
  chmod(dir.file("log").c_str(), 0777);
  writeFile(dir.file("etc/config"),
            "logDir = " + dir.file("log") + "\nspoolDir = " + dir.file("spool") + "\n");
  writeFile(dir.file("state/accounts"), "");
  chmod(dir.file("state/accounts").c_str(), 0666);
  Config config(dir.file("etc/config"));
  // The identity is written straight into the Config. The check judges by owner and mode bits for
  // this user, so the test does not have to run under that account.
  config.userId = 54321;  // owns nothing here
  config.groupId = 54321;
  config.userName = config.groupName = "burner";
  // Each call builds a new check and looks at the disk afresh, so the steps below only change
  // modes or links and ask again. The check stops at its first error; its text tells how far it
  // got.
  const auto firstError = [&] {
    return testing::thrownText([&] { ConfigCheck(config).checkAccessRights(); });
  };

  // A plain file in a directory the user cannot write: the directory is named.
  ASSERT_EQ(0, link(dir.file("state/accounts").c_str(), dir.file("etc/accounts").c_str()));
  EXPECT_EQ(firstError(),
            "configDir " + dir.file("etc/") + " is not read and writable by user burner / group burner.");

  // Linked into the user's own directory: the check goes on to the spool,
  // which the user does not own.
  unlink(dir.file("etc/accounts").c_str());
  ASSERT_EQ(0, symlink(dir.file("state/accounts").c_str(), dir.file("etc/accounts").c_str()));
  // An error about the spool is the good outcome here: it shows that the configuration directory,
  // the accounts file and the log directory were accepted before it.
  EXPECT_EQ(firstError(),
            "spoolDir " + dir.file("spool") + " or a file below it is not owned by user burner.");

  // The directory the link leads to must be the user's to write.
  chmod(dir.file("state").c_str(), 0755);
  EXPECT_EQ(firstError(), "The directory " + dir.file("state") + " of accountsFile " +
                              dir.file("etc/accounts") +
                              " is not read and writable by user burner / group burner.");
  // Undone before the next step, because otherwise this error would come first and hide the one to
  // be tested.
  chmod(dir.file("state").c_str(), 0777);
  // And the configuration directory readable.
  chmod(dir.file("etc").c_str(), 0700);
  // The text now says "not readable" instead of "not read and writable": with the accounts file
  // elsewhere nothing has to be written in this directory.
  EXPECT_EQ(firstError(),
            "configDir " + dir.file("etc/") + " is not readable by user burner / group burner.");
  chmod(dir.file("etc").c_str(), 0755);
}

// Checks the two walks over a directory tree, one for read and write rights and one for ownership.
TEST(ConfigCheckTest, AccessRightsOfTrees) {
  TempDir dir;
  uid_t me = geteuid();
  gid_t myGroup = getegid();
  std::string file = dir.file("f");
  writeFile(file, "x");
  struct Case {
    mode_t mode;
    uid_t user;
    gid_t group;
    bool ok;
  };
  // Just one class of bits counts, as in the kernel: the owner's if the user owns the file, else
  // the group's if the group matches, else the others'. So 0066 fails for the owner and 0606 fails
  // for the group, although other classes could read and write. The rows for the test's own user
  // hold for root as well: the bits decide even for uid 0.
  const Case cases[] = {
      {0600, me, myGroup, true},    {0400, me, myGroup, false},    {0066, me, myGroup, false},
      {0060, 54321, myGroup, true}, {0606, 54321, myGroup, false}, {0006, 54321, 54321, true},
      {0660, 54321, 54321, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    chmod(file.c_str(), c.mode);
    EXPECT_EQ(ConfigCheck::isReadWritable(file, c.user, c.group, 0), c.ok);
  }
  chmod(file.c_str(), 0400);
  // The last argument is the depth. With 0 the directory alone is judged and passes; with 1 its
  // entries count too, and the file with mode 0400 cannot be written.
  EXPECT_TRUE(ConfigCheck::isReadWritable(dir.path(), me, myGroup, 0));
  EXPECT_FALSE(ConfigCheck::isReadWritable(dir.path(), me, myGroup, 1));
  EXPECT_FALSE(ConfigCheck::isReadWritable(dir.file("missing"), me, myGroup, 0));

  EXPECT_TRUE(ConfigCheck::isOwnedTree(dir.path(), me));
  EXPECT_FALSE(ConfigCheck::isOwnedTree(dir.path(), 54321));
  // Giving a file to another user takes root. The file lies two levels down, so this shows that
  // the ownership walk goes below the first level.
  if (me == 0) {
    mkdir(dir.file("sub").c_str(), 0700);
    writeFile(dir.file("sub/g"), "y");
    ASSERT_EQ(lchown(dir.file("sub/g").c_str(), 54321, 54321), 0);
    EXPECT_FALSE(ConfigCheck::isOwnedTree(dir.path(), me));
  }
}

// Checks how the size of a session and the number of sessions are derived from the spool and
// session sizes in megabytes.
TEST(ConfigCheckTest, AutoSessions) {
  struct Case {
    int spool, session;
    bool onTheFly;
    int writers;
    int perSession, sessions;  // perSession -1: refused
  };
  // On the fly, 1600 MB hold two sessions of 800. Otherwise room for an image is needed as well:
  // 1600 less 800 leaves one session, and 1000 less 300 leaves 700, which is two of 300. A spool
  // that is too small shrinks the session: 500 gives 500 on the fly and 250 with an image. Sizes
  // that leave less than 1 MB are refused, such as 1 MB with an image.
  const Case cases[] = {
      {1600, 800, true, 0, 800, 2},
      {1600, 800, false, 0, 800, 1},
      {500, 800, true, 0, 500, 1},
      {500, 800, false, 0, 250, 1},
      {1000, 300, false, 0, 300, 2},
      {1, 1, true, 0, 1, 1},
      {1, 800, false, 0, -1, 0},
      {0, 800, true, 0, -1, 0},
      {800, 0, true, 0, -1, 0},
      {800, -5, false, 0, -1, 0},
      // Every writer a session and one more, also where the spool holds fewer.
      {1600, 800, true, 1, 800, 2},
      {1600, 800, true, 4, 800, 5},
      {1600, 800, false, 4, 800, 5},
      {6400, 800, true, 4, 800, 8},
      {500, 800, true, 2, 500, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::make_tuple(c.spool, c.session, c.onTheFly, c.writers)));
    // A size of -1 cannot be a result, so it marks the rows where the settings have to be rejected
    // with an exception.
    if (c.perSession < 0) {
      EXPECT_THROW(ConfigCheck::autoSessions(c.spool, c.session, c.onTheFly, c.writers), Exception);
    } else {
      EXPECT_EQ(ConfigCheck::autoSessions(c.spool, c.session, c.onTheFly, c.writers),
                std::make_pair(c.perSession, c.sessions));
    }
  }
}

TEST(ConfigCheckTest, SpoolTooSmallForTheWritersNamesTheSettingAndTheSize) {
  struct Case {
    int spool, session;
    bool onTheFly;
    int writers;
    // The size the notice must recommend: one session for each writer and one more, plus one image
    // per writer when not on the fly. With 4 writers and 800 MB that is 5 times 800 = 4000 on the
    // fly and 9 times 800 = 7200 otherwise.
    const char* raiseTo;  // nullptr: no notice
  } cases[] = {
      {1600, 800, true, 0, nullptr}, {1600, 800, true, 1, nullptr},  {2400, 800, true, 2, nullptr},
      {1600, 800, true, 2, "2400"},  {1600, 800, true, 4, "4000"},   {4000, 800, true, 4, nullptr},
      {4000, 800, false, 4, "7200"}, {7200, 800, false, 4, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::make_tuple(c.spool, c.session, c.onTheFly, c.writers)));
    const std::string notice = ConfigCheck::spoolSizingNotice(c.spool, c.session, c.onTheFly, c.writers);
    // A spool of exactly the needed size gives no notice, as the rows with 2400, 4000 and 7200 MB
    // show.
    if (!c.raiseTo) {
      EXPECT_EQ(notice, "");
      continue;
    }
    EXPECT_NE(notice.find("Raise maxMBytesInSpoolDir to " + std::string(c.raiseTo)), std::string::npos)
        << notice;
    EXPECT_NE(notice.find(std::to_string(c.writers) + " writers"), std::string::npos) << notice;
  }
}

TEST(ConfigCheckTest, WriterModels) {
  struct Case {
    const char* model;
    bool writer;
  };
  // The names are padded as drives report them. A name that begins with CD-ROM, CDROM or DVD-ROM
  // is a reader even when RW follows, while CDRW8432 is a writer. CW-, LTR- and MP- names count as
  // writers though they do not mention CD-R, and an empty name does not.
  const Case cases[] = {
      {"CD-R   PX-W1210A", true},
      {"CD-ROM CDU-701  ", false},
      {"CD-ROM RW drive ", false},
      {"CDROM RW        ", false},
      {"CW-7585         ", true},
      {"LTR-48246S      ", true},
      {"MP-7060         ", true},
      {"CD-Writer+ 9100 ", true},
      {"DVD-ROM SD-M1612", false},
      {"CDRW8432        ", true},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    EXPECT_EQ(ConfigCheck::isWriterModel(c.model), c.writer);
  }
}

TEST(ConfigCheckTest, ScanbusWithConfiguredWriterMakesOthersReaders) {
  TempDir dir;
  writeFile(dir.file("greeting"), "");
  writeFile(dir.file("waitForCD"), "");
  writeFile(dir.file("config"), "CDwriters = 0,1,0\nspoolDir = /spool\n");
  Config config(dir.file("config"));
  ASSERT_FALSE(config.firstError());
  // The lines go straight into the step that sorts the drives, so no tool is run. They mix usable
  // drives with a tape, a line without an address and the bus heading.
  ConfigCheck(config).applyScanbus(
      {
          "scsibus0:",
          "\t0,0,0\t  0) 'PLEXTOR ' 'CD-R   PX-W4012A' '1.01' Removable CD-ROM",
          "\t0,1,0\t  1) 'YAMAHA  ' 'CRW2100S        ' '1.0H' Removable CD-ROM",
          "\t0,2,0\t  2) 'HP      ' 'C1533A          ' '9503' Removable Tape",
          "\tno address here 'a' 'b' 'c' CD-ROM",
          "\t1,0,0\t100) 'TOSHIBA ' 'DVD-ROM SD-M1612' '1004' Removable CD-ROM",
      },
      1);
  ASSERT_EQ(config.writers.size(), 1u);
  EXPECT_EQ(config.writers[0].device, "0,1,0");
  EXPECT_EQ(config.writers[0].rawDevice, ConfigCheck::rawDevicePath(1));
  EXPECT_EQ(config.writers[0].imageFile, "/spool/cdimage0.iso");
  ASSERT_EQ(config.readers.size(), 2u);
  // By its model this drive is a writer. The configuration names 0,1,0 as the writer, which
  // settles the matter, and the others on the bus become readers.
  EXPECT_EQ(config.readers[0].device, "0,0,0");
  EXPECT_EQ(config.readers[0].type, "CD-R   PX-W4012A");
  EXPECT_EQ(config.readers[1].device, "1,0,0");
  // Drive 2 although it is the fourth device with quotes and the only one on its bus: the tape at
  // 0,2,0 and the line without an address take no number.
  EXPECT_EQ(config.readers[1].rawDevice, ConfigCheck::rawDevicePath(2));
}

// Today's writers, as their scanbus lines name them: the model rule takes
// every one for a reader, so the drive itself is asked.
const struct TodaysWriter {
  const char* vendor;
  const char* model;
} kTodaysWriters[] = {
    {"TSSTcorp", "CDDVDW SH-S223F "}, {"HL-DT-ST", "DVDRAM GH24NSD1 "}, {"HL-DT-ST", "DVDRAM GP50NB40 "},
    {"HL-DT-ST", "BD-RE BH16NS40  "}, {"ATAPI   ", "iHAS124         "}, {"PLEXTOR ", "DVDR   PX-708A  "},
    {"hp      ", "DVD Writer 840b "}, {"MATSHITA", "DVD-RAM UJ-840D "},
};

TEST(ConfigCheckTest, TodaysWritersAreFoundByWhatTheyCanWrite) {
  for (const TodaysWriter& w : kTodaysWriters) {
    SCOPED_TRACE(w.model);
    EXPECT_FALSE(ConfigCheck::isWriterModel(w.model));  // the old rule alone fails them
    TempDir dir;
    writeFile(dir.file("config"), "spoolDir = /spool\n");
    Config config(dir.file("config"));
    std::vector<std::string> asked;
    // The callback stands in for asking the drive. It claims writing for the first address alone,
    // so the sorting has to follow the answer and not the model name.
    ConfigCheck(config).applyScanbus(
        {"scsibus1:",
         std::string("\t1,0,0\t100) '") + w.vendor + "' '" + w.model + "' 'SB04' Removable CD-ROM",
         "\t1,1,0\t101) 'ATAPI   ' 'DVD-ROM DH16NS10' '1.00' Removable CD-ROM"},
        0, [&](const std::string& address, const std::string&) -> std::optional<bool> {
          asked.push_back(address);
          return address == "1,0,0";
        });
    ASSERT_EQ(config.writers.size(), 1u);
    EXPECT_EQ(config.writers[0].device, "1,0,0");
    ASSERT_EQ(config.readers.size(), 1u);
    EXPECT_EQ(config.readers[0].device, "1,1,0");
    // Each drive is asked once and in bus order. The reader is asked as well, since its model name
    // alone no longer settles what it is.
    EXPECT_EQ(asked, (std::vector<std::string>{"1,0,0", "1,1,0"}));
  }
}

TEST(ConfigCheckTest, TheModelRuleDecidesOnlyWhereTheDriveGivesNoAnswer) {
  TempDir dir;
  writeFile(dir.file("config"), "spoolDir = /spool\n");
  Config config(dir.file("config"));
  ConfigCheck(config).applyScanbus({"\t0,0,0\t  0) 'PLEXTOR ' 'CD-R   PX-W1210A' '1.10' Removable CD-ROM",
                                    "\t0,1,0\t  1) 'PLEXTOR ' 'CD-R   PX-W4012A' '1.01' Removable CD-ROM",
                                    "\t0,2,0\t  2) 'TSSTcorp' 'CDDVDW SH-S223F ' 'SB04' Removable CD-ROM"},
                                   0,
                                   [](const std::string& address, const std::string&) -> std::optional<bool> {
                                     if (address == "0,0,0")
                                       return false;       // it says it cannot write: a reader
                                     return std::nullopt;  // no answer: the model decides
                                   });
  // 0,0,0 has the model of a writer but said no, so the answer beats the model. 0,1,0 and 0,2,0
  // gave no answer; the model CD-R makes the first a writer and CDDVDW leaves the second a reader.
  ASSERT_EQ(config.writers.size(), 1u);
  EXPECT_EQ(config.writers[0].device, "0,1,0");
  ASSERT_EQ(config.readers.size(), 2u);
  EXPECT_EQ(config.readers[0].device, "0,0,0");
  EXPECT_EQ(config.readers[1].device, "0,2,0");
}

TEST(ConfigCheckTest, ConfiguredWritersAreNotProbed) {
  TempDir dir;
  // The settings contradict the drives on purpose: the configured writer is a DVD-ROM and the
  // configured reader a BD-RE. The configuration has to win without a question to either drive.
  writeFile(dir.file("config"), "CDwriters = 0,1,0\nCDROMs = 0,0,0\nspoolDir = /spool\n");
  Config config(dir.file("config"));
  int probes = 0;
  ConfigCheck(config).applyScanbus({"\t0,0,0\t  0) 'HL-DT-ST' 'BD-RE BH16NS40  ' '1.02' Removable CD-ROM",
                                    "\t0,1,0\t  1) 'ATAPI   ' 'DVD-ROM DH16NS10' '1.00' Removable CD-ROM"},
                                   0, [&](const std::string&, const std::string&) -> std::optional<bool> {
                                     ++probes;
                                     // Were this consulted, it would make a writer of every drive,
                                     // so a wrong call would show in the lists below as well as in
                                     // the count.
                                     return true;
                                   });
  EXPECT_EQ(probes, 0);
  ASSERT_EQ(config.writers.size(), 1u);
  EXPECT_EQ(config.writers[0].device, "0,1,0");
  ASSERT_EQ(config.readers.size(), 1u);
  EXPECT_EQ(config.readers[0].device, "0,0,0");
}

TEST(ConfigCheckTest, CapabilityListings) {
  using B = std::optional<bool>;
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    B writer;
  };
  // The answer has three values. One "Does write" line is enough for yes, even beside "Does not
  // write DVD-RAM"; "Does not write" lines alone mean no; and without any line on writing there is
  // no answer, which lets the caller try another source instead of taking the drive for a reader.
  const Case cases[] = {
      {"a DVD writer",
       {"Vendor_info    : 'TSSTcorp'", "Identification : 'CDDVDW SH-S223F '",
        "Drive capabilities, per MMC-3 page 2A:", "", "  Does read CD-R media", "  Does write CD-R media",
        "  Does read CD-RW media", "  Does write CD-RW media", "  Does read DVD-ROM media",
        "  Does read DVD-R media", "  Does write DVD-R media", "  Does read DVD-RAM media",
        "  Does not write DVD-RAM media"},
       B(true)},
      {"a reader",
       {"  Does read CD-R media", "  Does not write CD-R media", "  Does read CD-RW media",
        "  Does not write CD-RW media", "  Does read DVD-ROM media", "  Does not write DVD-R media"},
       B(false)},
      {"no answer",
       {"wodim: No such file or directory.", "Cannot open SCSI driver!",
        "For possible targets try 'wodim --devices' or 'wodim -scanbus'."},
       std::nullopt},
      {"other Does lines are no capability", {"  Does support test writing"}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ConfigCheck::writerFromCapabilities(c.lines), c.writer);
  }
}

TEST(ConfigCheckTest, KernelCapabilityTable) {
  // One column per drive, named in the "drive name" row, with sr1 before sr0. The position in that
  // row and not the number in the name selects the column, and the number of tabs between label
  // and values varies.
  const std::string table =
      "CD-ROM information, Id: cdrom.c 3.20 2003/12/17\n"
      "\n"
      "drive name:\t\tsr1\tsr0\n"
      "drive speed:\t\t48\t40\n"
      "Can close tray:\t\t1\t1\n"
      "Can write CD-R:\t\t0\t1\n"
      "Can write CD-RW:\t0\t1\n"
      "Can read DVD:\t\t1\t1\n"
      "Can write DVD-R:\t0\t1\n"
      "Can write DVD-RAM:\t0\t0\n"
      "Can read MRW:\t\t1\t1\n"
      "Can write MRW:\t\t0\t1\n"
      "Can write RAM:\t\t0\t1\n";
  // sr0 has a 1 in several "Can write" rows. sr1 has 0 in all of them, and the 1 in its reading
  // rows must not count. A drive without a column gives no answer instead of a no.
  EXPECT_EQ(ConfigCheck::writerFromKernelTable(table, "sr0"), std::optional<bool>(true));
  EXPECT_EQ(ConfigCheck::writerFromKernelTable(table, "sr1"), std::optional<bool>(false));
  EXPECT_EQ(ConfigCheck::writerFromKernelTable(table, "sr2"), std::nullopt);
  EXPECT_EQ(ConfigCheck::writerFromKernelTable("", "sr0"), std::nullopt);
}

TEST(ConfigCheckTest, VersionLines) {
  using V = std::optional<std::string>;
  struct Case {
    // The parsers share one signature, so a single table can hold the lines for mpg123, sox and
    // ogg123.
    std::optional<std::string> (*parse)(const std::string&);
    const char* line;
    V version;
  };
  // The word "version" is not enough: the help line for --version has no number behind it and is
  // passed over. For sox a program name has to stand before the colon, and for ogg123 the text
  // ends at a colon, so ": note" is cut off.
  const Case cases[] = {
      {ConfigCheck::mpg123Version, "Version 0.59r (1999/Jun/15)", "0.59r"},
      {ConfigCheck::mpg123Version, "\tversion 1.31.2; written and copyright by Michael Hipp", "1.31.2"},
      {ConfigCheck::mpg123Version, "usage: mpg123 [option(s)] [file(s) | URL(s) | -]", std::nullopt},
      {ConfigCheck::mpg123Version, "   --version         print name + version", std::nullopt},
      {ConfigCheck::soxVersion, "sox: Version 12.17.3", "12.17.3"},
      {ConfigCheck::soxVersion, "sox:      SoX v14.4.2", "14.4.2"},
      {ConfigCheck::soxVersion, "Usage summary: [gopts] [[fopts] infile]...", std::nullopt},
      {ConfigCheck::soxVersion, ": Version 1", std::nullopt},
      {ConfigCheck::ogg123Version, "ogg123 from vorbis-tools 1.4.2", "from vorbis-tools 1.4.2"},
      {ConfigCheck::ogg123Version, "ogg123 from vorbis-tools 1.0rc3: note", "from vorbis-tools 1.0rc3"},
      {ConfigCheck::ogg123Version, "ogg123", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(c.parse(c.line), c.version);
  }
  using G = std::optional<std::pair<int, int>>;
  struct GrowCase {
    const char* line;
    G version;
  };
  // Major and minor come back as separate whole numbers, so 5.21 is {5, 21} and ranks above 5.2.
  // The number is found either right behind the name or after the word "version", and a line of
  // another program gives nothing.
  const GrowCase grow[] = {
      {"growisofs 5.21", G({5, 21})},
      {"* growisofs by <appro@fy.chalmers.se>, version 7.1, front-ending to genisoimage: x", G({7, 1})},
      {"* growisofs by <appro@fy.chalmers.se>, front-ending", std::nullopt},
      {"mkisofs 2.01", std::nullopt},
  };
  for (const auto& c : grow) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(ConfigCheck::growisofsVersion(c.line), c.version);
  }
}

TEST(ConfigCheckTest, AboutPageVersionsNameTheInstalledProgram) {
  struct Case {
    std::vector<std::string> lines;
    size_t accepted;
    std::string shown;
  };
  // The last two rows mark the limits: a warning before the accepted line is not shown, and a
  // compatibility line is used itself when no better line follows.
  const Case cases[] = {
      // wodim, as Debian installs it under the name cdrecord.
      {{"Cdrecord-yelling-line-to-tell-frontends-to-use-it-like-version 2.01.01a03-dvd ", "Wodim 1.1.11",
        "Copyright (C) 2006 Cdrkit suite contributors"},
       0,
       "Wodim 1.1.11"},
      // genisoimage, as Debian installs it under the name mkisofs.
      {{"mkisofs 2.01 is not what you see here. This line is only a fake for too clever",
        "GUIs and other frontend applications. In fact, this program is:", "genisoimage 1.1.11 (Linux)"},
       0,
       "genisoimage 1.1.11"},
      {{"genisoimage 1.1.11 (Linux)"}, 0, "genisoimage 1.1.11"},
      {{"Cdrecord-Clone 3.02a09 (x86_64-pc-linux-gnu) Copyright (C) 1995-2016"}, 0, "Cdrecord-Clone 3.02a09"},
      {{"Warning: .mkisofsrc ignored", "mkisofs 2.01 (i686-pc-linux-gnu)"}, 1, "mkisofs 2.01"},
      // A compatibility line with nothing after it keeps its own words.
      {{"mkisofs 2.01 is not what you see here."}, 0, "mkisofs 2.01"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines.at(c.accepted));
    EXPECT_EQ(ConfigCheck::shownVersion(c.lines, c.accepted), c.shown);
  }
}

// The tools installed on this machine, where they are: Debian's cdrecord and
// mkisofs are wodim and genisoimage behind a compatibility line.
TEST(ConfigCheckTest, VersionProbesOfTheInstalledToolsNameThem) {
  std::string cdrecord = ConfigCheck::findInPath("cdrecord");
  std::string mkisofs = ConfigCheck::findInPath("mkisofs");
  // findInPath gives back the bare name when it finds nothing, so a result without a slash means
  // that the tool is not installed.
  if (cdrecord.find('/') == std::string::npos || mkisofs.find('/') == std::string::npos)
    GTEST_SKIP() << "cdrecord or mkisofs not installed";
  TempDir dir;
  writeFile(dir.file("config"), "spoolDir = /spool\n");
  Config config(dir.file("config"));
  // Sets the active paths by hand and then runs the two probes alone, as a full check would need
  // all the other tools and a drive.
  config.item("cdrecordPath").activeValue = cdrecord;
  config.item("mkisofsPath").activeValue = mkisofs;
  ConfigCheck check(config);
  check.probeCdrecord();
  check.probeMkisofs();
  for (const std::string* v : {&config.cdrecordVersion, &config.mkisofsVersion}) {
    SCOPED_TRACE(*v);
    EXPECT_EQ(v->find("is not what"), std::string::npos);
    EXPECT_EQ(v->find("-to-tell-frontends-"), std::string::npos);
    // Needed before the next line: without a space find() gives npos, and npos + 1 is 0, so the
    // first character would be examined instead of the one behind the space.
    ASSERT_NE(v->find(' '), std::string::npos);
    // The text must be a name, a space and a number, as in "Wodim 1.1.11". The cast is there
    // because isdigit is undefined for a negative char.
    EXPECT_TRUE(isdigit(static_cast<unsigned char>((*v)[v->find(' ') + 1])));
  }
  // Debian's: wodim and genisoimage.
  if (config.cdrecordVersion.rfind("Wodim ", 0) != 0 && config.cdrecordVersion.rfind("Cdrecord", 0) != 0)
    ADD_FAILURE() << config.cdrecordVersion;
}

// The whole check on a machine whose only drives carry today's names.
TEST(ConfigCheckTest, MachineWithTodaysWriterDetectsItByItsCapabilities) {
  FakeMachine m;
  m.fixture("cdrecord-dummy -scanbus",
            "scsibus1:\n"
            "\t1,0,0\t100) 'TSSTcorp' 'CDDVDW SH-S223F ' 'SB04' Removable CD-ROM\n");
  // The model CDDVDW fails the model rule, so this listing is what makes the drive a writer. Once
  // it is one, it is inquired too, hence the -inq fixture below.
  m.fixture("cdrecord-dummy dev=1,0,0 -prcap",
            "Drive capabilities, per MMC-3 page 2A:\n\n  Does read CD-R media\n"
            "  Does write CD-R media\n  Does write DVD-R media\n");
  m.fixture("cdrecord-dummy dev=1,0,0 -inq",
            "Vendor_info    : 'TSSTcorp'\nIdentification : 'CDDVDW SH-S223F '\n"
            "Revision       : 'SB04'\n");
  auto config = m.check();
  ASSERT_FALSE(config->firstError()) << config->firstError()->message();
  ASSERT_EQ(config->writers.size(), 1u);
  EXPECT_EQ(config->writers[0].device, "1,0,0");
  EXPECT_EQ(config->writers[0].type, "TSSTcorp CDDVDW SH-S223F SB04");

  // Without the capability answer the old rule fails the machine.
  m.fixture("cdrecord-dummy dev=1,0,0 -prcap", "", 1);
  // A second Config on the same machine. With no capability answer and simulation on, the model
  // rule decides, and it takes the drive for a reader.
  auto old = m.check();
  ASSERT_TRUE(old->firstError());
  EXPECT_EQ(old->firstError()->message(), "Cannot autodetect the CDwriter.");
}

// Without a capability listing the kernel's table decides, on a real
// machine only; without either, the model rule.
TEST(ConfigCheckTest, KernelTableAnswersWhenCdrecordDoesNot) {
  FakeMachine m;
  m.set("simulation", "off");  // the check then fails at the missing raw devices: no matter here
  m.fixture("cdrecord dev=1,0,0 -prcap", "wodim: No such file or directory.\nCannot open SCSI driver!\n", 1);
  m.fixture("cdrecord dev=1,1,0 -prcap", "  Does not write CD-R media\n");
  auto config = m.check();
  ASSERT_EQ(config->getActiveValue("cdrecordPath"), m.bin("cdrecord"));
  // A new check over the Config already filled in, so that probeWriter runs the cdrecord path
  // resolved above.
  ConfigCheck check(*config);
  // Points away from the table of the running system, so that the drives of the test machine
  // cannot influence the answers.
  check.setKernelTablePath(m.path("no-such-table"));
  EXPECT_EQ(check.probeWriter("1,0,0", "/dev/sr0"), std::nullopt) << "no table where it is missing";
  writeFile(m.path("cdrom-info"),
            "CD-ROM information, Id: cdrom.c 3.20 2003/12/17\n\ndrive name:\t\tsr1\tsr0\n"
            "Can write CD-R:\t\t0\t1\nCan write DVD-R:\t0\t1\n");
  check.setKernelTablePath(m.path("cdrom-info"));
  EXPECT_EQ(check.probeWriter("1,0,0", "/dev/sr0"), std::optional<bool>(true));
  // scd1 is another name for sr1 on Linux and has to find the same column, where the write rows
  // hold 0.
  EXPECT_EQ(check.probeWriter("1,0,0", "/dev/scd1"), std::optional<bool>(false));
  // cdrecord's answer comes first.
  EXPECT_EQ(check.probeWriter("1,1,0", "/dev/sr0"), std::optional<bool>(false));
}

TEST(ConfigCheckTest, InquiryTakesTheModelUnderEitherSpelling) {
  FakeMachine m;
  // The healthy machine spells the field "Identifikation", this one "Identification"; both have to
  // give the model. The closing line of the listing also describes the device and must not get
  // into the type.
  m.fixture("cdrecord-dummy dev=0,1,0 -inq",
            "Device type    : Removable CD-ROM\n"
            "Vendor_info    : 'ASUS    '\n"
            "Identification : 'DRW-24D3ST      '\n"
            "Revision       : '1.01'\n"
            "Device seems to be: Generic mmc2 DVD-R/DVD-RW.\n");
  auto config = m.check();
  ASSERT_FALSE(config->firstError()) << config->firstError()->message();
  ASSERT_EQ(config->writers.size(), 1u);
  EXPECT_EQ(config->writers[0].type, "ASUS DRW-24D3ST 1.01");
}

TEST(ConfigCheckTest, FindInPath) {
  TempDir dir;
  writeFile(dir.file("tool"), "");
  const char* old = getenv("PATH");
  // Copied before the first setenv, which may make the pointer returned by getenv invalid.
  std::string saved = old ? old : "";
  // The first entry does not exist, so the search has to go on past it to the second.
  setenv("PATH", ("/nonexistent-kelvane:" + dir.path()).c_str(), 1);
  EXPECT_EQ(ConfigCheck::findInPath("tool"), dir.file("tool"));
  EXPECT_EQ(ConfigCheck::findInPath("absent-tool"), "absent-tool");
  // A name containing a slash is a path already and comes back unchanged, even though a file named
  // tool lies in the directory searched.
  EXPECT_EQ(ConfigCheck::findInPath("./tool"), "./tool");
  // Without PATH there is nothing to search, and the name comes back as for a tool that is not
  // found.
  unsetenv("PATH");
  EXPECT_EQ(ConfigCheck::findInPath("tool"), "tool");
  setenv("PATH", saved.c_str(), 1);
}

TEST(ConfigCheckTest, TLSSettingsAreCheckedWithAdvice) {
  TempDir dir;
  const auto cert = testing::TestCertificate::make(dir.path());
  const auto other = testing::TestCertificate::make(dir.path(), "other");
  // The key is the right one, so the mode is the only thing wrong with it; 0644 lets everybody
  // read it.
  writeFile(dir.file("open.key"), testing::readFile(cert.keyFile));
  chmod(dir.file("open.key").c_str(), 0644);
  // The other way round: a mode that passes, but a certificate where a key should be. The 0600 is
  // needed to get past the test of the mode to the reading of the key.
  writeFile(dir.file("cert-as.key"), testing::readFile(cert.certificateFile));
  chmod(dir.file("cert-as.key").c_str(), 0600);
  // Has the right first and last line but no valid body, so it fails when it is parsed and not
  // when it is looked for.
  writeFile(dir.file("junk.pem"), "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n");
  struct Case {
    std::string certificate, key;
    bool only;
    const char* message;  // part of the error, "" when the settings pass
  };
  // Each failing row with two files has one thing wrong, so the message belongs to that fault
  // alone. The first row shows that TLS may be left out altogether as long as TLSonly is off.
  const Case cases[] = {
      {"", "", false, ""},
      {cert.certificateFile, cert.keyFile, true, ""},
      {"", "", true, "TLSonly is on but no TLScertificateFile and TLSkeyFile are set"},
      {cert.certificateFile, "", false, "TLScertificateFile is set but TLSkeyFile is not"},
      {"", cert.keyFile, false, "TLSkeyFile is set but TLScertificateFile is not"},
      {cert.certificateFile, dir.file("missing.key"), false, "Cannot find TLSkeyFile "},
      {dir.file("missing.pem"), cert.keyFile, false, "Cannot find TLScertificateFile "},
      {cert.certificateFile, dir.file("open.key"), false, " may be read by everybody"},
      {cert.certificateFile, other.keyFile, false, "The key does not belong to the certificate in "},
      {dir.file("junk.pem"), cert.keyFile, false, "Cannot use the certificate file "},
      {cert.certificateFile, dir.file("cert-as.key"), false, "Cannot read the key file "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.certificate + " / " + c.key);
    // The file does not exist, so the Config holds its defaults, and the three TLS fields below
    // are all that differs from row to row.
    Config config(dir.file("no-such-config"));
    config.TLScertificateFile = c.certificate;
    config.TLSkeyFile = c.key;
    config.TLSonly = c.only;
    try {
      ConfigCheck(config).checkTLS();
      // Reached when the check accepted the settings, which is right only for rows with an empty
      // message.
      EXPECT_STREQ(c.message, "");
    } catch (const Exception& e) {
      // Needed because every string contains the empty one: without this line an unexpected error
      // in a row that should pass would satisfy the search below.
      EXPECT_NE(*c.message, '\0') << e.message();
      EXPECT_NE(e.message().find(c.message), std::string::npos) << e.message();
      // Advice is required with every error except those with "Cannot find" in the expected text,
      // where it may be missing.
      EXPECT_FALSE(e.advice().empty() && std::string(c.message).find("Cannot find") == std::string::npos)
          << "no advice for " << e.message();
    }
  }
}

}  // namespace
}  // namespace kelvane
