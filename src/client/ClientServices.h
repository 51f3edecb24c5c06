// ClientServices: the daemon's objects that a client's connection works
// with, whichever front end it came through; each outlives the connection.
#pragma once

namespace kelvane {

class Accounts;
class Config;
struct ConnectionCounters;
class DriveStatusTable;
class Engine;
class History;
class LoginGate;
class PamAuthenticator;

struct ClientServices {
  const Config& config;
  Accounts& accounts;
  History& history;
  Engine& engine;  // the drive queues and the store
  DriveStatusTable& writers;
  DriveStatusTable& readers;
  ConnectionCounters& connections;
  LoginGate& logins;            // failed log-ins per address, over every front end
  const PamAuthenticator& pam;  // log-ins checked by the system's accounts
};

}  // namespace kelvane
