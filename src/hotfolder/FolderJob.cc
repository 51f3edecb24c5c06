#include "hotfolder/FolderJob.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <functional>
#include <optional>
#include <thread>

#include "base/Exception.h"
#include "base/FileText.h"
#include "base/Log.h"
#include "base/Refusal.h"
#include "client/Administration.h"
#include "client/BurnJob.h"
#include "client/ConnectionCounters.h"
#include "client/Engine.h"
#include "config/Config.h"
#include "engine/ServiceQueue.h"
#include "store/FdByteSource.h"
#include "store/Store.h"

namespace kelvane {
namespace {

// The protocol's version the hot folder's clients speak: the API's, so
// that options mean the same through every front end.
constexpr int kProtocolVersion = 4;
// Longest log line (a protocol reply is no longer).
constexpr size_t kMaxLine = 4095;

// The track kind of an audio source, by its name's ending.
std::string trackKind(const std::string& path) {
  const size_t dot = path.rfind('.');
  std::string ending = dot == std::string::npos ? "" : path.substr(dot + 1);
  std::transform(ending.begin(), ending.end(), ending.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  if (ending == "wav" || ending == "mp3" || ending == "ogg") return ending;
  if (ending == "oga") return "ogg";
  throw Exception("source \"" + path + "\" is no audio file (.wav, .mp3 or .ogg)");
}

// Runs set; a refusal names the ticket's key and value in front of its text.
void setting(const std::string& key, const std::string& value, const std::function<void()>& set) {
  try {
    set();
  } catch (const Exception& e) {
    throw Exception(key + " = " + value + ": " + e.message());
  }
}

}  // namespace

// A wait for a place among the store's sessions: its places to go are the
// protocol's "rank" lines, and a cancel ends it as a client's input would.
class FolderJob::Waiter : public ServiceWaiter {
 public:
  explicit Waiter(FolderJob& job) : job_(job) {}
  int connectionId() const override { return job_.client_.id(); }
  void sendRank(int places) override { job_.line("HINT", protocolText(QueueRank{places})); }
  bool burnsOffline() const override { return false; }
  bool inputWithin(std::chrono::milliseconds timeout) override { return job_.waitForCancel(timeout); }
  void pause(std::chrono::milliseconds interval) override { std::this_thread::sleep_for(interval); }

 private:
  FolderJob& job_;
};

FolderJob::FolderJob(const ClientServices& services, const std::string& account, int log)
    : services_(services),
      log_(log),
      client_({services.config, services.accounts, services.engine, services.logins, services.pam},
              services.connections.nextId.fetch_add(1), kPeerName),
      place_(services.connections) {
  client_.setProtocol(kProtocolVersion);
  client_.declareSystem(std::string("folder"), std::nullopt);
  client_.declareUser(std::string("noID"), account);
}

FolderJob::~FolderJob() { client_.end(services_.history); }

void FolderJob::setOptions(const ClientServices& services, ClientSession& client, const Ticket& ticket,
                           const std::string& name) {
  if (ticket.speed) setting("speed", std::to_string(*ticket.speed), [&] { client.setSpeed(*ticket.speed); });
  setting("copies", std::to_string(ticket.copies), [&] { client.setCopies(ticket.copies); });
  if (ticket.verify) setting("verify", "on", [&] { client.setVerify(); });
  if (ticket.medium) setting("medium", *ticket.medium, [&] { client.setMedium(*ticket.medium); });
  client.setVolumeID(ticket.volumeID.value_or(name));
  if (ticket.notify)
    setting("notify", *ticket.notify ? "on" : "off", [&] { client.setNotify(*ticket.notify); });
  if (ticket.priority) {
    // As the account's own "setPriority": lower than its default at will,
    // higher only for an administrator.
    const Administration administration(
        {services.config, services.engine, services.writers, services.history});
    setting("priority", std::to_string(*ticket.priority),
            [&] { administration.setOwnPriority(client, *ticket.priority); });
  }
  BurnOptions& options = client.options();
  options.joliet = ticket.joliet;
  options.rockRidge = ticket.rockRidge;
  options.closeCD = ticket.closeDisc;
}

void FolderJob::check(const ClientServices& services, const std::string& account, const Ticket& ticket,
                      const std::string& name) {
  ClientSession client({services.config, services.accounts, services.engine, services.logins, services.pam},
                       0, kPeerName);
  client.setProtocol(kProtocolVersion);
  setting("account", account, [&] { client.loginFromHotFolder(account); });
  setOptions(services, client, ticket, name);
  if (ticket.type == Ticket::Type::kAudio) {
    if (!services.config.active(Items::audioCDSupport)) throw Refusal(Refusal::Code::kNoAudioCDSupport);
    for (const std::string& source : ticket.sources) trackKind(source);
  }
}

std::string FolderJob::receiptName(const std::string& name) { return name + ".receipt.json"; }

bool FolderJob::run(const AccountFolder& folder, const Ticket& ticket, const std::string& name) {
  bool ok = false;
  // One of an earlier ticket of this name would stand for this job's disc.
  if (!folder.remove(receiptName(name)))
    Log::get().log(
        1, "hotFolder: cannot remove " + folder.account() + "/" + receiptName(name) + ": " + strerror(errno));
  try {
    client_.loginFromHotFolder(folder.account());
    // A session makes the log-in one of the users, as an API log-in's does.
    place_.require(services_.config);
    Store& store = services_.engine.store();
    Waiter waiter(*this);
    client_.openSession(std::nullopt, true,
                        [&](int limit) { return waitForService(waiter, store.waitingList(), limit) != 0; });
    // The sources as they are now: they had settled when the ticket was
    // taken, and are read once more as the job puts them in.
    putSources(folder, ticket, folder.entries(ticket));
    // After the uploads, as a client would send them; a set value wins
    // over the tracks' tags either way.
    for (const Ticket::CdTextValue& v : ticket.cdText) client_.setCdText(v.field, v.track, v.text);
    setOptions(services_, client_, ticket, name);
    const ClientServices& x = services_;
    // A job that failed after writing a disc has a receipt too (which
    // files differ, which copy failed): it is written either way.
    std::exception_ptr failed;
    try {
      BurnJob::runFor(*this, {x.config, x.accounts, x.history, x.engine, x.writers, x.readers}, client_,
                      place_, BurnJob::Kind::kSession, "burnSession");
    } catch (...) {
      failed = std::current_exception();
    }
    writeReceipt(folder, name);
    if (failed) std::rethrow_exception(failed);
    if (!ended_) succeeded("");
    ok = true;
  } catch (const Exception& e) {
    Log::get().log(1, "exception: " + e.message());
    if (!ended_) line("ERR", e.message());
    ok = false;
  }
  return ok;
}

void FolderJob::putSources(const AccountFolder& folder, const Ticket& ticket,
                           const std::vector<AccountFolder::Entry>& entries) {
  for (const AccountFolder::Entry& e : entries) {
    if (e.directory) {
      client_.mkdir(e.discName, e.mode, e.mtime);
      continue;
    }
    // Opened again beneath the folder: what was checked may have been
    // replaced by a link since.
    UniqueFd fd = folder.openBeneath(e.path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    struct stat st;
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
      throw Exception("source \"" + e.path + "\" is no file");
    // Read as a plain file from here: no O_NONBLOCK surprises.
    (void)::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    FdByteSource bytes(fd.get());
    const int64_t size = st.st_size;
    client_.countReceived(size);
    switch (ticket.type) {
      case Ticket::Type::kData:
        client_.putFile(bytes, e.discName, size, static_cast<int>(st.st_mode & 07777), st.st_mtime);
        break;
      case Ticket::Type::kAudio:
        client_.putTrack(bytes, trackKind(e.path), size);
        break;
      case Ticket::Type::kImage:
        client_.putTrack(bytes, "image", size);
        break;
    }
  }
}

void FolderJob::writeReceipt(const AccountFolder& folder, const std::string& name) {
  if (!client_.lastReceipt()) return;
  // Made as the ticket's other files are: nothing planted in its place is
  // written through. A receipt lost costs the job nothing.
  try {
    UniqueFd fd = folder.create(receiptName(name));
    if (!writeAll(fd.get(), client_.lastReceipt()->json()))
      throw Exception::fromErrno("cannot write " + receiptName(name));
  } catch (const Exception& e) {
    Log::get().log(1, "hotFolder: " + folder.account() + "/" + e.message());
  }
}

void FolderJob::succeeded(const std::string& text) { line("OK", text); }

void FolderJob::line(const char* keyword, const std::string& text) {
  if (ended_) return;
  std::string shown = text.substr(0, std::min(text.find('\n'), kMaxLine));
  std::string whole = std::string(keyword) + " " + shown + "\n";
  if (std::string(keyword) == "OK" || std::string(keyword) == "ERR") ended_ = true;
  if (log_ < 0) return;
  for (size_t at = 0; at < whole.size();) {
    ssize_t n = ::write(log_, whole.data() + at, whole.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a full disk loses log lines, never the job
    at += static_cast<size_t>(n);
  }
}

void FolderJob::cancel() {
  MutexLock lock(cancelMutex_);
  cancel_ = true;
  cancelled_.notify_all();
}

bool FolderJob::waitForCancel(std::chrono::milliseconds timeout) {
  MutexLock lock(cancelMutex_);
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!cancel_) {
    if (cancelled_.wait_until(cancelMutex_, until) == std::cv_status::timeout) break;
  }
  return cancel_;
}

}  // namespace kelvane
