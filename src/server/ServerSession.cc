// The session commands of the protocol handler: opening and closing
// sessions, uploads of files and tracks, links to the export directory and
// the listings of sessions, projects and export directories. The work is
// the Session's and the Store's; here are the argument checks, the replies
// and the skipping of upload bytes whenever an upload is refused, so that
// the next command line is read from the right place.
#include <dirent.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>
#include <optional>

#include "base/Exception.h"
#include "base/Format.h"
#include "base/Utf8Text.h"
#include "base/Log.h"
#include "base/TimeText.h"
#include "base/Refusal.h"
#include "config/Config.h"
#include "net/InputStream.h"
#include "server/ArgumentCodec.h"
#include "client/Engine.h"
#include "server/CommandRow.h"
#include "server/Server.h"
#include "store/AudioHeaders.h"
#include "store/ByteSource.h"
#include "store/StreamByteSource.h"
#include "store/Session.h"
#include "store/Store.h"
#include "store/StoreHelpers.h"

namespace kelvane {
namespace {

// "%d" and "%o" as the protocol has always read its numbers, but never
// wrapped: a size read as its low 32 bits would leave the stream out of step.
int64_t decimalArg(const std::string& text) {
  int64_t value = 0;
  if (!leadingDecimal(text, value)) throw Refusal(Refusal::Code::kErrorInCommand);
  return value;
}

int octalArg(const std::string& text) {
  unsigned value = 0;
  if (sscanf(text.c_str(), "%o", &value) != 1) throw Refusal(Refusal::Code::kErrorInCommand);
  return static_cast<int>(value & 07777);
}

// An upload size: "%d", and never negative (a negative count would leave
// the stream out of step).
int64_t sizeArg(const std::string& text) {
  int64_t value = decimalArg(text);
  if (value < 0) throw Refusal(Refusal::Code::kErrorInCommand);
  return value;
}

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// "<exportDir>/<name>" with trailing slashes removed.
std::string exportPath(const std::string& exportDir, const std::string& name) {
  return joinPath(exportDir, name);
}

bool isAudioKind(const std::string& kind) {
  return kind == "wav" || kind == "mp3" || kind == "ogg";
}

// Deletes a connection's temporary session (one opened without a name or
// without an account) and forgets its id.
void removeTemporarySession(Engine& engine, std::optional<std::string>& id) {
  std::string dirName = *id;
  id.reset();
  try {
    engine.store().removeSession(dirName);
  } catch (const Exception& e) {
    Log::get().info("removing the temporary session " + dirName + ": " + e.message());
  }
}

}  // namespace

// --- sessions ---------------------------------------------------------------

// One handler for both: the command word tells whether the session is made
// afresh ("newSession") or reused ("openSession").
void Server::newSession(const Command& cmd) {
  const bool isNew = cmd.name() != "openSession";
  requireSlot();  // a session makes an API log-in one of the users
  const bool named = cmd.argc() == 1;
  const std::string owner = sessionOwner();
  // Without an account the session is the connection's own, whatever name
  // was asked for: a temporary one, named for this connection of this run.
  const bool temporary = !named || !isLoggedIn();
  session_.reset();
  Store& store = engine_.store();
  auto wait = [this, &store](int limit) { return waitForService(store.waitingList(), limit) != 0; };
  session_ = temporary ? store.createTemporarySession(id_, wait, owner, isNew)
                       : store.createSession(id_, wait, owner, storedSessionName(owner, cmd.arg(1), isNew), isNew);
  if (temporarySessionId_ && *temporarySessionId_ != session_->name()) {
    removeTemporarySession(engine_, temporarySessionId_);
  }
  if (temporary) temporarySessionId_ = session_->name();
  if (!isNew) {
    toClient("HINT", "files %d", session_->files());
    toClient("HINT", "tracks %d", session_->tracks());
  }
  std::string label = named ? cmd.arg(1) : labelTimeText(time(nullptr));
  resetOptionsToDefaults();
  // Cut as setVolumeID cuts: the image tool refuses a longer volume ID, and
  // with it the whole burn.
  options_.volumeID = volumeLabel(label);
  sessionStartTime_ = time(nullptr);
}

void Server::openSession(const Command& cmd) { newSession(cmd); }

std::string Server::storedSessionName(const std::string& owner, const std::string& name,
                                      bool isNew) {
  // Sessions stored before names were kept as UTF-8 hold their name's
  // Latin-1 bytes: such a session is still found under its name.
  if (isNew) return name;
  Store& store = engine_.store();
  std::optional<std::string> latin1 = utf8ToLatin1(name);
  if (latin1 && *latin1 != name && !store.hasSession(owner, name) && store.hasSession(owner, *latin1))
    return *latin1;
  return name;
}

std::string Server::sessionOwner() const {
  // No account name holds ":" (the accounts file cannot), so a client
  // without a login never meets an account's sessions, whatever it calls
  // itself.
  return isLoggedIn() ? user_ : ":" + user_;
}

void Server::closeSession(const Command&) { session_.reset(); }

void Server::endSessions() {
  session_.reset();
  if (temporarySessionId_) removeTemporarySession(engine_, temporarySessionId_);
}

void Server::getSessionInfo(const Command& cmd) {
  SessionInfo info = engine_.store().getSessionInfo(
      sessionOwner(), storedSessionName(sessionOwner(), cmd.arg(1), false));
  toClient("HINT", "files %d", info.files);
  toClient("HINT", "tracks %d", info.tracks);
}

void Server::listSessions(const Command&) {
  if (!isLoggedIn()) {
    // A client without an account has no sessions but its temporary one;
    // the others of its owner name are other clients'.
    const std::string prefix = sessionDirPrefix(sessionOwner());
    if (temporarySessionId_ && temporarySessionId_->compare(0, prefix.size(), prefix) == 0)
      toClient("HINT", listedName(temporarySessionId_->substr(prefix.size())));
    return;
  }
  for (const std::string& name : engine_.store().listSessions(sessionOwner(), 100)) {
    toClient("HINT", listedName(name));
  }
}

void Server::listProjects(const Command&) {
  // Projects are an account's: only saveProject makes them, and it needs a
  // login. Without one the user name is a default that an account may bear
  // ("unknown"), and every client without a login would list its projects.
  requireLogin();
  std::string path = config_.homeDir + "/" + userPathComponent();
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(path.c_str()), ::closedir);
  if (!dir) throw Exception("Cannot open the directory " + path);
  Store& store = engine_.store();
  while (struct dirent* entry = ::readdir(dir.get())) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    SessionInfo info = store.getSessionInfo(sessionOwner(), name);
    struct stat st;
    long long mtime = ::stat((path + "/" + name).c_str(), &st) == 0 ? st.st_mtime : 0;
    toClient("HINT", "%s %d %d %d %lld", listedName(name).c_str(), info.files, info.tracks,
             info.sizeInKBytes, mtime);
  }
}

// --- uploads ----------------------------------------------------------------

void Server::putFile(const Command& cmd) {
  const int64_t size = sizeArg(cmd.arg(2));
  StreamByteSource source = uploadSource();
  countReceived(size);
  int mode = 0;
  time_t mtime = 0;
  try {
    mode = octalArg(cmd.arg(3));
    mtime = decimalArg(cmd.arg(4));
    requireSession();
    checkName(cmd.arg(1));
  } catch (const Exception&) {
    skipInput(source, size);
    throw;
  }
  // From here the session skips whatever it refuses.
  session_->putFile(source, cmd.arg(1), size, mode, mtime);
  sendOK("%s", "file stored");
}

void Server::putFileStart(const Command& cmd) {
  requireSession();
  checkName(cmd.arg(1));
  session_->putFileStart(cmd.arg(1));
  sendOK("%s", "file created");
}

void Server::putFileContinue(const Command& cmd) {
  const int64_t size = sizeArg(cmd.arg(1));
  StreamByteSource source = uploadSource();
  countReceived(size);
  if (!session_) {
    skipInput(source, size);
    requireSession();  // throws "no open session"
  }
  session_->putFileContinue(source, size);
  sendOK("%s", "file continued");
}

void Server::putFileEnd(const Command& cmd) {
  const int mode = octalArg(cmd.arg(1));
  const time_t mtime = decimalArg(cmd.arg(2));
  requireSession();
  session_->putFileEnd(mode, mtime);
  sendOK("%s", "file closed");
}

void Server::putTrack(const Command& cmd) {
  const std::string& kind = cmd.arg(1);
  const int64_t size = sizeArg(cmd.arg(2));
  StreamByteSource source = uploadSource();
  countReceived(size);
  try {
    requireSession();
    if (isAudioKind(kind) && !config_.active(Items::audioCDSupport)) {
      throw Refusal(Refusal::Code::kNoAudioCDSupport);
    }
    if (kind != "continue") session_->createTrack(kind, false);
  } catch (const Exception&) {
    skipInput(source, size);
    throw;
  }
  session_->storeTrackData(source, size);
  sendOK("%s", "file stored");
}

// --- names in the current data track ------------------------------------------

void Server::mkdir(const Command& cmd) {
  const int mode = octalArg(cmd.arg(2));
  const time_t mtime = decimalArg(cmd.arg(3));
  requireSession();
  checkName(cmd.arg(1));
  session_->mkdir(cmd.arg(1), mode, mtime);
  sendOK("%s", "directory created");
}

void Server::remove(const Command& cmd) {
  requireSession();
  checkName(cmd.arg(1));
  session_->remove(cmd.arg(1));
  sendOK("%s", "file removed");
}

void Server::linkFile(const Command& cmd) {
  requireSession();
  const std::string& source = cmd.arg(1);
  checkName(source);
  checkName(cmd.arg(2));
  const Config& config = config_;
  std::string path = exportPath(config.active(Items::exportDir), source);
  if (!exists(path)) {
    path = exportPath(config.defaultValue(Items::exportDir), source);
    if (!exists(path)) throw Exception("File " + source + " does not exist on the server");
  }
  session_->linkFile(path, cmd.arg(2));
  sendOK("%s", "file linked");
}

void Server::linkTrack(const Command& cmd) {
  requireSession();
  const std::string& source = cmd.arg(1);
  checkName(source);
  std::string path = exportPath(config_.active(Items::exportDir), source);
  if (!exists(path)) throw Exception("Track " + source + " does not exist on the server");
  session_->linkTrack(path, cmd.arg(2));
  sendOK("%s", "track linked");
}

// --- listing of the export directory ------------------------------------------

void Server::list(const Command& cmd) {
  checkName(cmd.arg(1));
  std::string path = config_.active(Items::exportDir) + "/" + cmd.arg(1);
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(path.c_str()), ::closedir);
  if (!dir) throw Exception("not a directory");
  while (struct dirent* entry = ::readdir(dir.get())) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    std::string entryPath = path + "/" + name;
    struct stat st;
    bool known = ::stat(entryPath.c_str(), &st) == 0;
    const char* type = known && S_ISDIR(st.st_mode) ? "d" : "f";
    long long size = known ? static_cast<long long>(st.st_size) : 0;
    std::string text = strprintf("%s %lld ", type, size) + listedName(name);
    if (!(known && S_ISDIR(st.st_mode))) text += audioListSuffix(name, entryPath);
    toClient("HINT", text);
  }
  sendOK("%s", "list done");
}

StreamByteSource Server::uploadSource() { return StreamByteSource(input()); }

void Server::countReceived(int64_t size) {
  bytesReceived_ = size > INT64_MAX - bytesReceived_ ? INT64_MAX : bytesReceived_ + size;
}

void Server::skipRefusedUpload(const CommandRow& row, const Command& cmd) {
  const int position = row.uploadSizeArgument;
  if (position == 0 || cmd.argc() < position) return;
  int64_t size = 0;
  try {
    size = sizeArg(cmd.arg(position));
  } catch (const Exception&) {
    return;  // no count, nothing announced to skip
  }
  StreamByteSource source = uploadSource();
  skipInput(source, size);
}

}  // namespace kelvane
