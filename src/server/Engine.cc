#include "server/Engine.h"

#include <new>

#include "base/Log.h"
#include "config/Config.h"
#include "server/History.h"

namespace kelvane {

Engine& Engine::get() {
  // Never destroyed: detached connection threads may use it during exit.
  alignas(Engine) static unsigned char storage[sizeof(Engine)];
  static Engine* engine = new (storage) Engine();
  return *engine;
}

void Engine::start(Config& config) {
  std::lock_guard<std::mutex> guard(startMutex_);
  History::get().setLogDir(config.logDir);
  History::get().setErrorMailAddress(config.eMailOnError);
  setConfigError(config.firstError().has_value());
  if (configError()) return;
  const std::string type = config.writers.empty() ? std::string() : config.writers[0].type;
  Log::get().log(1, "CD-writer used: \"" + type + "\"");
}

}  // namespace kelvane
