// Engine: the objects of the writing engine (the configuration-error flag,
// the drive queues and the store), made by start() once the configuration
// check has passed. start() runs on the main thread at start-up and on the
// status page's connection thread after a successful re-check; the objects
// then live as long as the engine (the daemon's: until the process exits).
#pragma once

#include <atomic>
#include <memory>

#include "base/Mutex.h"
#include "engine/ServiceQueue.h"
#include "engine/WriterHealth.h"

namespace kelvane {

class Config;
class DriveStatusTable;
class History;
class Store;

class Engine {
 public:
  /// The history gets the log directory and the error mail address at
  /// every start.
  /// writers: the table whose writing drives the store's disk work waits for.
  Engine(Config& config, History& history, DriveStatusTable& writers);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  /// True while the configuration check has left an error: protocol clients
  /// are refused and the status page shows the error.
  bool configError() const { return configError_.load(); }
  void setConfigError(bool error) { configError_.store(error); }

  /// Sets the flag from the configuration's first error and, when there is
  /// none, makes the engine's objects (a second start keeps the existing
  /// queues).
  void start();

  /// The queues of connections waiting for a writer or a reader. Throw
  /// "the writing engine is not started" before the first successful start.
  ServiceQueue& writerQueue();
  ServiceQueue& readerQueue();

  /// The store, made on first use. While it cannot be made, every call
  /// throws the construction error (logged at level 1) and the next one
  /// tries again.
  Store& store();
  /// The store if it has been made, else nullptr (status pages).
  Store* storeIfMade() const { return store_.load(); }

  /// The writers' counters and out-of-service marks, read from the log
  /// directory at every start.
  WriterHealth& writerHealth() { return writerHealth_; }

 private:
  Config& config_;
  History& history_;
  DriveStatusTable& writers_;
  std::atomic<bool> configError_{false};
  WriterHealth writerHealth_{writers_};
  // Made once, then never replaced (a second start keeps them and their
  // members), so readers need no lock.
  std::atomic<ServiceQueue*> writerQueue_{nullptr};
  std::atomic<ServiceQueue*> readerQueue_{nullptr};
  std::atomic<Store*> store_{nullptr};
  Mutex startMutex_;  // serialises start() between main and status page
  Mutex storeMutex_;  // serialises the making of the store
  std::unique_ptr<ServiceQueue> ownedWriterQueue_ GUARDED_BY(startMutex_);
  std::unique_ptr<ServiceQueue> ownedReaderQueue_ GUARDED_BY(startMutex_);
  std::unique_ptr<Store> ownedStore_ GUARDED_BY(storeMutex_);
};

}  // namespace kelvane
