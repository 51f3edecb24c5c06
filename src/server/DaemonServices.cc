/*
 * Builds the daemon's shared objects from the configuration and bundles them for their users.
 * Protocol handlers get a set of services, while the status pages get pointers and callbacks that
 * look at the live objects whenever they are asked. Those callbacks cope with an engine that has
 * not started yet.
 */
#include "server/DaemonServices.h"

#include "base/Exception.h"
#include "base/Format.h"
#include "client/Accounts.h"
#include "config/Config.h"
#include "engine/DriveStatus.h"
#include "net/HostNames.h"
#include "server/ApiService.h"
#include "store/Store.h"

namespace kelvane {

// Members are built in the order the header declares them, whatever the order here. Limits are
// read once, so a later change to the configuration does not reach these objects.
DaemonServices::DaemonServices(Config& config)
    : config(config),
      accounts(config.accountsFile()),
      admission(config.maxPendingConnectionsPerPeer),
      handshakes(config.maxTLSHandshakesPerMinute, std::chrono::seconds(60)),
      keptConnections(config.maxKeptConnectionsPerPeer, config.maxKeptConnections),
      eventStreams(config.maxEventStreamsPerPeer, config.maxEventStreams),
      idleLogIns(config.maxPendingConnectionsPerPeer),
      proxies(HostNames::parseList(config.trustedProxies)),
      descriptors(config.reservedFileDescriptors) {}

// Defined here because the header only declares ApiService, and destroying its unique_ptr needs
// the complete type.
DaemonServices::~DaemonServices() = default;

Server::Services DaemonServices::protocol() {
  return Server::Services{config,  accounts,    history,       engine, writers,
                          readers, connections, loginThrottle, pam};
}

// The callbacks capture this and the tables are passed by address, so the result must not outlive
// these services.
StatusSources DaemonServices::statusSources() {
  StatusSources sources;
  sources.writerTable = &writers;
  sources.readerTable = &readers;
  sources.openConnections = [this] { return connections.open.load(); };
  // No value means that there is no store yet, which differs from an empty store.
  sources.store = [this]() -> std::optional<StoreView> {
    Store* store = engine.storeIfMade();
    if (!store) return std::nullopt;
    return StoreView{store->sessionsTotal(), store->openSessions(), store->slotCount(), store->sizeInKBytes(),
                     store->maxSizeInKBytes()};
  };
  sources.writerQueue = [this]() -> std::vector<int> {
    try {
      return engine.writerQueue().entries();
    } catch (const Exception&) {
      return {};  // no engine yet: nobody can be waiting
    }
  };
  sources.writerHealth = [this](int writer) { return engine.writerHealth().read(writer); };
  sources.sessionQueue = [this]() -> std::vector<int> {
    Store* store = engine.storeIfMade();
    return store ? store->waitingList().entries() : std::vector<int>();
  };
  sources.startEngine = [this] { engine.start(); };
  return sources;
}

}  // namespace kelvane
