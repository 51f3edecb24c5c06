// Server: the protocol handler of one connection. Greets the client, reads
// one command line at a time, dispatches it through the command table and
// sends the replies; sendOK, sendERR and toClient are the only way any part
// of the server talks to a client, and they reach it only through its
// ClientChannel (a socket, or an API token's virtual connection). What the
// client is and may do is its ClientSession's: the handlers turn command
// words into its operations and its results into reply lines. Lives on its
// connection's thread, which makes every change to it. The two
// process-wide counters are atomic. A burn, copy or blank command runs a
// BurnJob, for which the handler is the BurnHost.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/Refusal.h"
#include "client/BurnHost.h"
#include "client/BurnJob.h"
#include "client/BurnOptions.h"
#include "client/ClientSession.h"
#include "engine/JobEvent.h"
#include "net/PeerAdmission.h"
#include "server/ClientReporter.h"

namespace kelvane {

class Accounts;
struct CommandRow;
class ClientChannel;
class Engine;
class History;
class DriveStatusTable;
struct ConnectionCounters;
class Config;
class ToolReporter;
class InputStream;
class LoginThrottle;
class ServiceQueue;
class Session;
class Socket;
class StreamByteSource;

class Server : private BurnHost {
 public:
  /// Medium option values.
  static constexpr int kMediumCD = BurnOptions::kMediumCD;
  static constexpr int kMediumDVDplusRW = BurnOptions::kMediumDVDplusRW;
  static constexpr int kMediumDVDplusR = BurnOptions::kMediumDVDplusR;

  /// The burn options of a connection.
  using Options = BurnOptions;

  /// One command line after splitting and decoding.
  struct Command {
    std::string received;            // the line as read, before decoding
    std::string line;                // decoded words joined by blanks (passwords masked)
    std::vector<std::string> words;  // name and at most four decoded arguments
    const std::string& name() const { return words.at(0); }
    int argc() const { return static_cast<int>(words.size()) - 1; }
    /// Argument i (1..argc()).
    const std::string& arg(int i) const { return words.at(static_cast<size_t>(i)); }
    /// Argument i when the line has it.
    std::optional<std::string> given(int i) const;
  };

  /// Longest command line piece and longest reply text.
  static constexpr size_t kMaxLine = 1023;
  /// Unknown command lines kept per run under logDir/lineStr: any peer can
  /// send them, and the log directory must not fill up with them.
  static constexpr int kMaxLineStrFiles = 1000;
  static constexpr size_t kMaxReply = 8191;
  /// A reply's text as the wire carries it: at most kMaxReply bytes, ended
  /// at its first line feed.
  static std::string replyText(std::string text);
  /// Log text the command lines of a connection may cause at once. It
  /// comes back at kLogRefillPerSecond, except before a login that is
  /// needed (anonymous use off): then it is all there is until the login.
  static constexpr size_t kLogAllowance = 16384;
  static constexpr double kLogRefillPerSecond = 256;
  /// Longest client text that one log line echoes: a command word or
  /// argument, and the whole line (a refusal that quotes an argument).
  static constexpr size_t kMaxLoggedWord = 96;
  static constexpr size_t kMaxLoggedLine = 320;
  /// How often a waiting connection looks again (waitForService).
  static constexpr std::chrono::milliseconds kServicePoll{1000};

  /// The objects a connection works with; each outlives the Server.
  struct Services {
    const Config& config;
    Accounts& accounts;
    History& history;
    Engine& engine;  // the drive queues and the store
    DriveStatusTable& writers;
    DriveStatusTable& readers;
    ConnectionCounters& connections;
    LoginThrottle& loginThrottle;  // failed log-ins per address, protocol and API
  };

  /// Greets the client on the socket's connection. All input is read
  /// through socket.getInputStream(); the socket must outlive the Server.
  Server(Socket& socket, const Services& services);
  /// Greets the client on channel, which must outlive the Server.
  Server(ClientChannel& channel, const Services& services);
  /// Ends the connection: closes the channel (a socket's descriptor is
  /// released), records the connection, closes the session and the project
  /// file.
  ~Server() override;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  /// Keeps the connection's place among its address's pending connections
  /// until the client becomes a user (takes one of maxOpenConnections: at
  /// its login, or for an API log-in its first session or job); given back
  /// at once when it already is one (anonymous use) or the greeting
  /// refused the client.
  void holdUntilLogin(PeerAdmission::Ticket ticket);

  /// The command loop: readCommand until quit.
  void run();
  /// Reads and processes one command line.
  void readCommand();
  /// Processes one line (without its line end). Throws Exception for every
  /// refusal; readCommand turns it into the ERR reply.
  void dispatch(const std::string& received);
  /// dispatch with every refusal turned into the ERR reply, as for a line
  /// read by readCommand (an API request's command comes here).
  void process(const std::string& line);
  /// True once the connection is to end (quit, or refused at greeting).
  bool hasQuit() const { return quit_; }

  // Replies. Nothing is sent once the connection is silent; texts are cut
  // to kMaxReply bytes and at their first newline. Never pass outside text
  // as a format: use "%s".
  /// Final reply "OK <text>"; dropped (and logged) when no command is open.
  void sendOK(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  /// Final reply "ERR <text>".
  void sendERR(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  /// The refusal as the final reply: its code for the channel, its text as
  /// "ERR <text>".
  void refuse(const Refusal& refusal);
  /// Non-final line "<keyword> <text>". CDRECORD and MKISOFS lines only
  /// when the client asked for them.
  void toClient(const char* keyword, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
  /// The same with a ready text, sent only when it holds no newline.
  void toClient(const char* keyword, std::string text);
  /// Tells the client of a job event (nothing while the handler is silent).
  void report(const JobEvent& event);

  /// Waits until the connection's place in queue is at most limit (0) or
  /// the client sent input (nonzero; the input stays unread).
  int waitForService(ServiceQueue& queue, int limit);
  /// True when client input arrives within the time (left unread).
  bool inputWithin(std::chrono::milliseconds timeout) override;

  /// The client of this connection: who it is, its options and session.
  ClientSession& clientSession() { return client_; }
  const ClientSession& clientSession() const { return client_; }
  const Config& config() const { return config_; }
  int id() const { return client_.id(); }
  bool isSilent() const { return silent_; }
  void setSilent() { silent_ = true; }
  Options& options() override { return client_.options(); }
  InputStream& input();
  Session* session() override { return client_.session(); }
  /// True while the connection holds one of maxOpenConnections.
  bool holdsSlot() const { return holdsSlot_; }
  /// Takes one of maxOpenConnections unless the connection holds one;
  /// throws "N users (the maximum) are already connected" when all are
  /// taken.
  void requireSlot();
  /// Gives the slot back (a client that counts once it works and has
  /// stopped: no session open); the ticket holds its place among the
  /// pending ones again. REQUIRES: holdsSlot().
  void giveBackSlot(PeerAdmission::Ticket ticket);

  // The commands, one handler per command word (see the table in
  // Commands.cc). Each may throw; a handler that sends no final reply gets
  // an empty OK.
  /// The "set..." commands that switch one burn option on.
  template <bool BurnOptions::*option>
  void setOption(const Command&) {
    client_.options().*option = true;
  }
  void blank(const Command& cmd);
  void burnCopy(const Command& cmd);
  void burnSession(const Command& cmd);
  void changePassword(const Command& cmd);
  void client(const Command& cmd);
  void closeSession(const Command& cmd);
  void getSessionInfo(const Command& cmd);
  void linkFile(const Command& cmd);
  void linkTrack(const Command& cmd);
  void list(const Command& cmd);
  void listProjects(const Command& cmd);
  void listSessions(const Command& cmd);
  void loadProject(const Command& cmd);
  void login(const Command& cmd);
  void mkdir(const Command& cmd);
  void newAccount(const Command& cmd);
  void newSession(const Command& cmd);
  void noop(const Command& cmd);
  void openSession(const Command& cmd);
  void putFile(const Command& cmd);
  void putFileStart(const Command& cmd);
  void putFileContinue(const Command& cmd);
  void putFileEnd(const Command& cmd);
  void putTrack(const Command& cmd);
  void quit(const Command& cmd);
  void remove(const Command& cmd);
  void resetOptions(const Command& cmd);
  void saveProject(const Command& cmd);
  void setBootImage(const Command& cmd);
  void setCopies(const Command& cmd);
  void setMedium(const Command& cmd);
  void setNotify(const Command& cmd);
  void setProtocol(const Command& cmd);
  void setShowCdrecord(const Command& cmd);
  void setShowMkisofs(const Command& cmd);
  void setSpeed(const Command& cmd);
  void setVerify(const Command& cmd);
  void setVolumeID(const Command& cmd);
  void system(const Command& cmd);
  void user(const Command& cmd);
  void vm(const Command& cmd);

  /// Names on this connection travel as the bytes of their UTF-8 form
  /// ("%XX" for every byte from 128 up, both ways), whatever useUTF8 says:
  /// the web API's connections, whose names are UTF-8 by definition.
  void useByteNames() { byteNames_ = true; }
  /// A stored name (UTF-8) as a listing sends it to this client.
  std::string listedName(const std::string& name) const;
  /// A stored name inside a HINT text: escaped as in listings for a
  /// protocol client, the plain UTF-8 for the web API.
  std::string shownName(const std::string& name) const override;

 private:
  /// The command table's row of word; nullptr for a word that is none.
  static const CommandRow* findCommand(const std::string& word);

  /// own, when given, is the channel; else channel is.
  Server(std::unique_ptr<ClientChannel> own, ClientChannel* channel, const Services& services);

  void greet();
  /// After a successful login: the login deadline and the admission place go.
  void loggedIn();
  /// Logs a line caused by the client's commands at level, cut to
  /// kMaxLoggedLine, within the connection's allowance of log text (lines
  /// beyond it are counted, and the count is logged once lines go again).
  void logText(int level, const std::string& text);
  void sendFinal(const char* keyword, const char* fmt, va_list args);
  /// Keeps a line with an unknown command under logDir/lineStr.
  void saveLineStr(const std::string& received);

  // Burning: what a BurnJob gets from the connection (BurnHost).
  Identity identity() const override;
  ToolReporter& reporter() override { return reporter_; }
  void info(const std::string& text) override;
  void hint(const std::string& text) override;
  void succeeded(const std::string& text) override;
  void goOffline(const std::string& text) override;
  /// Runs a burn, copy or blank job of the command line.
  void runBurnJob(BurnJob::Kind kind, const std::string& line);
  // Hooks of the other subsystems at the end of a connection.
  /// Appends this connection's line to the "connects" history file.
  void recordConnection();
  /// Discards the data bytes that follow an upload command (putFile,
  /// putFileContinue, putTrack) refused by the gate or for its number of
  /// arguments, so the next command line is read from the right place.
  void skipRefusedUpload(const CommandRow& row, const Command& cmd);
  /// The connection's input as the source of an upload's bytes (spliced
  /// from the socket unless the connection is encrypted).
  StreamByteSource uploadSource();

  const Config& config_;
  Accounts& accounts_;
  History& history_;
  Engine& engine_;
  DriveStatusTable& writers_;
  DriveStatusTable& readers_;
  ConnectionCounters& connections_;
  LoginThrottle& loginThrottle_;
  std::unique_ptr<ClientChannel> ownChannel_;  // a socket's, when made here
  ClientChannel& channel_;
  ClientSession client_;
  int openCommands_ = 0;
  bool silent_ = false;
  bool showCdrecord_ = false;
  bool showMkisofs_ = false;
  bool byteNames_ = false;
  ClientReporter reporter_{*this};  // the burn jobs' reporter
  bool quit_ = false;
  // Set after the greeting while a login is due (anonymous use off): the
  // input counts as ended after it.
  std::optional<std::chrono::steady_clock::time_point> loginDeadline_;
  std::optional<PeerAdmission::Ticket> admission_;  // until logged in
  // The connection's allowance of log text (logText), in bytes, and when it
  // was last topped up; lines dropped since the allowance ran out.
  double logAllowance_ = kLogAllowance;
  std::chrono::steady_clock::time_point logRefilled_ = std::chrono::steady_clock::now();
  long droppedLogLines_ = 0;
  // One of maxOpenConnections, taken when the client becomes a user: at
  // its greeting with anonymous use, else at its login; an API log-in when
  // it opens a session or starts a job. Connections before that count
  // among their address's pending ones instead.
  bool holdsSlot_ = false;
  /// Takes a slot when take (else only looks); the number of users
  /// already connected when all slots are taken.
  std::optional<int> claimSlot(int maxOpenConnections, bool take);
};

}  // namespace kelvane
