// ApiChannel: the events of an API log-in's jobs and the cancel of its
// waits. While a job runs, its typed events and texts become the API's
// events (queue rank and estimated start, reservation text, stage, percent,
// hints, result) that followers read as Server-Sent Events. A wait for a
// place, a drive or a disc looks at the cancel input: a pipe that one byte
// makes readable. The thread that runs the log-in's request or job arms
// the cancel and reports; followers and cancel come from other threads.
// mutex_ guards the events and the cancel pipe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/Mutex.h"
#include "base/ThreadAnnotations.h"
#include "base/UniqueFd.h"
#include "engine/JobEvent.h"

namespace kelvane {

class InputStream;

class ApiChannel {
 public:
  /// A line of an answer's "lines" (the protocol's words for what a request
  /// was told on its way, as "files 3").
  struct Line {
    std::string keyword;  // "HINT", "INFO"
    std::string text;
  };
  struct Event {
    long id = 0;
    std::string type;  // "job", "queue", "reservation", "stage", "percent", "hint", "result"
    std::string json;  // one JSON object without line ends
  };
  /// Events kept for followers that join late or reconnect.
  static constexpr size_t kMaxEvents = 2000;

  /// estimate gives the waiting connection's estimated start (seconds from
  /// now, < 0 when not known) for a queue event.
  using Estimate = std::function<double(int connection)>;
  explicit ApiChannel(Estimate estimate);
  ~ApiChannel();

  /// Makes a fresh cancel pipe for the request or job that starts.
  void armCancel();
  /// Lets the cancel pipe go (the request or job ended).
  void disarmCancel();
  /// What a wait looks at: readable once cancel() was called. Valid while
  /// armed.
  InputStream& cancelInput();
  /// Makes the cancel input readable: a wait for a place, a drive or a disc
  /// ends ("... cancelled"). False when nothing is armed.
  bool cancel();

  /// Starts a job's event log (the previous job's is dropped): the first
  /// events are the job's kind and the stage "waitingForDrive".
  /// connection is the log-in's connection number.
  void beginJob(const std::string& kind, int connection);
  /// Marks the job ended; followers get what is left and then the end.
  void endJob();
  /// One job event.
  void jobEvent(const JobEvent& event);
  /// The writer held for the job: the reservation events that follow carry
  /// its number, type, the minutes of the wait and its end (seconds since
  /// the epoch), and a successful result names the writer.
  void reserved(int writerNo, const std::string& writerType, int minutes, time_t deadline);
  /// The reservation text (which writer is held, which disc to insert, for
  /// how long).
  void info(const std::string& text);
  /// Any other text of the job.
  void hint(const std::string& text);
  /// The job's end. code: the refusal's name when one ended it; otherwise
  /// a result is "done", and a failure has the code its text is known by
  /// ("reservationTimeout") or "failed".
  void result(bool ok, const std::string& text, const char* code = nullptr);

  /// Events after id `after` (0: from the start); waits up to wait while
  /// there are none and the job runs. *ended: the job is over and every
  /// event was handed out.
  std::vector<Event> eventsAfter(long after, std::chrono::milliseconds wait, bool* ended);
  /// True when a job was ever started on this channel.
  bool hadJob() const;

 private:
  void push(const std::string& type, const std::string& json) REQUIRES(mutex_);
  void text(const char* type, const std::string& text) REQUIRES(mutex_);
  void stage(const std::string& name) REQUIRES(mutex_);

  const Estimate estimate_;
  std::unique_ptr<InputStream> cancelInput_;  // the armed thread's only

  mutable Mutex mutex_;
  std::condition_variable_any changed_;
  UniqueFd cancelWrite_ GUARDED_BY(mutex_);
  UniqueFd cancelRead_ GUARDED_BY(mutex_);
  bool jobRunning_ GUARDED_BY(mutex_) = false;
  bool hadJob_ GUARDED_BY(mutex_) = false;
  int connection_ GUARDED_BY(mutex_) = 0;
  std::deque<Event> events_ GUARDED_BY(mutex_);
  long nextId_ GUARDED_BY(mutex_) = 1;
  std::string stage_ GUARDED_BY(mutex_);
  int percent_ GUARDED_BY(mutex_) = -1;
  // The job's writer once reserved (0: none yet) and whether it verified.
  int writerNo_ GUARDED_BY(mutex_) = 0;
  std::string writerType_ GUARDED_BY(mutex_);
  int minutes_ GUARDED_BY(mutex_) = 0;
  time_t deadline_ GUARDED_BY(mutex_) = 0;
  bool verified_ GUARDED_BY(mutex_) = false;
};

}  // namespace kelvane
