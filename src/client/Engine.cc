/*
 * Brings up what the daemon needs for burning and hands it to the connection threads. start() runs
 * under one lock: it settles the history first, stops there if the configuration has an error, and
 * otherwise makes the queues once and renews their settings. The accessors read atomic pointers
 * without a lock, so a pointer is set only after its object is complete. The store has a lock of
 * its own, because its first caller makes it.
 */
#include "client/Engine.h"

#include <algorithm>
#include <chrono>

#include "base/Exception.h"
#include "base/Log.h"
#include "client/History.h"
#include "config/Config.h"
#include "engine/DriveStatus.h"
#include "store/Store.h"

namespace kelvane {

Engine::Engine(Config& config, History& history, DriveStatusTable& writers)
    : config_(config), history_(history), writers_(writers) {}

Engine::~Engine() = default;

void Engine::start() {
  MutexLock guard(startMutex_);
  history_.setLogDir(config_.logDir);
  history_.setErrorMailAddress(config_.eMailOnError);
  // The jobs a previous run did not live to finish go into the history
  // before any new one starts.
  history_.recordInterruptedJobs();
  setConfigError(config_.firstError().has_value());
  // A first start that ends here leaves the queue pointers null, so writerQueue() and
  // readerQueue() throw.
  if (configError()) return;
  if (readerQueue_.load() == nullptr) {
    ownedReaderQueue_ = std::make_unique<ServiceQueue>(config_.maxOpenConnections);
    readerQueue_.store(ownedReaderQueue_.get());
  }
  if (writerQueue_.load() == nullptr) {
    ownedWriterQueue_ = std::make_unique<ServiceQueue>(config_.maxOpenConnections);
    writerQueue_.store(ownedWriterQueue_.get());
  }
  // Kept queues take the setting of every start.
  const std::chrono::seconds promotion(std::max(0, config_.priorityPromotionSeconds));
  writerQueue_.load()->setPromotion(promotion);
  readerQueue_.load()->setPromotion(promotion);
  std::vector<std::string> addresses;
  for (const WriterDevice& writer : config_.writers) addresses.push_back(writer.device);
  writerHealth_.open(config_.logDir, addresses);
  const std::string type = config_.writers.empty() ? std::string() : config_.writers[0].type;
  Log::get().log(1, "CD-writer used: \"" + type + "\"");
  try {
    store();  // logs its own construction error; the start goes on
  } catch (const Exception&) {
  }
}

ServiceQueue& Engine::writerQueue() {
  ServiceQueue* queue = writerQueue_.load();
  if (queue == nullptr) throw Exception("the writing engine is not started");
  return *queue;
}

ServiceQueue& Engine::readerQueue() {
  ServiceQueue* queue = readerQueue_.load();
  if (queue == nullptr) throw Exception("the writing engine is not started");
  return *queue;
}

Store& Engine::store() {
  if (Store* store = store_.load()) return *store;
  MutexLock guard(storeMutex_);
  // Looks again under the lock: another thread may have made the store while this one waited.
  if (Store* store = store_.load()) return *store;
  try {
    // True while a configured drive is writing with its fifo at 99 or below; at 100 it does not
    // count. The kEntries bound keeps a longer writer list inside the table.
    ownedStore_ = std::make_unique<Store>(config_, [this] {
      const int writers = static_cast<int>(config_.writers.size());
      for (int i = 0; i < writers && i < DriveStatusTable::kEntries; ++i) {
        DriveStatus& status = writers_[i];
        if (status.state.load() == kDriveWriting && status.fifo.load() <= 99) return true;
      }
      return false;
    });
    store_.store(ownedStore_.get());
    return *ownedStore_;
  } catch (const Exception& e) {
    Log::get().log(1, e.message());
    throw;
  }
}

}  // namespace kelvane
