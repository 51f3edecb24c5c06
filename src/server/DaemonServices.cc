#include "server/DaemonServices.h"

#include "base/Exception.h"
#include "base/Format.h"
#include "config/Config.h"
#include "engine/DriveStatus.h"
#include "server/Accounts.h"
#include "server/ApiService.h"
#include "store/Store.h"

namespace kelvane {

DaemonServices::DaemonServices(Config& config)
    : config(config),
      accounts(config.accountsFile()),
      admission(config.maxPendingConnectionsPerPeer) {}

DaemonServices::~DaemonServices() = default;

Server::Services DaemonServices::protocol() {
  return Server::Services{config, accounts, history, engine, writers, readers, connections};
}

Status::Sources DaemonServices::statusSources() {
  Status::Sources sources;
  sources.writers = [this] {
    std::vector<WriterView> views;
    for (size_t i = 0; i < config.writers.size() && i < DriveStatusTable::kEntries; ++i) {
      DriveStatus& entry = writers[static_cast<int>(i)];
      // Shown without the inquiry's padding; the configuration keeps it as read.
      WriterView view{withoutTrailingBlanks(config.writers[i].type), entry.state.load(), entry.percent.load(),
                      entry.deadline.load(), "", ""};
      const DriveHolder holder = writers.holder(static_cast<int>(i));
      if (view.state == kDriveReserved) view.client = holder.user;
      if (view.state != kDriveFree) view.medium = holder.medium;
      views.push_back(std::move(view));
    }
    return views;
  };
  sources.readers = [this] {
    std::vector<ReaderView> views;
    for (size_t i = 0; i < config.readers.size() && i < DriveStatusTable::kEntries; ++i)
      views.push_back({withoutTrailingBlanks(config.readers[i].type),
                       readers[static_cast<int>(i)].state.load()});
    return views;
  };
  sources.openConnections = [this] { return connections.open.load(); };
  sources.store = [this]() -> std::optional<StoreView> {
    Store* store = engine.storeIfMade();
    if (!store) return std::nullopt;
    return StoreView{store->sessionsTotal(), store->openSessions(), store->slotCount(),
                     store->sizeInKBytes(), store->maxSizeInKBytes()};
  };
  sources.startEngine = [this](Config&) { engine.start(); };
  sources.writerTable = &writers;
  sources.readerTable = &readers;
  sources.writerQueue = [this]() -> std::vector<int> {
    try {
      return engine.writerQueue().entries();
    } catch (const Exception&) {
      return {};  // no engine yet: nobody can be waiting
    }
  };
  return sources;
}

}  // namespace kelvane
