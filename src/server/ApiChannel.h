// ApiChannel: the client side of an API token's virtual connection. What
// the protocol handler sends is kept as the reply of the command in
// progress (for the request's JSON answer) and, while a job runs, its job
// events and replies become the API's events (queue rank and estimated
// start, reservation text, stage, percent, result) that followers read as
// Server-Sent Events. Input
// is the upload body of the request in progress, or else a pipe that one
// byte makes readable: the cancel of a wait for a drive or a disc.
// The handler's thread (a request's or the job thread, one at a time, as
// ApiConnection ensures) sends and reads; followers and cancel come from
// other threads. mutex_ guards the reply, the events and the cancel pipe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/Mutex.h"
#include "base/ThreadAnnotations.h"
#include "base/UniqueFd.h"
#include "server/ClientChannel.h"

namespace kelvane {

class Config;
class InputStream;

class ApiChannel : public ClientChannel {
 public:
  struct Line {
    std::string keyword;  // "OK", "ERR", "HINT", "INFO"
    std::string text;
  };
  struct Event {
    long id = 0;
    std::string type;  // "queue", "reservation", "stage", "percent", "hint", "result"
    std::string json;  // one JSON object without line ends
  };
  /// Events kept for followers that join late or reconnect.
  static constexpr size_t kMaxEvents = 2000;

  /// estimate gives the waiting connection's estimated start (seconds from
  /// now, < 0 when not known) for a queue event.
  using Estimate = std::function<double(int connection)>;
  ApiChannel(std::string peer, Estimate estimate);
  ~ApiChannel() override;

  void sendLine(const std::string& keyword, const std::string& text) override;
  void jobEvent(const JobEvent& event) override;
  void refused(Refusal::Code code) override;
  InputStream& input() override;
  std::string peerAddress() override { return peer_; }
  /// An API log-in holds no socket: it counts once it opens a session or
  /// starts a job.
  bool countsOnceItWorks() const override { return true; }
  void close() override;

  /// Starts a command's reply; body (nullptr: none) is its input until
  /// endCommand. A fresh cancel pipe is made for it.
  void beginCommand(InputStream* body);
  /// The lines sent since beginCommand, the final one last.
  std::vector<Line> endCommand();
  /// The code of the command's refusal, when its final line was one.
  std::optional<Refusal::Code> refusal() const;

  /// Starts a job's event log (the previous job's is dropped): the first
  /// event is the stage "waitingForDrive". connection is the handler's id.
  void beginJob(const std::string& kind, int connection);
  /// Marks the job ended; followers get what is left and then the end.
  void endJob();
  /// Makes the input readable: a wait for a drive or a disc ends
  /// ("... cancelled"). False when no command or job is running.
  bool cancel();

  /// Events after id `after` (0: from the start); waits up to wait while
  /// there are none and the job runs. *ended: the job is over and every
  /// event was handed out.
  std::vector<Event> eventsAfter(long after, std::chrono::milliseconds wait, bool* ended);
  /// True when a job was ever started on this channel.
  bool hadJob() const;

 private:
  void record(const std::string& keyword, const std::string& text) REQUIRES(mutex_);
  void hint(const std::string& text) REQUIRES(mutex_);
  void push(const std::string& type, const std::string& json) REQUIRES(mutex_);
  void stage(const std::string& name) REQUIRES(mutex_);

  const std::string peer_;
  const Estimate estimate_;
  InputStream* body_ = nullptr;               // set and read by the handler's thread only
  std::unique_ptr<InputStream> cancelInput_;  // the handler's thread only

  mutable Mutex mutex_;
  std::condition_variable_any changed_;
  UniqueFd cancelWrite_ GUARDED_BY(mutex_);
  UniqueFd cancelRead_ GUARDED_BY(mutex_);
  bool running_ GUARDED_BY(mutex_) = false;  // a command or job is in progress
  std::vector<Line> reply_ GUARDED_BY(mutex_);
  std::optional<Refusal::Code> refusal_ GUARDED_BY(mutex_);
  bool jobRunning_ GUARDED_BY(mutex_) = false;
  bool hadJob_ GUARDED_BY(mutex_) = false;
  int connection_ GUARDED_BY(mutex_) = 0;
  std::deque<Event> events_ GUARDED_BY(mutex_);
  long nextId_ GUARDED_BY(mutex_) = 1;
  std::string stage_ GUARDED_BY(mutex_);
  int percent_ GUARDED_BY(mutex_) = -1;
};

}  // namespace kelvane
