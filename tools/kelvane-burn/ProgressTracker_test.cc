/*
 * Feeds server lines to a tracker and checks the event, stage label, percent and text after each
 * one. The table-driven tests go through play(), which keeps one tracker for a whole table, so
 * each row depends on the rows above it. The upload test calls the tracker directly, because
 * upload progress comes from byte counts and not from server lines.
 */
#include "kelvane-burn/ProgressTracker.h"

#include <gtest/gtest.h>

#include <vector>

namespace kelvane::burn {
namespace {

using Kind = ProgressEvent::Kind;

// One server line with all that should be visible after it. Label and percent describe the
// tracker's lasting state, so a row whose line changes nothing repeats the values of the row
// before.
struct Step {
  const char* line;
  Kind kind;
  const char* label;  // the stage label after the line
  double percent;     // -1: not known
  const char* text;   // the event's text, or the state's detail for progress
};

// Runs the steps in order on a single tracker. SCOPED_TRACE adds the server line to a failure
// message, since all rows share the same assertions.
void play(Job job, int copies, const std::vector<Step>& steps) {
  ProgressTracker tracker(job, copies);
  for (const Step& s : steps) {
    SCOPED_TRACE(s.line);
    ProgressEvent e = tracker.interpret(s.line);
    EXPECT_EQ(s.kind, e.kind);
    EXPECT_EQ(s.label, tracker.stageLabel());
    EXPECT_DOUBLE_EQ(s.percent, tracker.state().percent);
    // Stage and progress events carry an empty text and leave their news in the state, so for
    // these the detail is compared instead.
    if (s.kind == Kind::kProgress || s.kind == Kind::kStage)
      EXPECT_EQ(s.text, tracker.state().detail);
    else
      EXPECT_EQ(s.text, e.text);
  }
}

// Besides the normal order, the rows hold the edge cases: a percentDone before any stage is
// ignored, a tool line showing 45.67% moves nothing until the matching HINT comes, "0 of 0" keeps
// the percent unknown, and 140 is cut to 100. "image ready" keeps the detail "2.4 MB", while the
// next stage clears it.
TEST(ProgressTrackerTest, DataBurnGoesThroughItsStages) {
  play(Job::kBurn, 1,
       {
           {"HINT rank 2", Kind::kMessage, "", -1, "Waiting in the queue: 2 ahead"},
           {"HINT rank 1", Kind::kMessage, "", -1, "Waiting in the queue: 1 ahead"},
           {"INFO The CD-writer No. 1 (X) was reserved for 10 minutes.", Kind::kMessage, "", -1,
            "The CD-writer No. 1 (X) was reserved for 10 minutes."},
           {"HINT writer reserved", Kind::kMessage, "", -1, "Writer reserved, waiting for a disc"},
           {"HINT CD detected", Kind::kMessage, "", -1, "CD detected"},
           {"HINT percentDone 50.000000", Kind::kNothing, "", -1, ""},
           {"HINT blanking TOC", Kind::kStage, "Blanking the TOC", -1, ""},
           {"HINT percentDone 100.000000", Kind::kProgress, "Blanking the TOC", 100, ""},
           {"HINT making image", Kind::kStage, "Making the image", -1, ""},
           {"HINT msinfo 0 0", Kind::kNothing, "Making the image", -1, ""},
           {"MKISOFS  45.67% done, estimate finish", Kind::kToolLine, "Making the image", -1,
            "MKISOFS  45.67% done, estimate finish"},
           {"HINT percentDone 45.670000", Kind::kProgress, "Making the image", 45.67, ""},
           {"HINT KByte 2468", Kind::kProgress, "Making the image", 45.67, "2.4 MB"},
           {"HINT image ready", Kind::kProgress, "Making the image", 100, "2.4 MB"},
           {"HINT cdrecord started", Kind::kStage, "Writing", -1, ""},
           {"HINT capacity 719694 719694 0", Kind::kMessage, "Writing", -1,
            "Disc capacity 702.8 MB, 0.0 MB free"},
           {"HINT Track 01: 0 of 0", Kind::kProgress, "Writing", -1, "0 of 0 MB"},
           {"HINT Track 01: 12 of 300", Kind::kProgress, "Writing", 4, "12 of 300 MB"},
           {"HINT Track 01: 300 of 300", Kind::kProgress, "Writing", 100, "300 of 300 MB"},
           {"HINT fixating", Kind::kStage, "Fixating", -1, ""},
           {"HINT CD was closed", Kind::kMessage, "Fixating", -1, "CD was closed"},
           {"HINT verifying", Kind::kStage, "Verifying", -1, ""},
           {"KLVverify 50", Kind::kToolLine, "Verifying", -1, "KLVverify 50"},
           {"HINT percentDone 51", Kind::kProgress, "Verifying", 51, ""},
           {"HINT percentDone 140", Kind::kProgress, "Verifying", 100, ""},
           {"OK cdrecord success", Kind::kFinal, "Verifying", 100, "OK cdrecord success"},
       });
}

// The same "cdrecord started" must give Blanking, Copying or Writing depending on the job passed
// to the constructor. The ERR row shows that a failure leaves the stage and its 50% standing.
TEST(ProgressTrackerTest, JobKindDecidesWhatTheToolStartMeans) {
  play(Job::kBlank, 1,
       {
           {"HINT cdrecord started", Kind::kStage, "Blanking", -1, ""},
           {"HINT percentDone 50.000000", Kind::kProgress, "Blanking", 50, ""},
           {"ERR unknown cdrecord error", Kind::kFinal, "Blanking", 50, "ERR unknown cdrecord error"},
       });
  // No disc is announced in this table, so the label stays empty until the tool starts. 120 of 600
  // then gives 20%.
  play(Job::kCopy, 1,
       {
           {"INFO Please insert the master CD into the CD-ROM drive No. 1!", Kind::kMessage, "", -1,
            "Please insert the master CD into the CD-ROM drive No. 1!"},
           {"HINT cdrecord started", Kind::kStage, "Copying", -1, ""},
           {"HINT Track 01: 120 of 600", Kind::kProgress, "Copying", 20, "120 of 600 MB"},
       });
  // A DVD+RW write reports percentDone, not Track lines.
  play(Job::kBurn, 1,
       {
           {"HINT growisofs started", Kind::kStage, "Writing", -1, ""},
           {"HINT percentDone 12.500000", Kind::kProgress, "Writing", 12.5, ""},
       });
  // A Track line without the start word still opens the writing stage.
  play(Job::kBurn, 1, {{"HINT Track 01: 5 of 10", Kind::kStage, "Writing", 50, "5 of 10 MB"}});
}

// The second "CD detected" arrives while the stage is still Writing and changes its label to copy
// 2 at once, without a stage event. With one copy the count also rises, but no suffix is shown.
TEST(ProgressTrackerTest, CopiesAreCountedByTheDiscsDetected) {
  play(Job::kBurn, 2,
       {
           {"HINT CD detected", Kind::kMessage, "", -1, "CD detected (copy 1 of 2)"},
           {"HINT cdrecord started", Kind::kStage, "Writing (copy 1 of 2)", -1, ""},
           {"HINT CD detected", Kind::kMessage, "Writing (copy 2 of 2)", -1, "CD detected (copy 2 of 2)"},
           {"HINT making image", Kind::kStage, "Making the image (copy 2 of 2)", -1, ""},
       });
}

TEST(ProgressTrackerTest, UploadProgressCountsBytes) {
  ProgressTracker tracker(Job::kBurn, 1);
  // 4 << 20 is 4 MiB, so the 1 << 20 bytes reported below make exactly 25% and "1.0 of 4.0 MB".
  EXPECT_EQ(Kind::kStage, tracker.startUpload(4 << 20).kind);
  EXPECT_EQ("Uploading", tracker.stageLabel());
  // Zero and not -1: startUpload() has already reported 0 bytes itself, although the event it
  // returned was the stage one.
  EXPECT_DOUBLE_EQ(0, tracker.state().percent);
  EXPECT_EQ(Kind::kProgress, tracker.uploaded(1 << 20).kind);
  EXPECT_DOUBLE_EQ(25, tracker.state().percent);
  EXPECT_EQ("1.0 of 4.0 MB", tracker.state().detail);
  // The server's replies to the uploads change nothing.
  EXPECT_EQ(Kind::kFinal, tracker.interpret("OK file continued").kind);
  // The stage is still the upload, so a server percentage must not replace the 25% worked out from
  // bytes.
  EXPECT_EQ(Kind::kNothing, tracker.interpret("HINT percentDone 99").kind);
  EXPECT_DOUBLE_EQ(25, tracker.state().percent);
  // Nothing to send is done at once.
  tracker.startUpload(0);
  // A total of 0 takes the branch that avoids dividing by zero and counts as complete. The second
  // startUpload() also replaces the earlier total and progress.
  EXPECT_DOUBLE_EQ(100, tracker.state().percent);
}

}  // namespace
}  // namespace kelvane::burn
