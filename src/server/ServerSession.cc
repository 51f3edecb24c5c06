// The session commands of the protocol handler: opening and closing
// sessions, uploads of files and tracks, links to the export directory and
// the listings of sessions, projects and export directories. The work is
// the ClientSession's; here are the reading of the numbers, the replies
// and the skipping of upload bytes whenever an upload is refused before
// it reaches the ClientSession, so that the next command line is read from
// the right place.
#include <dirent.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>
#include <optional>

#include "base/Exception.h"
#include "base/Format.h"
#include "base/Log.h"
#include "base/Refusal.h"
#include "client/Engine.h"
#include "config/Config.h"
#include "net/InputStream.h"
#include "server/ArgumentCodec.h"
#include "server/CommandRow.h"
#include "server/Server.h"
#include "store/AudioHeaders.h"
#include "store/Session.h"
#include "store/Store.h"
#include "store/StoreHelpers.h"
#include "store/StreamByteSource.h"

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

}  // namespace

// --- sessions ---------------------------------------------------------------

// One handler for both: the command word tells whether the session is made
// afresh ("newSession") or reused ("openSession").
void Server::newSession(const Command& cmd) {
  const bool isNew = cmd.name() != "openSession";
  requireSlot();  // a session makes an API log-in one of the users
  std::optional<std::string> name;
  if (cmd.argc() == 1) name = cmd.arg(1);
  Store& store = engine_.store();
  client_.openSession(name, isNew,
                      [this, &store](int limit) { return waitForService(store.waitingList(), limit) != 0; });
  if (!isNew) {
    toClient("HINT", "files %d", client_.session()->files());
    toClient("HINT", "tracks %d", client_.session()->tracks());
  }
}

void Server::openSession(const Command& cmd) { newSession(cmd); }

void Server::closeSession(const Command&) { client_.closeSession(); }

void Server::getSessionInfo(const Command& cmd) {
  SessionInfo info = client_.getSessionInfo(cmd.arg(1));
  toClient("HINT", "files %d", info.files);
  toClient("HINT", "tracks %d", info.tracks);
}

void Server::listSessions(const Command&) {
  for (const std::string& name : client_.listSessions()) toClient("HINT", listedName(name));
}

void Server::listProjects(const Command&) {
  for (const ClientSession::ProjectRecord& project : client_.listProjects()) {
    toClient("HINT", "%s %d %d %d %lld", listedName(project.name).c_str(), project.files, project.tracks,
             project.kbytes, project.mtime);
  }
}

// --- uploads ----------------------------------------------------------------

void Server::putFile(const Command& cmd) {
  const int64_t size = sizeArg(cmd.arg(2));
  StreamByteSource source = uploadSource();
  client_.countReceived(size);
  int mode = 0;
  time_t mtime = 0;
  try {
    mode = octalArg(cmd.arg(3));
    mtime = decimalArg(cmd.arg(4));
  } catch (const Exception&) {
    skipInput(source, size);
    throw;
  }
  client_.putFile(source, cmd.arg(1), size, mode, mtime);
  sendOK("%s", "file stored");
}

void Server::putFileStart(const Command& cmd) {
  client_.putFileStart(cmd.arg(1));
  sendOK("%s", "file created");
}

void Server::putFileContinue(const Command& cmd) {
  const int64_t size = sizeArg(cmd.arg(1));
  StreamByteSource source = uploadSource();
  client_.countReceived(size);
  client_.putFileContinue(source, size);
  sendOK("%s", "file continued");
}

void Server::putFileEnd(const Command& cmd) {
  const int mode = octalArg(cmd.arg(1));
  const time_t mtime = decimalArg(cmd.arg(2));
  client_.putFileEnd(mode, mtime);
  sendOK("%s", "file closed");
}

void Server::putTrack(const Command& cmd) {
  const int64_t size = sizeArg(cmd.arg(2));
  StreamByteSource source = uploadSource();
  client_.countReceived(size);
  client_.putTrack(source, cmd.arg(1), size);
  sendOK("%s", "file stored");
}

// --- names in the current data track ------------------------------------------

void Server::mkdir(const Command& cmd) {
  const int mode = octalArg(cmd.arg(2));
  const time_t mtime = decimalArg(cmd.arg(3));
  client_.mkdir(cmd.arg(1), mode, mtime);
  sendOK("%s", "directory created");
}

void Server::remove(const Command& cmd) {
  client_.remove(cmd.arg(1));
  sendOK("%s", "file removed");
}

void Server::linkFile(const Command& cmd) {
  client_.linkFile(cmd.arg(1), cmd.arg(2));
  sendOK("%s", "file linked");
}

void Server::linkTrack(const Command& cmd) {
  client_.linkTrack(cmd.arg(1), cmd.arg(2));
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
