#include "server/DaemonServices.h"

#include "config/Config.h"
#include "server/Accounts.h"
#include "server/ApiService.h"

namespace kelvane {

DaemonServices::DaemonServices(Config& config) : config(config) {}

DaemonServices::~DaemonServices() = default;

Server::Services DaemonServices::protocol() {
  return Server::Services{config, Accounts::get(), history};
}

}  // namespace kelvane
