#include "config/ConfigCheck.h"

#include "base/Log.h"
#include "config/Config.h"

namespace kelvane {

void ConfigCheck::reload() {
  Log::get().info("Config::reload() started");
  config_.clearFirstError();
  try {
    config_.readFile();
  } catch (const Exception& e) {
    config_.setFirstError(e);
  }
}

void ConfigCheck::prepareTool(const std::string&, bool) {}

}  // namespace kelvane
