// The command table and the dispatcher of the protocol, with the commands
// that need neither a session nor a drive. Session commands are in
// ServerSession.cc, the burn commands in ServerBurn.cc.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <unordered_map>

#include "base/Exception.h"
#include "base/Format.h"
#include "base/Log.h"
#include "base/Refusal.h"
#include "config/Config.h"
#include "server/ArgumentCodec.h"
#include "server/ClientChannel.h"
#include "server/CommandRow.h"
#include "server/ConnectionCounters.h"
#include "server/Server.h"

namespace kelvane {
namespace {

using Arity = CommandRow::Arity;
using Refused = CommandRow::Arity::Refused;
constexpr unsigned kArg1 = 1u << 1, kArg2 = 1u << 2;

// Every command word, in alphabetical order.
const CommandRow kCommands[] = {
    // word, handler, arity, before login, recorded, log level, masked, names, upload size
    {"add", nullptr, Arity::any(), false, true},
    {"blank", &Server::blank, Arity::any()},
    {"burnCopy", &Server::burnCopy, Arity::any()},
    {"burnSession", &Server::burnSession, Arity::any()},
    {"changePassword", &Server::changePassword, Arity::exactly(1), false, false, 3, 1},
    {"client", &Server::client, Arity::any(), true},
    {"closeSession", &Server::closeSession, Arity::any()},
    {"getSessionInfo", &Server::getSessionInfo, Arity::exactly(1, Refused::kInCommand), false, false, 3, 0,
     kArg1},
    {"linkFile", &Server::linkFile, Arity::exactly(2), false, false, 3, 0, kArg2},
    {"linkTrack", &Server::linkTrack, Arity::exactly(2)},
    {"list", &Server::list, Arity::exactly(1)},
    {"listProjects", &Server::listProjects, Arity::exactly(0)},
    {"listSessions", &Server::listSessions, Arity::any()},
    {"loadProject", &Server::loadProject, Arity::exactly(1)},
    {"login", &Server::login, Arity::exactly(2), true, false, 3, 2},
    {"mkdir", &Server::mkdir, Arity::exactly(3), false, true, 4, 0, kArg1},
    {"mv", nullptr, Arity::any(), false, true},
    {"newAccount", &Server::newAccount, Arity::exactly(2), true},
    {"newSession", &Server::newSession, {0, 1}, false, false, 3, 0, kArg1},
    {"noop", &Server::noop, Arity::any()},
    {"openSession", &Server::openSession, {0, 1}, false, false, 3, 0, kArg1},
    {"putFile", &Server::putFile, Arity::exactly(4), false, false, 4, 0, kArg1, 2},
    {"putFileContinue", &Server::putFileContinue, Arity::exactly(1), false, false, 4, 0, 0, 1},
    {"putFileEnd", &Server::putFileEnd, Arity::exactly(2), false, false, 4},
    {"putFileStart", &Server::putFileStart, Arity::exactly(1), false, false, 4, 0, kArg1},
    {"putTrack", &Server::putTrack, Arity::exactly(2), false, false, 3, 0, 0, 2},
    {"quit", &Server::quit, Arity::any()},
    {"remove", &Server::remove, Arity::exactly(1), false, false, 3, 0, kArg1},
    {"resetOptions", &Server::resetOptions, Arity::any()},
    {"rm", nullptr, Arity::any(), false, true},
    {"saveProject", &Server::saveProject, Arity::exactly(1)},
    {"setBlankTOC", &Server::setOption<&BurnOptions::blankTOC>, Arity::any()},
    {"setBootImage", &Server::setBootImage, Arity::exactly(1, Refused::kUsage, "setBootImage <filename>"),
     false, false, 3, 0, kArg1},
    {"setBurnOffline", &Server::setOption<&BurnOptions::burnOffline>, Arity::any()},
    {"setCloseCD", &Server::setOption<&BurnOptions::closeCD>, Arity::any()},
    {"setCopies", &Server::setCopies, Arity::exactly(1, Refused::kMissingOrInvalidArgument)},
    {"setDAO", &Server::setOption<&BurnOptions::DAO>, Arity::any()},
    {"setDVDVideo", &Server::setOption<&BurnOptions::DVDVideo>, Arity::any()},
    {"setFormat", &Server::setOption<&BurnOptions::format>, Arity::any()},
    {"setHFS", &Server::setOption<&BurnOptions::HFS>, Arity::any()},
    {"setHideContents", &Server::setOption<&BurnOptions::hideContents>, Arity::any()},
    {"setJoliet", &Server::setOption<&BurnOptions::joliet>, Arity::any()},
    {"setLaserOff", &Server::setOption<&BurnOptions::laserOff>, Arity::any()},
    {"setMedium", &Server::setMedium,
     Arity::exactly(1, Refused::kUsage, "setMedium [CD-R | DVD+RW | DVD+R]")},
    {"setNotify", &Server::setNotify, Arity::exactly(1, Refused::kMissingOrInvalidArgument)},
    {"setOverburn", &Server::setOption<&BurnOptions::overburn>, Arity::any()},
    {"setProtocol", &Server::setProtocol, Arity::exactly(1, Refused::kInvalid), true},
    {"setRockRidge", &Server::setOption<&BurnOptions::rockRidge>, Arity::any()},
    {"setShowCdrecord", &Server::setShowCdrecord, Arity::any()},
    {"setShowMkisofs", &Server::setShowMkisofs, Arity::any()},
    {"setSpeed", &Server::setSpeed, Arity::exactly(1, Refused::kMissingOrInvalidArgument)},
    {"setVerify", &Server::setVerify, Arity::any()},
    {"setVolumeID", &Server::setVolumeID, Arity::exactly(1, Refused::kUsage, "setVolumeID <ID>"), false,
     false, 3, 0, kArg1},
    {"setWarnIfNotEmpty", &Server::setOption<&BurnOptions::warnIfNotEmpty>, Arity::any()},
    {"system", &Server::system, Arity::any(), true},
    {"type", nullptr, Arity::any(), false, true},
    {"user", &Server::user, Arity::any(), true},
    {"vm", &Server::vm, Arity::any(), true},
};

/// The refusal of a command line with the wrong number of arguments.
Refusal arityRefusal(const CommandRow& row) {
  switch (row.arity.refused) {
    case Refused::kErrorInCommand:
      return Refusal(Refusal::Code::kErrorInCommand);
    case Refused::kUsage:
      return Refusal(Refusal::Code::kUsage, row.arity.usage);
    case Refused::kMissingOrInvalidArgument:
      return Refusal(Refusal::Code::kMissingOrInvalidArgument);
    case Refused::kInvalid:
      return Refusal(Refusal::Code::kInvalid);
    case Refused::kInCommand:
      return Refusal::inCommand(row.word);
  }
  return Refusal(Refusal::Code::kErrorInCommand);
}

// What the log shows in place of a password.
constexpr const char* kMaskedPassword = "********";

// The leading decimal number of text, as the protocol has always read its
// numbers ("%d"); false when there is none or it does not fit an int (a
// wrapped value would be taken for a small one).
bool scanInt(const std::string& text, int& value) {
  int64_t n = 0;
  if (!leadingDecimal(text, n) || n < INT_MIN || n > INT_MAX) return false;
  value = static_cast<int>(n);
  return true;
}

void makeDirs(const std::string& path) {
  for (size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos == path.size() || path[pos] == '/') {
      std::string dir = path.substr(0, pos);
      if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) throw Exception::fromErrno("mkdir " + dir);
    }
  }
}

}  // namespace

const CommandRow* Server::findCommand(const std::string& word) {
  // The table is searched by halves: a row out of order would hide others.
  static const bool sorted = std::is_sorted(
      std::begin(kCommands), std::end(kCommands),
      [](const CommandRow& a, const CommandRow& b) { return std::strcmp(a.word, b.word) < 0; });
  if (!sorted) throw Exception("the command table is out of order");
  const auto* end = std::end(kCommands);
  const auto* row = std::lower_bound(std::begin(kCommands), end, word,
                                     [](const CommandRow& r, const std::string& w) { return r.word < w; });
  return row != end && row->word == word ? row : nullptr;
}

void Server::dispatch(const std::string& received) {
  ++openCommands_;
  Command cmd;
  cmd.received = received;
  size_t pos = 0;
  while (cmd.words.size() < 5) {
    pos = received.find_first_not_of(' ', pos);
    if (pos == std::string::npos) break;
    size_t end = std::min(received.find(' ', pos), received.size());
    cmd.words.push_back(received.substr(pos, end - pos));
    pos = end;
  }
  const std::string name = cmd.words.empty() ? std::string() : cmd.words[0];
  const CommandRow* row = findCommand(name);
  const bool useUTF8 = !byteNames_ && config_.active(Items::useUTF8);
  for (size_t i = 1; i < cmd.words.size(); ++i) {
    const bool isName = row && (row->nameArguments >> i & 1u) != 0;
    cmd.words[i] = isName ? decodeName(cmd.words[i], client_.options().protocolVersion, useUTF8)
                          : decodeArgument(cmd.words[i], client_.options().protocolVersion, useUTF8);
  }

  std::vector<std::string> shown = cmd.words;
  if (row && row->maskedArgument > 0 && shown.size() > static_cast<size_t>(row->maskedArgument))
    shown[static_cast<size_t>(row->maskedArgument)] = kMaskedPassword;
  for (size_t i = 0; i < shown.size(); ++i) cmd.line += (i ? " " : "") + shown[i];

  // Each word is cut for the log: arguments of a thousand characters would
  // make every line of a flood a kilobyte.
  std::string logged = "command: <";
  for (size_t i = 0; i < shown.size(); ++i) {
    logged += i ? " " : "";
    logged += shown[i].size() > kMaxLoggedWord ? shown[i].substr(0, kMaxLoggedWord) + "..." : shown[i];
  }
  logged += ">";
  logText(row ? row->logLevel : 3, logged);

  try {
    client_.requireUse(row && row->beforeLogin);
  } catch (const Refusal&) {
    if (row) skipRefusedUpload(*row, cmd);
    throw;
  }

  if (client_.recordsProject()) {
    if (row && row->recorded) {
      client_.recordProjectLine(received);
      sendOK("%s", "");
      return;
    }
    if (name != "list") client_.closeProject();
  }

  if (name.empty()) throw Refusal(Refusal::Code::kEmptyCommand);
  if (!row || !row->handler) {
    saveLineStr(received);
    throw Refusal(Refusal::Code::kUnknownCommand);
  }
  if (cmd.argc() < row->arity.min || cmd.argc() > row->arity.max) {
    skipRefusedUpload(*row, cmd);  // the size may be there all the same
    throw arityRefusal(*row);
  }
  (this->*(row->handler))(cmd);
  if (openCommands_ > 0) sendOK("%s", "");
}

void Server::saveLineStr(const std::string& received) {
  const int number = connections_.lineStrFiles.fetch_add(1);
  if (number >= kMaxLineStrFiles) {
    if (number == kMaxLineStrFiles)
      Log::get().log(1,
                     strprintf("saveLineStr(): %d lines kept, no more until the restart", kMaxLineStrFiles));
    connections_.lineStrFiles.store(kMaxLineStrFiles + 1);  // no wrap-around, however many follow
    return;
  }
  const std::string dir = config_.logDir + "/lineStr";
  std::string path = strprintf("%s/pid%04d.%03d", dir.c_str(), static_cast<int>(getpid()), number);
  try {
    makeDirs(dir);
  } catch (const Exception&) {
    // the open below reports it
  }
  UniqueFile file = openFile(path, "we");
  if (!file) {
    Log::get().info("saveLineStr(): cannot save lineStr");
    return;
  }
  // The whole line buffer, as it was kept for diagnosis.
  char buffer[kMaxLine + 1] = {};
  memcpy(buffer, received.data(), std::min(received.size(), kMaxLine));
  if (fwrite(buffer, 1, sizeof buffer, file.get()) != sizeof buffer)
    Log::get().info("saveLineStr(): n != sizeof lineStr");
}

// --- identity ---------------------------------------------------------------

void Server::client(const Command&) {}

void Server::vm(const Command&) {}

void Server::noop(const Command&) {}

void Server::quit(const Command&) {
  Log::get().info("connection terminated by client");
  quit_ = true;
}

std::optional<std::string> Server::Command::given(int i) const {
  return argc() >= i ? std::optional<std::string>(arg(i)) : std::nullopt;
}

void Server::system(const Command& cmd) { client_.declareSystem(cmd.given(1), cmd.given(2)); }

void Server::user(const Command& cmd) { client_.declareUser(cmd.given(1), cmd.given(2)); }

void Server::login(const Command& cmd) {
  // A protocol client becomes one of the users once its password is right
  // (unless it already is one); the API's log-ins count once they work.
  if (client_.login(cmd.arg(1), cmd.arg(2), [this] {
        if (!channel_.countsOnceItWorks()) requireSlot();
      })) {
    loggedIn();
  }
  sendOK("LOGIN completed");
}

void Server::changePassword(const Command& cmd) { client_.changePassword(cmd.arg(1)); }

void Server::newAccount(const Command& cmd) {
  client_.newAccount(cmd.arg(1), cmd.arg(2));
  sendOK("added");
}

// --- options ----------------------------------------------------------------

void Server::setShowCdrecord(const Command&) { showCdrecord_ = true; }
void Server::setShowMkisofs(const Command&) { showMkisofs_ = true; }

void Server::resetOptions(const Command&) { client_.resetOptions(); }

void Server::setBootImage(const Command& cmd) { client_.setBootImage(cmd.arg(1)); }

void Server::setCopies(const Command& cmd) {
  int n = 0;
  if (!scanInt(cmd.arg(1), n)) throw Refusal(Refusal::Code::kMissingOrInvalidArgument);
  client_.setCopies(n);
}

void Server::setMedium(const Command& cmd) { client_.setMedium(cmd.arg(1)); }

void Server::setNotify(const Command& cmd) {
  if (cmd.arg(1) != "on" && cmd.arg(1) != "off") throw Refusal(Refusal::Code::kMissingOrInvalidArgument);
  client_.setNotify(cmd.arg(1) == "on");
}

void Server::setProtocol(const Command& cmd) {
  int n = 0;
  if (!scanInt(cmd.arg(1), n)) throw Refusal(Refusal::Code::kInvalid);
  client_.setProtocol(n);
  if (n > 1) {
    showCdrecord_ = true;
    showMkisofs_ = true;
  }
}

void Server::setSpeed(const Command& cmd) {
  int n = 0;
  if (!scanInt(cmd.arg(1), n)) throw Refusal(Refusal::Code::kMissingOrInvalidArgument);
  client_.setSpeed(n);
}

void Server::setVerify(const Command&) { client_.setVerify(); }

void Server::setVolumeID(const Command& cmd) {
  // Clients escape the ID twice, so it is decoded a second time; what that
  // gives ("%250a" is a line feed) is only ever a label.
  client_.setVolumeID(decodeName(cmd.arg(1), client_.options().protocolVersion,
                                 !byteNames_ && config_.active(Items::useUTF8)));
}

// --- projects ---------------------------------------------------------------

void Server::saveProject(const Command& cmd) { client_.saveProject(cmd.arg(1)); }

void Server::loadProject(const Command& cmd) {
  client_.loadProject(cmd.arg(1), [this](const std::string& line) { toClient("HINT", line); });
}

}  // namespace kelvane
