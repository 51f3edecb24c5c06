// FolderJob: the job of one ticket, run for the account whose subdirectory
// holds it as if the account had logged in and sent the commands: its own
// ClientSession (logged in through the hot folder), a new session with the
// sources put in as files or tracks, the ticket's options set with the
// checks of their protocol commands, then BurnJob::runFor. The job is its
// BurnHost: what a protocol client would be told (the INFO and HINT lines,
// the job's events as the protocol's words, the final OK or ERR line) goes
// to the ticket's log, one line each. Made and run on one job thread;
// cancel() may come from any other.
#pragma once

#include <chrono>
#include <condition_variable>
#include <string>
#include <vector>

#include "base/Mutex.h"
#include "base/ThreadAnnotations.h"
#include "client/BurnHost.h"
#include "client/ClientServices.h"
#include "client/ClientSession.h"
#include "client/UserPlace.h"
#include "engine/ToolReporter.h"
#include "hotfolder/AccountFolder.h"
#include "hotfolder/Ticket.h"

namespace kelvane {

class FolderJob : private BurnHost, private ToolReporter {
 public:
  /// How the hot folder's clients name themselves (the history's peer).
  static constexpr const char* kPeerName = "hotfolder";

  /// A client of services logged in as account; the log lines go to log
  /// (a descriptor the caller keeps open while the job lives; -1: none).
  FolderJob(const ClientServices& services, const std::string& account, int log);
  ~FolderJob() override;
  FolderJob(const FolderJob&) = delete;
  FolderJob& operator=(const FolderJob&) = delete;

  /// Sets the ticket's options on client as the protocol's set commands
  /// would, volumeID defaulting to name, the priority under the account's
  /// rights. Throws the refusal, with the key it refuses in front
  /// ("copies = 99: missing or invalid argument").
  static void setOptions(const ClientServices& services, ClientSession& client, const Ticket& ticket,
                         const std::string& name);
  /// What can be known before the job is queued: the account exists and
  /// may set the ticket's options. Throws as setOptions does.
  static void check(const ClientServices& services, const std::string& account, const Ticket& ticket,
                    const std::string& name);

  /// Where the job of ticket name leaves the receipt of its data disc.
  static std::string receiptName(const std::string& name);

  /// Runs the job of ticket name, its sources read through folder. True
  /// when it succeeded; either way its last log line says how it ended
  /// ("OK ..." or "ERR <reason>"), and a job that wrote a data disc
  /// leaves its receipt beside the log (receiptName).
  bool run(const AccountFolder& folder, const Ticket& ticket, const std::string& name);

  /// Ends a wait of the job (for a place, a drive, a disc) as a client's
  /// input would; safe from any thread.
  void cancel();

 private:
  class Waiter;

  void putSources(const AccountFolder& folder, const Ticket& ticket,
                  const std::vector<AccountFolder::Entry>& entries);
  void writeReceipt(const AccountFolder& folder, const std::string& name);
  void line(const char* keyword, const std::string& text);
  bool waitForCancel(std::chrono::milliseconds timeout);

  // What a BurnJob gets from its host (BurnHost, ToolReporter).
  Identity identity() const override { return client_.identity(); }
  BurnOptions& options() override { return client_.options(); }
  Session* session() override { return client_.session(); }
  ToolReporter& reporter() override { return *this; }
  void info(const std::string& text) override { line("INFO", text); }
  void hint(const std::string& text) override { line("HINT", text); }
  std::string shownName(const std::string& name) const override { return name; }
  void succeeded(const std::string& text) override;
  void goOffline(const std::string& text) override { succeeded(text); }
  bool inputWithin(std::chrono::milliseconds timeout) override { return waitForCancel(timeout); }
  void report(const JobEvent& event) override { line("HINT", protocolText(event)); }
  void toolLine(const char*, const std::string&) override {}  // a client sees them only when it asks
  std::string nextChildOutputFile() override { return client_.nextChildOutputFile(); }

  const ClientServices services_;
  const int log_;
  ClientSession client_;
  UserPlace place_;
  bool ended_ = false;  // the final line is written
  Mutex cancelMutex_;
  std::condition_variable_any cancelled_;
  bool cancel_ GUARDED_BY(cancelMutex_) = false;
};

}  // namespace kelvane
