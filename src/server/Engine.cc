/*
 * Creates and hands out the process-wide engine and its two drive queues. A start passes the
 * settings to the history, records whether the configuration has an error and, if it has none,
 * makes what is still missing. Queue users take no lock: they load an atomic pointer and get an
 * exception while it is null.
 */
#include "server/Engine.h"

#include <new>

#include "base/Log.h"
#include "base/Exception.h"
#include "config/Config.h"
#include "server/Accounts.h"
#include "store/Store.h"
#include "server/History.h"

namespace kelvane {

Engine& Engine::get() {
  // Never destroyed: detached connection threads may use it during exit.
  alignas(Engine) static unsigned char storage[sizeof(Engine)];
  // A local static is initialised once even if several threads arrive together; placement new
  // means that no destructor runs at exit.
  static Engine* engine = new (storage) Engine();
  return *engine;
}

void Engine::start(Config& config, History& history) {
  std::lock_guard<std::mutex> guard(startMutex_);
  history.setLogDir(config.logDir);
  history.setErrorMailAddress(config.eMailOnError);
  setConfigError(config.firstError().has_value());
  if (configError()) return;
  // Existing queues stay, so references already handed out remain valid; their size is that of the
  // first successful start.
  if (readerQueue_.load() == nullptr)
    readerQueue_.store(new ServiceQueue(config.maxOpenConnections));
  if (writerQueue_.load() == nullptr)
    writerQueue_.store(new ServiceQueue(config.maxOpenConnections));
  const std::string type = config.writers.empty() ? std::string() : config.writers[0].type;
  Log::get().log(1, "CD-writer used: \"" + type + "\"");
  try {
    Store::get();  // logs its own construction error; the start goes on
  } catch (const Exception&) {
  }
  Accounts::get();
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

}  // namespace kelvane
