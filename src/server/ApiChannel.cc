/*
 * Turns a job's typed events and texts into numbered JSON events in a bounded queue, from which
 * followers pick up what came after the last id they saw. beginJob() opens the log, the reporting
 * calls add to it through push(), and endJob() closes it; events reported outside that span are
 * dropped, so result() has to come before endJob(). Beside this, the thread doing the work
 * brackets it with armCancel() and disarmCancel(), and cancel() writes a byte into that pipe from
 * another thread. One mutex covers the log and the pipe's descriptors.
 */
#include "server/ApiChannel.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <functional>

#include "base/Exception.h"
#include "net/InputStream.h"
#include "web/JsonWriter.h"

namespace kelvane {
namespace {

// The API's name of the stage a job reached; nullptr for the stage words
// that the API passes on as plain hints.
const char* apiStage(JobStage stage) {
  switch (stage) {
    case JobStage::kWriterReserved:
      return "waitingForDisc";
    case JobStage::kDiscDetected:
      return "discDetected";
    case JobStage::kBlankingTOC:
      return "blanking";
    case JobStage::kMakingImage:
      return "makingImage";
    case JobStage::kCdrecordStarted:
    case JobStage::kGrowisofsStarted:
    case JobStage::kDvdFormatStarted:
      return "writing";
    case JobStage::kFixating:
      return "fixating";
    case JobStage::kVerifying:
      return "verifying";
    case JobStage::kImageReady:
    case JobStage::kDiscClosed:
      return nullptr;
  }
  return nullptr;
}

// The code a page words a failed job's text by: the waits' ends that tell
// the user what to do next; any other failure is the tool's own text.
const char* failureCode(const std::string& text) {
  // The match is on the whole text, so rewording one of these messages where it is raised silently
  // turns its code into "failed".
  static const struct {
    const char* text;
    const char* code;
  } kKnown[] = {
      {"reservation timeout", "reservationTimeout"},
      {"reservation cancelled", "reservationCancelled"},
      {"waiting for writer cancelled", "waitCancelled"},
      {"waiting for reader cancelled", "waitCancelled"},
      {"no free CD writer", "noFreeWriter"},
      {"no free CD-ROM drive", "noFreeReader"},
  };
  for (const auto& known : kKnown)
    if (text == known.text) return known.code;
  return "failed";
}

}  // namespace

ApiChannel::ApiChannel(Estimate estimate) : estimate_(std::move(estimate)) {}

// Defined here because the header only declares InputStream, and unique_ptr needs the complete
// type to delete it.
ApiChannel::~ApiChannel() = default;

void ApiChannel::armCancel() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw Exception::fromErrno("pipe2");
  // Owned at once, so both ends are closed if creating the stream throws. Moving the descriptors
  // into the members later keeps their numbers, so the stream's stays valid.
  UniqueFd read(fds[0]), write(fds[1]);
  cancelInput_ = std::make_unique<InputStream>(read.get(), 64);
  MutexLock lock(mutex_);
  cancelRead_ = std::move(read);
  cancelWrite_ = std::move(write);
}

void ApiChannel::disarmCancel() {
  MutexLock lock(mutex_);
  // The input stream reads the pipe; both go together, the stream first.
  cancelInput_.reset();
  cancelWrite_.reset();
  cancelRead_.reset();
}

InputStream& ApiChannel::cancelInput() {
  if (!cancelInput_) throw Exception("no request or job runs");
  return *cancelInput_;
}

bool ApiChannel::cancel() {
  // Held during the write so that disarmCancel() cannot close the descriptor in between. The byte
  // stays in the pipe until read, so a cancel that comes before the wait looks is not lost.
  MutexLock lock(mutex_);
  if (!cancelWrite_) return false;
  char byte = 'c';
  ssize_t n;
  do {
    n = ::write(cancelWrite_.get(), &byte, 1);
  } while (n < 0 && errno == EINTR);
  return n == 1;
}

// Beyond kMaxEvents the oldest events go. Ids keep counting, so a follower that asks for events
// after 5 when the oldest kept is 9 simply continues at 9.
void ApiChannel::push(const std::string& type, const std::string& json) {
  events_.push_back({nextId_++, type, json});
  while (events_.size() > kMaxEvents) events_.pop_front();
  changed_.notify_all();
}

void ApiChannel::stage(const std::string& name) {
  stage_ = name;
  // No percentage equals -1, so the first figure of the new stage is reported even if it is 0 or
  // the same as the last one.
  percent_ = -1;
  JsonWriter w;
  w.beginObject().key("stage").value(name).endObject();
  push("stage", w.text());
}

void ApiChannel::text(const char* type, const std::string& text) {
  JsonWriter w;
  w.beginObject().key("text").value(text).endObject();
  push(type, w.text());
}

// Makes no event itself; it only stores what info() and result() add. It must follow beginJob(),
// which clears these fields.
void ApiChannel::reserved(int writerNo, const std::string& writerType, int minutes, time_t deadline) {
  MutexLock lock(mutex_);
  writerNo_ = writerNo;
  writerType_ = writerType;
  minutes_ = minutes;
  deadline_ = deadline;
}

void ApiChannel::info(const std::string& text) {
  MutexLock lock(mutex_);
  if (!jobRunning_) return;
  JsonWriter w;
  w.beginObject().key("text").value(text);
  if (writerNo_ > 0) {
    w.key("writer").value(writerNo_).key("writerType").value(writerType_).key("minutes").value(minutes_);
    w.key("deadline").value(static_cast<int64_t>(deadline_));
  }
  w.endObject();
  push("reservation", w.text());
}

void ApiChannel::hint(const std::string& text) {
  MutexLock lock(mutex_);
  // The parameter hides the method of the same name, hence this->.
  if (jobRunning_) this->text("hint", text);
}

void ApiChannel::result(bool ok, const std::string& text, const char* code) {
  MutexLock lock(mutex_);
  if (!jobRunning_) return;
  JsonWriter w;
  w.beginObject().key("ok").value(ok).key("text").value(text);
  // A code given by the caller wins, even over "done"; the text is looked up only for a failure
  // without one.
  w.key("code").value(code ? code : ok ? "done" : failureCode(text));
  if (writerNo_ > 0) w.key("writer").value(writerNo_);
  w.key("verified").value(verified_);
  w.endObject();
  push("result", w.text());
}

void ApiChannel::jobEvent(const JobEvent& event) {
  MutexLock lock(mutex_);
  if (!jobRunning_) return;
  if (const auto* stage = std::get_if<JobStage>(&event)) {
    if (const char* name = apiStage(*stage)) {
      // Set when the stage begins, so "verified" in the result says that verifying was reached,
      // while "ok" tells how the job ended.
      if (*stage == JobStage::kVerifying) verified_ = true;
      this->stage(name);
    } else {
      text("hint", protocolText(*stage));
    }
  } else if (const auto* progress = std::get_if<JobProgress>(&event)) {
    // As the protocol line shows it: six decimals at most.
    const double percent = std::round(progress->fraction() * 1e6) / 1e6;
    // The cut to a whole number comes after the rounding: 28.9999999 first becomes 29 and is shown
    // as 29, not 28. Dropping repeated figures keeps a long job from pushing other events out of
    // the queue.
    int whole = static_cast<int>(percent);
    if (whole == percent_) return;  // the same figure again
    percent_ = whole;
    JsonWriter w;
    w.beginObject().key("stage").value(stage_).key("percent").value(whole).endObject();
    push("percent", w.text());
  } else if (const auto* rank = std::get_if<QueueRank>(&event)) {
    // beginJob() has already set this stage, so it is repeated only when a job queues again after
    // a later one.
    if (stage_ != "waitingForDrive") this->stage("waitingForDrive");
    JsonWriter w;
    w.beginObject().key("rank").value(rank->places);
    // The callback runs with mutex_ held, so a slow one holds up followers and cancel(). Without a
    // callback, or with a negative answer, both time fields are left out; 12.6 seconds is reported
    // as 13.
    double wait = estimate_ ? estimate_(connection_) : -1;
    if (wait >= 0) {
      w.key("waitSeconds").value(static_cast<int64_t>(wait + 0.5));
      w.key("estimatedStart").value(static_cast<int64_t>(::time(nullptr) + static_cast<time_t>(wait + 0.5)));
    }
    w.endObject();
    push("queue", w.text());
  } else {
    // The disc's capacity and the other state texts.
    text("hint", protocolText(event));
  }
}

void ApiChannel::beginJob(const std::string& kind, int connection) {
  MutexLock lock(mutex_);
  // nextId_ is deliberately not reset: a follower still holding the previous job's last id then
  // gets all of the new job's events.
  events_.clear();
  writerNo_ = 0;
  writerType_.clear();
  minutes_ = 0;
  deadline_ = 0;
  verified_ = false;
  jobRunning_ = true;
  hadJob_ = true;
  connection_ = connection;
  JsonWriter w;
  w.beginObject().key("job").value(kind).endObject();
  push("job", w.text());
  stage("waitingForDrive");
}

void ApiChannel::endJob() {
  MutexLock lock(mutex_);
  jobRunning_ = false;
  // Wakes followers that have no new event to read, so they learn of the end without waiting out
  // their time.
  changed_.notify_all();
}

bool ApiChannel::hadJob() const {
  MutexLock lock(mutex_);
  return hadJob_;
}

std::vector<ApiChannel::Event> ApiChannel::eventsAfter(long after, std::chrono::milliseconds wait,
                                                       bool* ended) {
  MutexLock lock(mutex_);
  // A fixed end time, so wake-ups that bring nothing new do not lengthen the wait.
  const auto until = std::chrono::steady_clock::now() + wait;
  // Also waits when after is ahead of the newest id. The wait releases mutex_, which lets the
  // job's thread push.
  while ((events_.empty() || events_.back().id <= after) && jobRunning_) {
    if (changed_.wait_until(mutex_, until) == std::cv_status::timeout) break;
  }
  std::vector<Event> out;
  for (const Event& e : events_)
    if (e.id > after) out.push_back(e);
  *ended = !jobRunning_;
  return out;
}

}  // namespace kelvane
