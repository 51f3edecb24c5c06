// Verification and cdrdao copies end to end: the daemon writes on the
// simulated drives and compares the discs with KLVverify-dummy.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testing/SimulatedBurn.h"

namespace kelvane::testing {
namespace {

using namespace std::chrono_literals;

using VerifyBurnTest = SimulatedBurnTest;

// Each case starts the daemon afresh, because the wrapper around the verify tool is set through
// the configuration. The upload and the burn are the same in both cases, so only the script that
// runs between writing and comparing can change the outcome.
TEST_F(VerifyBurnTest, DataSessionIsVerifiedAndAChangedByteFailsIt) {
  struct Case {
    const char* name;
    std::string script;  // run before the comparison
    const char* final;
  } cases[] = {
      {"the disc as written", "", "OK cdrecord success"},
      {"a byte changed on the disc", changeMarkerByte(), "ERR 1 verify errors"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start({{"verifyPath", verifyWrapper(c.script)}});
    vdrive({"insert", "0", "cd-r"});
    upload("verified", sampleTree());
    ASSERT_EQ("OK ", client_->final("setVerify"));
    std::vector<std::string> reply = client_->command("burnSession", 120s);
    expectInOrder(reply, {"HINT cdrecord started", "HINT verifying", c.final});
    EXPECT_FALSE(startingWith(reply, "KLVverify ").empty()) << all(reply);
    EXPECT_FALSE(startingWith(reply, "HINT percentDone").empty());
    // The changed byte is the first of readme.txt, hence "byte 0". The history keeps the result as
    // a single word: the reply "ERR 1 verify errors" is found there as "1_verify_errors".
    if (std::string(c.final).starts_with("ERR")) {
      EXPECT_TRUE(contains(reply, "KLVverify error: readme.txt: differs at byte 0")) << all(reply);
      EXPECT_NE(history("sessions").find(" S 1_verify_errors\n"), std::string::npos) << history("sessions");
    }
  }
}

// Both cases ask for verification and must still succeed without a comparison or any line from the
// verify tool. They share one daemon and one client connection.
TEST_F(VerifyBurnTest, AudioAndSimulatedWritesAreNotVerified) {
  start();
  std::string wav = work_.file("tone.wav");
  std::string out;
  // One second of a 440 Hz sine, generated without an input file, as 16-bit stereo at 44100 Hz,
  // the sample format of an audio CD.
  ASSERT_EQ(0, runCommand({"/usr/bin/sox", "-n", "-r", "44100", "-c", "2", "-b", "16", wav, "synth", "1",
                           "sine", "440"},
                          &out))
      << out;
  struct Case {
    const char* name;
    bool audio;
  } cases[] = {{"audio session", true}, {"simulated write", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vdrive({"insert", "0", "cd-r"});
    if (c.audio) {
      uploadTrack("audio", "wav", wav);
    } else {
      upload("simulated", sampleTree());
    }
    ASSERT_EQ("OK ", client_->final("setVerify"));
    // With the laser off nothing is written to the disc, so there would be no content to compare.
    if (!c.audio) {
      ASSERT_EQ("OK ", client_->final("setLaserOff"));
    }
    std::vector<std::string> reply = client_->command("burnSession", 120s);
    EXPECT_EQ("OK cdrecord success", reply.back()) << all(reply);
    EXPECT_FALSE(contains(reply, "HINT verifying")) << all(reply);
    EXPECT_TRUE(startingWith(reply, "KLVverify").empty());
    // The daemon is not restarted between the cases, so the options of one must not reach the
    // next.
    client_->final("resetOptions");
  }
}

// The first case prints a line that looks like an error while the comparison itself finds nothing,
// and the burn must succeed. The second has one real difference, which the final reply counts in a
// wording of its own, unlike that of a data session.
TEST_F(VerifyBurnTest, ImageTrackCountsOnlyTheToolsResult) {
  struct Case {
    const char* name;
    std::string script;
    const char* final;
  } cases[] = {
      {"error lines alone", "echo 'error: noise the tool printed'", "OK cdrecord success"},
      {"a byte changed", changeMarkerByte(), "ERR verify failed: 1 differences or read errors"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start({{"verifyPath", verifyWrapper(c.script)}});
    vdrive({"insert", "0", "cd-r"});
    // The sample tree is packed into an ISO image first and sent as one track, where a data
    // session uploads the files one by one.
    uploadTrack("image", "iso", makeIso("image", sampleTree()));
    ASSERT_EQ("OK ", client_->final("setVerify"));
    std::vector<std::string> reply = client_->command("burnSession", 120s);
    expectInOrder(reply, {"HINT verifying", c.final});
  }
}

TEST_F(VerifyBurnTest, CdrdaoCopyOfADataMasterIsVerified) {
  start({{"cdrdao", "on"}, {"copySupport", "on"}});
  ASSERT_EQ("OK ", client_->final("setVerify"));
  // The "CDRECORD Wrote " line expected below is the writing tool's own output, passed on to the
  // client because of this option.
  ASSERT_EQ("OK ", client_->final("setShowCdrecord"));
  std::vector<std::string> reply = startCopy(makeIso("master", sampleTree()), {});
  expectInOrder(reply, {"HINT cdrecord started", "HINT verifying", "OK cdrecord success"});
  EXPECT_FALSE(startingWith(reply, "HINT Track 01: ").empty()) << all(reply);
  EXPECT_FALSE(startingWith(reply, "CDRECORD Wrote ").empty()) << all(reply);
  EXPECT_NE(history("sessions").find(" C OK\n"), std::string::npos);
}

// The tool's message becomes the final reply behind the protocol's "ERR ", which is why the word
// appears twice in "ERR ERROR:". The history must not list the copy as "C OK" either.
TEST_F(VerifyBurnTest, CdrdaoFailureFailsTheCopy) {
  start({{"cdrdao", "on"}, {"copySupport", "on"}});
  // A writer disc that is not empty: the tool refuses and ends with an error.
  std::vector<std::string> reply =
      startCopy(makeIso("master", sampleTree()), {"--image", makeIso("old", {{"old.txt", "old\n"}})});
  EXPECT_EQ("ERR ERROR: Medium in recorder is not empty.", reply.back()) << all(reply);
  EXPECT_FALSE(contains(reply, "OK cdrecord success"));
  EXPECT_EQ(std::string::npos, history("sessions").find(" C OK\n"));
}
TEST_F(VerifyBurnTest, DVDPlusRWSessionsAreVerified) {
  // The second session grows the file system in place; both are compared.
  start({{"DVDSupport", "on"}});
  // Inserted once, before the loop, so that the second burn meets the disc the first one wrote.
  vdrive({"insert", "0", "dvd+rw", "--formatted"});
  for (const char* name : {"first", "second"}) {
    SCOPED_TRACE(name);
    // The file names differ, first.txt and second.txt, so the second session adds a file instead
    // of replacing one.
    upload(name, {{std::string(name) + ".txt", kMarker + " " + name + "\n"}});
    ASSERT_EQ("OK ", client_->final("setMedium DVD+RW"));
    ASSERT_EQ("OK ", client_->final("setVerify"));
    std::vector<std::string> reply = client_->command("burnSession", 120s);
    expectInOrder(reply, {"HINT growisofs started", "HINT verifying", "OK cdrecord success"});
    EXPECT_FALSE(startingWith(reply, "KLVverify verified").empty()) << all(reply);
  }
}

}  // namespace
}  // namespace kelvane::testing
