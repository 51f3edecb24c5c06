// A job of several copies whose copy fails (a write error, a failed
// verification) writes that copy again on the next blank, up to
// extraDiscsPerJob extra discs: end to end on the simulated writer, which
// feeds a blank whenever its tray opens, with every disc taken out read back.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "testing/IsoFiles.h"
#include "testing/SimulatedBurn.h"

namespace kelvane::testing {
namespace {

class ReRecordingTest : public SimulatedBurnTest {
 protected:
  /// The serial numbers of the discs taken out of writer 0, in order.
  std::vector<long> removedDiscs() {
    std::istringstream lines(vdrive({"list"}));
    std::vector<long> serials;
    int drive = -1;
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("drive ", 0) == 0) ++drive;
      if (drive != 0 || line.find("  removed:") != 0) continue;
      std::istringstream words(line.substr(10));
      for (long serial; words >> serial;) serials.push_back(serial);
    }
    std::sort(serials.begin(), serials.end());  // in the order they went in
    return serials;
  }

  /// The files of the first session of a disc taken out of writer 0; empty
  /// when it holds none.
  Tree discFiles(long serial) {
    const std::string dir = work_.file("export" + std::to_string(serial));
    vdrive({"export", "0", dir, "--removed", std::to_string(serial)});
    if (!std::filesystem::exists(dir + "/session1.iso")) return {};
    return isoFiles(dir + "/session1.iso", dir + "/files", true);
  }

  /// burnSession on an empty writer, a fresh blank put in whenever the job
  /// asks for one (as a user would; the verification's reload of the disc
  /// must not bring a new one, so the drive feeds none of itself). Every
  /// line of the reply.
  std::vector<std::string> burnFeedingBlanks() {
    vdrive({"remove", "0"});
    client_->sendLine("burnSession");
    std::vector<std::string> lines;
    const auto deadline = std::chrono::steady_clock::now() + 180s;
    while (std::chrono::steady_clock::now() < deadline) {
      std::optional<std::string> line = client_->readLine(1s);
      if (!line) continue;
      lines.push_back(*line);
      if (ProtocolClient::isFinal(*line)) break;
      if (*line == "HINT writer reserved") vdrive({"insert", "0", "cd-r"});
    }
    return lines;
  }

  /// A verify tool that changes a byte on the disc at its first run only.
  std::string verifyFailingOnce() {
    const std::string flag = work_.file("verified-once");
    return verifyWrapper("if [ ! -e '" + flag + "' ]; then touch '" + flag + "'\n" + changeMarkerByte() +
                         "\nfi");
  }
};

TEST_F(ReRecordingTest, AFailedCopyIsWrittenAgainOnTheNextBlank) {
  const std::string writeError = "write error";
  struct Case {
    const char* name;
    std::string extraDiscs;
    int faults;                     // write errors injected, one per write
    bool verifyFailsOnce;           // instead: the first verification fails
    std::vector<std::string> told;  // in order, besides the job's steps
    std::string final;
    int goodDiscs;  // discs holding the session, after the bad ones
    int badDiscs;
  } cases[] = {
      {"a write error",
       "1",
       1,
       false,
       {"INFO Copy 1 of 2 failed: write error", "INFO Copy 1 is written again on the next blank.",
        "INFO The disc ejected from the CD-writer No. 1 is bad (copy 1: write error)."},
       "OK cdrecord success: 2 good discs, 1 failed",
       2,
       1},
      {"a failed verification",
       "1",
       0,
       true,
       {"HINT verifying", "INFO Copy 1 of 2 failed: 1 verify errors",
        "INFO The disc ejected from the CD-writer No. 1 is bad (copy 1: 1 verify errors).", "HINT verifying",
        "HINT verifying"},
       "OK cdrecord success: 2 good discs, 1 failed",
       2,
       1},
      {"more failures than extra discs",
       "1",
       2,
       false,
       {"INFO Copy 1 of 2 failed: write error"},
       "ERR write error (0 good discs, 2 failed)",
       0,
       2},
      {"no extra discs", "0", 1, false, {}, "ERR write error", 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string> config = {{"CDwriters", "0,0,0"},
                                                 {"ejectOnDone", "on"},
                                                 {"extraDiscsPerJob", c.extraDiscs},
                                                 {"failuresToOutOfService", "0"}};
    if (c.verifyFailsOnce) config["verifyPath"] = verifyFailingOnce();
    start(config);
    if (c.faults > 0)
      vdrive({"fault", "0", "sense", "3", "0C", "0", writeError, "--at", "50", "--times",
              std::to_string(c.faults)});
    const Tree tree = sampleTree();
    upload("copies", tree);
    ASSERT_EQ("OK ", client_->final("setCopies 2"));
    if (c.verifyFailsOnce) {
      ASSERT_EQ("OK ", client_->final("setVerify"));
    }
    std::vector<std::string> reply = burnFeedingBlanks();
    expectInOrder(reply, c.told);
    EXPECT_EQ(c.final, reply.back()) << all(reply);
    if (c.told.empty()) {
      EXPECT_TRUE(startingWith(reply, "INFO Copy ").empty()) << all(reply);
    }

    // Every disc came out (the bad ones at once, the good ones at the end,
    // the last by the next insertion): the bad ones first, then the copies.
    vdrive({"insert", "0", "cd-r"});
    const std::vector<long> removed = removedDiscs();
    ASSERT_GE(removed.size(), static_cast<size_t>(c.badDiscs + c.goodDiscs)) << vdrive({"list"});
    const size_t first = removed.size() - static_cast<size_t>(c.badDiscs + c.goodDiscs);
    for (int i = 0; i < c.badDiscs + c.goodDiscs; ++i) {
      SCOPED_TRACE("disc " + std::to_string(i + 1));
      const Tree files = discFiles(removed[first + static_cast<size_t>(i)]);
      if (i >= c.badDiscs) {
        EXPECT_TRUE(files == tree) << files.size() << " entries";
      } else if (c.verifyFailsOnce) {
        EXPECT_NE(files.at("readme.txt"), tree.at("readme.txt")) << "the bad disc was not the changed one";
      }
    }
    // The history has a line for every disc.
    const std::string sessions = readFile(daemon_->logDir() + "/sessions");
    int ok = 0;
    for (size_t at = sessions.find(" S OK\n"); at != std::string::npos; at = sessions.find(" S OK\n", at + 1))
      ++ok;
    EXPECT_EQ(ok, c.goodDiscs) << sessions;
    EXPECT_EQ(static_cast<int>(std::count(sessions.begin(), sessions.end(), '\n')), c.goodDiscs + c.badDiscs)
        << sessions;
    const std::string output = daemon_->output();
    EXPECT_EQ(output.find("Sanitizer"), std::string::npos) << output;
    client_.reset();
    daemon_.reset();
  }
}

}  // namespace
}  // namespace kelvane::testing
