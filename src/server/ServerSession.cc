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
#include "server/CommandHandlers.h"
#include "server/CommandRow.h"
#include "server/Server.h"
#include "store/AudioHeaders.h"
#include "store/Receipt.h"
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

namespace commands {

// --- sessions ---------------------------------------------------------------

// One handler for both: the command word tells whether the session is made
// afresh ("newSession") or reused ("openSession").
void newSession(Server& s, const CommandLine& cmd) {
  const bool isNew = cmd.name() != "openSession";
  // Held since the greeting or the login, unless a reload turned anonymous
  // use on in between: then the session makes the client a user.
  s.place().require(s.config());
  std::optional<std::string> name;
  if (cmd.argc() == 1) name = cmd.arg(1);
  Store& store = s.services().engine.store();
  s.clientSession().openSession(
      name, isNew, [&s, &store](int limit) { return s.waitForService(store.waitingList(), limit) != 0; });
  if (!isNew) {
    s.toClient("HINT", "files %d", s.clientSession().session()->files());
    s.toClient("HINT", "tracks %d", s.clientSession().session()->tracks());
  }
}

void closeSession(Server& s, const CommandLine&) { s.clientSession().closeSession(); }

void getSessionInfo(Server& s, const CommandLine& cmd) {
  SessionInfo info = s.clientSession().getSessionInfo(cmd.arg(1));
  s.toClient("HINT", "files %d", info.files);
  s.toClient("HINT", "tracks %d", info.tracks);
}

void getReceipt(Server& s, const CommandLine&) {
  const std::optional<Receipt>& receipt = s.clientSession().lastReceipt();
  if (!receipt) throw Refusal(Refusal::Code::kNoReceipt);
  // The document a line at a time (one file per line), each line as a hint
  // "receipt <line>": a client joins them.
  const std::string text = receipt->json();
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    s.toClient("HINT", "receipt " + text.substr(at, end - at));
    at = end + 1;
  }
}

void listSessions(Server& s, const CommandLine&) {
  for (const std::string& name : s.clientSession().listSessions()) s.toClient("HINT", escapeName(name));
}

void listProjects(Server& s, const CommandLine&) {
  for (const ClientSession::ProjectRecord& project : s.clientSession().listProjects()) {
    s.toClient("HINT", "%s %d %d %d %lld", escapeName(project.name).c_str(), project.files, project.tracks,
               project.kbytes, project.mtime);
  }
}

// --- uploads ----------------------------------------------------------------

void putFile(Server& s, const CommandLine& cmd) {
  const int64_t size = sizeArg(cmd.arg(2));
  StreamByteSource source(s.input());
  s.clientSession().countReceived(size);
  int mode = 0;
  time_t mtime = 0;
  try {
    mode = octalArg(cmd.arg(3));
    mtime = decimalArg(cmd.arg(4));
  } catch (const Exception&) {
    skipInput(source, size);
    throw;
  }
  s.clientSession().putFile(source, cmd.arg(1), size, mode, mtime);
  s.sendOK("%s", "file stored");
}

void putFileStart(Server& s, const CommandLine& cmd) {
  s.clientSession().putFileStart(cmd.arg(1));
  s.sendOK("%s", "file created");
}

void putFileContinue(Server& s, const CommandLine& cmd) {
  const int64_t size = sizeArg(cmd.arg(1));
  StreamByteSource source(s.input());
  s.clientSession().countReceived(size);
  s.clientSession().putFileContinue(source, size);
  s.sendOK("%s", "file continued");
}

void putFileEnd(Server& s, const CommandLine& cmd) {
  const int mode = octalArg(cmd.arg(1));
  const time_t mtime = decimalArg(cmd.arg(2));
  s.clientSession().putFileEnd(mode, mtime);
  s.sendOK("%s", "file closed");
}

void putTrack(Server& s, const CommandLine& cmd) {
  const int64_t size = sizeArg(cmd.arg(2));
  StreamByteSource source(s.input());
  s.clientSession().countReceived(size);
  s.clientSession().putTrack(source, cmd.arg(1), size);
  s.sendOK("%s", "file stored");
}

// --- CD-TEXT ------------------------------------------------------------------

namespace {

void setCdTextField(Server& s, const CommandLine& cmd, SessionCdText::Field field, bool trackField) {
  int track = 0;
  if (trackField) {
    int64_t n = 0;
    if (!leadingDecimal(cmd.arg(1), n) || n < 1 || n > SessionCdText::kMaxTrack)
      throw Refusal(Refusal::Code::kMissingOrInvalidArgument);
    track = static_cast<int>(n);
  }
  s.clientSession().setCdText(field, track, cmd.given(trackField ? 2 : 1).value_or(""));
}

}  // namespace

void setAlbumPerformer(Server& s, const CommandLine& cmd) {
  setCdTextField(s, cmd, SessionCdText::Field::kAlbumPerformer, false);
}

void setAlbumTitle(Server& s, const CommandLine& cmd) {
  setCdTextField(s, cmd, SessionCdText::Field::kAlbumTitle, false);
}

void setTrackPerformer(Server& s, const CommandLine& cmd) {
  setCdTextField(s, cmd, SessionCdText::Field::kTrackPerformer, true);
}

void setTrackTitle(Server& s, const CommandLine& cmd) {
  setCdTextField(s, cmd, SessionCdText::Field::kTrackTitle, true);
}

// --- names in the current data track ------------------------------------------

void mkdir(Server& s, const CommandLine& cmd) {
  const int mode = octalArg(cmd.arg(2));
  const time_t mtime = decimalArg(cmd.arg(3));
  s.clientSession().mkdir(cmd.arg(1), mode, mtime);
  s.sendOK("%s", "directory created");
}

void remove(Server& s, const CommandLine& cmd) {
  s.clientSession().remove(cmd.arg(1));
  s.sendOK("%s", "file removed");
}

void linkFile(Server& s, const CommandLine& cmd) {
  s.clientSession().linkFile(cmd.arg(1), cmd.arg(2));
  s.sendOK("%s", "file linked");
}

void linkTrack(Server& s, const CommandLine& cmd) {
  s.clientSession().linkTrack(cmd.arg(1), cmd.arg(2));
  s.sendOK("%s", "track linked");
}

// --- listing of the export directory ------------------------------------------

void list(Server& s, const CommandLine& cmd) {
  checkName(cmd.arg(1));
  std::string path = s.config().active(Items::exportDir) + "/" + cmd.arg(1);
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
    std::string text = strprintf("%s %lld ", type, size) + escapeName(name);
    if (!(known && S_ISDIR(st.st_mode))) text += audioListSuffix(name, entryPath);
    s.toClient("HINT", text);
  }
  s.sendOK("%s", "list done");
}

void skipRefusedUpload(Server& s, int uploadSizeArgument, const CommandLine& cmd) {
  if (uploadSizeArgument == 0 || cmd.argc() < uploadSizeArgument) return;
  int64_t size = 0;
  try {
    size = sizeArg(cmd.arg(uploadSizeArgument));
  } catch (const Exception&) {
    return;  // no count, nothing announced to skip
  }
  StreamByteSource source(s.input());
  skipInput(source, size);
}

}  // namespace commands
}  // namespace kelvane
