// DaemonServices: the composition root. The daemon's long-lived objects,
// made once by runDaemon (or by a test or fuzz target for its own scratch
// instance) and handed by reference to what needs them: the protocol
// handler, the page server, the status pages. Made with new and never
// destroyed: detached connection threads may still use them while the
// process exits.
#pragma once

#include <atomic>
#include <memory>

#include "client/Accounts.h"
#include "client/ConnectionCounters.h"
#include "client/Engine.h"
#include "client/History.h"
#include "client/PamAuthenticator.h"
#include "engine/DriveStatus.h"
#include "hotfolder/HotFolder.h"
#include "net/DescriptorReserve.h"
#include "net/PeerAdmission.h"
#include "net/PeerRateLimit.h"
#include "net/TrustedProxies.h"
#include "server/ConnectionSecurity.h"
#include "server/Server.h"
#include "web/LoginThrottle.h"
#include "web/PageServices.h"
#include "web/Status.h"

namespace kelvane {

class ApiService;
class Config;

class DaemonServices {
 public:
  explicit DaemonServices(Config& config);
  ~DaemonServices();
  DaemonServices(const DaemonServices&) = delete;
  DaemonServices& operator=(const DaemonServices&) = delete;

  /// What a protocol connection works with.
  Server::Services protocol();
  /// What the status documents read: the drive tables, the connections,
  /// the store and the queue, and the engine's start after a re-check.
  StatusSources statusSources();

  Config& config;
  History history;
  Accounts accounts;
  DriveStatusTable writers;
  DriveStatusTable readers;
  ConnectionCounters connections;
  /// Failed log-ins per address, over the protocol and the API.
  LoginThrottle loginThrottle;
  /// Log-ins checked by the system's PAM stack (authentication).
  PamAuthenticator pam{config};
  Engine engine{config, history, writers};
  PageServices web{config};
  Status status{config};
  /// Connections of one address not yet past their start (first byte,
  /// request, login): at most maxPendingConnectionsPerPeer, as read at start.
  PeerAdmission admission;
  /// TLS handshakes each address may start a minute.
  PeerRateLimit handshakes;
  /// API connections kept open between requests, per client and in all.
  PeerAdmission keptConnections;
  /// API event streams, per client and in all.
  PeerAdmission eventStreams;
  /// API log-ins of one client that hold nothing yet (no session, no job):
  /// as many as its pending connections, counted apart from them so that
  /// they never keep the client's next connection out.
  PeerAdmission idleLogIns;
  /// The reverse proxies whose forwarding headers are believed.
  TrustedProxies proxies;
  /// Descriptors kept for the clients already served.
  DescriptorReserve descriptors;
  /// Refused connections waiting to show which refusal they read.
  std::atomic<int> refusing{0};
  /// Encryption on the main port; configured by runDaemon while still root.
  ConnectionSecurity security;
  /// Jobs from ticket files, made and started by runDaemon when the
  /// hotFolder setting names a directory; none otherwise.
  std::unique_ptr<HotFolder> hotFolder;
  /// The job API under "/api/", made by runDaemon once the services exist;
  /// none in a scratch instance (the pages then have no API). Last, so
  /// that its log-ins' connections end before what they use.
  std::unique_ptr<ApiService> api;
};

}  // namespace kelvane
