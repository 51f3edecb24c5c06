// Engine: the process-wide objects of the writing engine (the configuration-
// error flag, the drive queues, the store and the accounts), made by start()
// once the configuration check has passed. start() runs on the main thread at
// start-up and on the status page's connection thread after a successful
// re-check; the objects then live until the process exits.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "engine/ServiceQueue.h"

namespace kelvane {

class Config;
class History;

class Engine {
 public:
  static Engine& get();

  /// True while the configuration check has left an error: protocol clients
  /// are refused and the status page shows the error.
  bool configError() const { return configError_.load(); }
  void setConfigError(bool error) { configError_.store(error); }

  /// Sets the flag from config's first error and, when there is none, makes
  /// the engine's objects (a second start keeps the existing queues).
  /// history gets the log directory and the error mail address.
  void start(Config& config, History& history);

  /// The queues of connections waiting for a writer or a reader. Throw
  /// "the writing engine is not started" before the first successful start.
  ServiceQueue& writerQueue();
  ServiceQueue& readerQueue();

 private:
  Engine() = default;
  std::atomic<bool> configError_{false};
  // Made once by start(), then never replaced (a second start keeps them and
  // their members), so readers need no lock.
  std::atomic<ServiceQueue*> writerQueue_{nullptr};
  std::atomic<ServiceQueue*> readerQueue_{nullptr};
  std::mutex startMutex_;  // serialises start() between main and status page
};

}  // namespace kelvane
