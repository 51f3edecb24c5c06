// Server: the line-protocol front end of one connection. Greets the client,
// reads one command line at a time, checks it against its row of the
// command table (Commands.cc) and runs the row's handler, which turns the
// words into the operations of the connection's ClientSession and their
// results into reply lines. sendOK, refuse and toClient are the only way
// anything reaches the client, and only through its ClientChannel. For a
// burn, copy or blank the handler is the BurnJob's host, which renders the
// job's typed events as the protocol's lines. Lives on its connection's
// thread, which makes every change to it.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/Refusal.h"
#include "client/BurnHost.h"
#include "client/BurnJob.h"
#include "client/ClientServices.h"
#include "client/ClientSession.h"
#include "client/UserPlace.h"
#include "engine/ToolReporter.h"
#include "net/PeerAdmission.h"
#include "server/LogAllowance.h"

namespace kelvane {

class ClientChannel;
struct CommandLine;
class InputStream;
class ServiceQueue;
class Socket;

class Server : private BurnHost, private ToolReporter {
 public:
  using Services = ClientServices;

  /// Longest command line piece.
  static constexpr size_t kMaxLine = 1023;
  /// How often a waiting connection looks again (waitForService).
  static constexpr std::chrono::milliseconds kServicePoll{1000};

  /// Greets the client on the socket's connection. All input is read
  /// through socket.getInputStream(); the socket must outlive the Server.
  Server(Socket& socket, const Services& services);
  /// Greets the client on channel, which must outlive the Server.
  Server(ClientChannel& channel, const Services& services);
  /// Ends the connection: closes the channel (a socket's descriptor is
  /// released), records the connection, closes the session and the project
  /// file, and gives the user's place back.
  ~Server() override;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  /// Keeps the connection's place among its address's pending connections
  /// until the client becomes a user (at its login); given back at once
  /// when it already is one (anonymous use) or the greeting refused it.
  void holdUntilLogin(PeerAdmission::Ticket ticket);

  /// The command loop: readCommand until quit.
  void run();
  /// Reads and processes one command line.
  void readCommand();
  /// Processes one line (without its line end): the reply is sent, every
  /// refusal as its ERR line.
  void process(const std::string& line);
  /// True once the connection is to end (quit, or refused at greeting).
  bool hasQuit() const { return quit_; }

  // Replies. Nothing is sent once the connection is silent; texts are cut
  // to the longest reply and at their first newline. Never pass outside
  // text as a format: use "%s".
  /// Final reply "OK <text>"; dropped (and logged) when no command is open.
  void sendOK(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  /// The refusal as the final reply "ERR <text>" (its code for the channel).
  void refuse(const Refusal& refusal);
  /// Non-final line "<keyword> <text>". CDRECORD and MKISOFS lines only
  /// when the client asked for them.
  void toClient(const char* keyword, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
  /// The same with a ready text, sent only when it holds no newline.
  void toClient(const char* keyword, std::string text);
  /// Tells the client of a job event (nothing while the handler is silent).
  void report(const JobEvent& event) override;

  // What the command handlers work with.
  ClientSession& clientSession() { return client_; }
  const ClientSession& clientSession() const { return client_; }
  const Config& config() const { return services_.config; }
  const Services& services() const { return services_; }
  UserPlace& place() { return place_; }
  int id() const { return client_.id(); }
  InputStream& input();
  /// Passes the tools' raw lines on from now.
  void showToolLines(bool cdrecord, bool mkisofs);
  /// After a successful login: the login deadline and the pending place go.
  void loggedIn();
  /// Nothing more is sent (a job that goes on offline).
  void setSilent() { silent_ = true; }
  void quit() { quit_ = true; }
  /// Waits until the connection's place in queue is at most limit (0) or
  /// the client sent input (nonzero; the input stays unread).
  int waitForService(ServiceQueue& queue, int limit);
  /// Runs a burn, copy or blank job of the command line with this
  /// connection as its host.
  void runJob(BurnJob::Kind kind, const std::string& line);

 private:
  /// own, when given, is the channel; else channel is.
  Server(std::unique_ptr<ClientChannel> own, ClientChannel* channel, const Services& services);

  void greet();
  /// Splits, decodes and checks the line against its table row, then runs
  /// the row's handler. Throws for every refusal.
  void dispatch(const std::string& received);
  void sendFinal(const char* keyword, const std::string& text);

  // What a BurnJob gets from the connection (BurnHost, ToolReporter).
  Identity identity() const override;
  BurnOptions& options() override { return client_.options(); }
  Session* session() override { return client_.session(); }
  ToolReporter& reporter() override { return *this; }
  void info(const std::string& text) override;
  void hint(const std::string& text) override;
  std::string shownName(const std::string& name) const override;
  void succeeded(const std::string& text) override;
  void goOffline(const std::string& text) override;
  bool inputWithin(std::chrono::milliseconds timeout) override;
  void toolLine(const char* keyword, const std::string& line) override;
  std::string nextChildOutputFile() override;

  const Services services_;
  std::unique_ptr<ClientChannel> ownChannel_;  // a socket's, when made here
  ClientChannel& channel_;
  ClientSession client_;
  UserPlace place_;
  LogAllowance logAllowance_;
  int openCommands_ = 0;
  bool silent_ = false;
  bool showCdrecord_ = false;
  bool showMkisofs_ = false;
  bool quit_ = false;
  // Set after the greeting while a login is due (anonymous use off): the
  // input counts as ended after it.
  std::optional<std::chrono::steady_clock::time_point> loginDeadline_;
};

}  // namespace kelvane
