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

#include "base/Exception.h"
#include "base/Format.h"
#include "base/Log.h"
#include "base/Refusal.h"
#include "base/UniqueFile.h"
#include "client/ConnectionCounters.h"
#include "config/Config.h"
#include "server/ArgumentCodec.h"
#include "server/CommandHandlers.h"
#include "server/CommandRow.h"
#include "server/Server.h"

namespace kelvane {
namespace {

using namespace commands;

using Arity = CommandRow::Arity;
using Refused = CommandRow::Arity::Refused;
// Masks for CommandRow::nameArguments, where argument i owns bit i; bit 0 would be the command
// word and stays unused. kArg2 is 4, which dispatch tests as 4 >> 2 & 1.
constexpr unsigned kArg1 = 1u << 1, kArg2 = 1u << 2;

/// The refusal of a command line with the wrong number of arguments.
Refusal arityRefusal(const CommandRow& row) {
  // The row picks the refusal: setMedium without an argument, for example, is refused with its own
  // usage text.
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
      // The one refusal built from the command word itself.
      return Refusal::inCommand(row.word);
  }
  // Reached only by a value outside the enumeration, since each enumerator returns above.
  return Refusal(Refusal::Code::kErrorInCommand);
}

// What the log shows in place of a password.
constexpr const char* kMaskedPassword = "********";

// The leading decimal number of text, as the protocol has always read its
// numbers ("%d"); false when there is none or it does not fit an int (a
// wrapped value would be taken for a small one).
bool scanInt(const std::string& text, int& value) {
  // Read into 64 bits so that the range test sees the real number: 3000000000 is refused here
  // instead of turning negative in the cast. On failure value is left as the caller set it.
  int64_t n = 0;
  if (!leadingDecimal(text, n) || n < INT_MIN || n > INT_MAX) return false;
  value = static_cast<int>(n);
  return true;
}

// Creates path and its missing parents: each prefix that ends before a '/' or at the end is made
// in turn, so "/a/b" gives "/a", then "/a/b". Starting at 1 keeps a leading '/' from giving an
// empty name.
void makeDirs(const std::string& path) {
  for (size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos == path.size() || path[pos] == '/') {
      std::string dir = path.substr(0, pos);
      // The leading :: is needed, because the plain name would find the mkdir command handler. A
      // directory that already exists counts as success, so the call can be repeated.
      if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) throw Exception::fromErrno("mkdir " + dir);
    }
  }
}

// Keeps a line with an unknown command under logDir/lineStr.
void saveLineStr(const std::string& received, const Config& config, ConnectionCounters& connections) {
  // Taking the number and raising the counter is one step, so connections that save at the same
  // time get different file names. Numbers 0 to 999 get a file.
  const int number = connections.lineStrFiles.fetch_add(1);
  if (number >= kMaxLineStrFiles) {
    // Number 1000 is handed out once per run, so the notice appears once. The store below puts the
    // counter at 1001, and later calls take numbers from there on.
    if (number == kMaxLineStrFiles)
      Log::get().log(1,
                     strprintf("saveLineStr(): %d lines kept, no more until the restart", kMaxLineStrFiles));
    connections.lineStrFiles.store(kMaxLineStrFiles + 1);  // no wrap-around, however many follow
    return;
  }
  const std::string dir = config.logDir + "/lineStr";
  // With process 71 and number 5 the file is pid0071.005.
  std::string path = strprintf("%s/pid%04d.%03d", dir.c_str(), static_cast<int>(getpid()), number);
  try {
    makeDirs(dir);
  } catch (const Exception&) {
    // the open below reports it
  }
  // The "e" asks for close-on-exec, as in fopen, so a child process started meanwhile does not
  // keep the file open.
  UniqueFile file = openFile(path, "we");
  if (!file) {
    Log::get().info("saveLineStr(): cannot save lineStr");
    return;
  }
  // The whole line buffer, as it was kept for diagnosis.
  char buffer[Server::kMaxLine + 1] = {};
  // The copy stops at kMaxLine, which leaves at least the last byte zero. A shorter line is
  // followed by zeros, and the file has kMaxLine + 1 bytes whatever the line's length.
  memcpy(buffer, received.data(), std::min(received.size(), Server::kMaxLine));
  if (fwrite(buffer, 1, sizeof buffer, file.get()) != sizeof buffer)
    Log::get().info("saveLineStr(): n != sizeof lineStr");
}

/// The "set..." commands that switch one burn option on.
template <bool BurnOptions::*option>
void setOption(Server& s, const CommandLine&) {
  // The option is a template argument, so each one yields a separate function with the plain
  // Handler signature that the table needs. Arguments on the line are ignored.
  s.clientSession().options().*option = true;
}

// --- identity ---------------------------------------------------------------

// "client", "vm" and "noop": the words are known, and that is all.
void nothing(Server&, const CommandLine&) {}

// Sends no reply of its own; if the command is still open afterwards, dispatch adds the empty OK.
void quit(Server& s, const CommandLine&) {
  Log::get().info("connection terminated by client");
  s.quit();
}

// The row accepts any number of arguments, so both are passed with given(): a missing one becomes
// nullopt, where arg() would throw.
void system(Server& s, const CommandLine& cmd) {
  s.clientSession().declareSystem(cmd.given(1), cmd.given(2));
}

void user(Server& s, const CommandLine& cmd) { s.clientSession().declareUser(cmd.given(1), cmd.given(2)); }

// The OK goes out whether the session's login() returns true or false; only an exception stops it.
// The lambda lets the session require the place's condition during the login, and loggedIn() runs
// before the reply.
void login(Server& s, const CommandLine& cmd) {
  // A protocol client becomes one of the users once its password is right
  // (unless it already is one).
  if (s.clientSession().login(cmd.arg(1), cmd.arg(2), [&s] { s.place().require(s.config()); })) s.loggedIn();
  s.sendOK("LOGIN completed");
}

void changePassword(Server& s, const CommandLine& cmd) { s.clientSession().changePassword(cmd.arg(1)); }

void newAccount(Server& s, const CommandLine& cmd) {
  s.clientSession().newAccount(cmd.arg(1), cmd.arg(2));
  s.sendOK("added");
}

// --- options ----------------------------------------------------------------

void setShowCdrecord(Server& s, const CommandLine&) { s.showToolLines(true, false); }
void setShowMkisofs(Server& s, const CommandLine&) { s.showToolLines(false, true); }

void resetOptions(Server& s, const CommandLine&) { s.clientSession().resetOptions(); }

void setBootImage(Server& s, const CommandLine& cmd) { s.clientSession().setBootImage(cmd.arg(1)); }

// Only checks that the argument starts with a number that fits an int. Zero and negative numbers
// are passed on to the session.
void setCopies(Server& s, const CommandLine& cmd) {
  int n = 0;
  if (!scanInt(cmd.arg(1), n)) throw Refusal(Refusal::Code::kMissingOrInvalidArgument);
  s.clientSession().setCopies(n);
}

void setMedium(Server& s, const CommandLine& cmd) { s.clientSession().setMedium(cmd.arg(1)); }

void setNotify(Server& s, const CommandLine& cmd) {
  // The words must match exactly, so "ON" is refused. After this test, anything other than "on"
  // can only be "off".
  if (cmd.arg(1) != "on" && cmd.arg(1) != "off") throw Refusal(Refusal::Code::kMissingOrInvalidArgument);
  s.clientSession().setNotify(cmd.arg(1) == "on");
}

void setProtocol(Server& s, const CommandLine& cmd) {
  int n = 0;
  // The same refusal code as in this command's row, so a client reads one answer for a missing and
  // for an unreadable number.
  if (!scanInt(cmd.arg(1), n)) throw Refusal(Refusal::Code::kInvalid);
  s.clientSession().setProtocol(n);
  // Versions above 1 get the lines of both tools without sending the two setShow commands. This
  // comes after the session's setProtocol(), so a version refused there by an exception leaves the
  // echo as it was.
  if (n > 1) s.showToolLines(true, true);
}

void setSpeed(Server& s, const CommandLine& cmd) {
  int n = 0;
  if (!scanInt(cmd.arg(1), n)) throw Refusal(Refusal::Code::kMissingOrInvalidArgument);
  s.clientSession().setSpeed(n);
}

void setVerify(Server& s, const CommandLine&) { s.clientSession().setVerify(); }

// The first decoding is done by dispatch before the handler runs; this second one uses the same
// protocol version and UTF-8 setting.
void setVolumeID(Server& s, const CommandLine& cmd) {
  // Clients escape the ID twice, so it is decoded a second time; what that
  // gives ("%250a" is a line feed) is only ever a label.
  s.clientSession().setVolumeID(
      decodeName(cmd.arg(1), s.clientSession().options().protocolVersion, s.config().active(Items::useUTF8)));
}

// --- projects ---------------------------------------------------------------

void saveProject(Server& s, const CommandLine& cmd) { s.clientSession().saveProject(cmd.arg(1)); }

// Lines the session hands back while loading go to the client as HINT lines. The lambda holds s by
// reference, so it must not be kept beyond the connection's handler.
void loadProject(Server& s, const CommandLine& cmd) {
  s.clientSession().loadProject(cmd.arg(1), [&s](const std::string& line) { s.toClient("HINT", line); });
}

// Every command word, in alphabetical order.
const CommandRow kCommands[] = {
    // word, handler, arity, before login, recorded, log level, masked, names, upload size
    {"add", nullptr, Arity::any(), false, true},
    {"blank", blank, Arity::any()},
    {"burnCopy", burnCopy, Arity::any()},
    {"burnSession", burnSession, Arity::any()},
    {"cancelJob", cancelJob, Arity::exactly(1, Refused::kMissingOrInvalidArgument)},
    {"changePassword", changePassword, Arity::exactly(1), false, false, 3, 1},
    {"client", nothing, Arity::any(), true},
    {"closeSession", closeSession, Arity::any()},
    {"getReceipt", getReceipt, Arity::exactly(0)},
    {"getSessionInfo", getSessionInfo, Arity::exactly(1, Refused::kInCommand), false, false, 3, 0, kArg1},
    {"holdJob", holdJob, Arity::exactly(1, Refused::kMissingOrInvalidArgument)},
    {"linkFile", linkFile, Arity::exactly(2), false, false, 3, 0, kArg2},
    {"linkTrack", linkTrack, Arity::exactly(2)},
    {"list", list, Arity::exactly(1)},
    {"listJobs", listJobs, Arity::exactly(0)},
    {"listProjects", listProjects, Arity::exactly(0)},
    {"listSessions", listSessions, Arity::any()},
    {"loadProject", loadProject, Arity::exactly(1)},
    {"login", login, Arity::exactly(2), true, false, 3, 2},
    {"mkdir", mkdir, Arity::exactly(3), false, true, 4, 0, kArg1},
    {"mv", nullptr, Arity::any(), false, true},
    {"newAccount", newAccount, Arity::exactly(2), true},
    {"newSession", newSession, {0, 1}, false, false, 3, 0, kArg1},
    {"noop", nothing, Arity::any()},
    {"openSession", newSession, {0, 1}, false, false, 3, 0, kArg1},
    {"putFile", putFile, Arity::exactly(4), false, false, 4, 0, kArg1, 2},
    {"putFileContinue", putFileContinue, Arity::exactly(1), false, false, 4, 0, 0, 1},
    {"putFileEnd", putFileEnd, Arity::exactly(2), false, false, 4},
    {"putFileStart", putFileStart, Arity::exactly(1), false, false, 4, 0, kArg1},
    {"putTrack", putTrack, Arity::exactly(2), false, false, 3, 0, 0, 2},
    {"quit", quit, Arity::any()},
    {"releaseJob", releaseJob, Arity::exactly(1, Refused::kMissingOrInvalidArgument)},
    {"remove", remove, Arity::exactly(1), false, false, 3, 0, kArg1},
    {"removeStoredSession", removeStoredSession, Arity::exactly(2), false, false, 3, 0, kArg2},
    {"resetOptions", resetOptions, Arity::any()},
    {"returnWriter", returnWriter, Arity::exactly(1, Refused::kMissingOrInvalidArgument)},
    {"rm", nullptr, Arity::any(), false, true},
    {"saveProject", saveProject, Arity::exactly(1)},
    {"setAlbumPerformer",
     setAlbumPerformer,
     {0, 1, Refused::kUsage, "setAlbumPerformer [<performer>]"},
     false,
     false,
     3,
     0,
     kArg1},
    {"setAlbumTitle",
     setAlbumTitle,
     {0, 1, Refused::kUsage, "setAlbumTitle [<title>]"},
     false,
     false,
     3,
     0,
     kArg1},
    {"setBlankTOC", setOption<&BurnOptions::blankTOC>, Arity::any()},
    {"setBootImage", setBootImage, Arity::exactly(1, Refused::kUsage, "setBootImage <filename>"), false,
     false, 3, 0, kArg1},
    {"setBurnOffline", setOption<&BurnOptions::burnOffline>, Arity::any()},
    {"setCloseCD", setOption<&BurnOptions::closeCD>, Arity::any()},
    {"setCopies", setCopies, Arity::exactly(1, Refused::kMissingOrInvalidArgument)},
    {"setDAO", setOption<&BurnOptions::DAO>, Arity::any()},
    {"setDVDVideo", setOption<&BurnOptions::DVDVideo>, Arity::any()},
    {"setFormat", setOption<&BurnOptions::format>, Arity::any()},
    {"setHFS", setOption<&BurnOptions::HFS>, Arity::any()},
    {"setHideContents", setOption<&BurnOptions::hideContents>, Arity::any()},
    {"setJobPriority", setJobPriority, Arity::exactly(2, Refused::kMissingOrInvalidArgument)},
    {"setJoliet", setOption<&BurnOptions::joliet>, Arity::any()},
    {"setLaserOff", setOption<&BurnOptions::laserOff>, Arity::any()},
    {"setMedium", setMedium, Arity::exactly(1, Refused::kUsage, "setMedium [CD-R | DVD+RW | DVD+R]")},
    {"setNotify", setNotify, Arity::exactly(1, Refused::kMissingOrInvalidArgument)},
    {"setOverburn", setOption<&BurnOptions::overburn>, Arity::any()},
    {"setPriority", setPriority, Arity::exactly(1, Refused::kMissingOrInvalidArgument)},
    {"setProtocol", setProtocol, Arity::exactly(1, Refused::kInvalid), true},
    {"setRockRidge", setOption<&BurnOptions::rockRidge>, Arity::any()},
    {"setShowCdrecord", setShowCdrecord, Arity::any()},
    {"setShowMkisofs", setShowMkisofs, Arity::any()},
    {"setSpeed", setSpeed, Arity::exactly(1, Refused::kMissingOrInvalidArgument)},
    {"setTrackPerformer",
     setTrackPerformer,
     {1, 2, Refused::kUsage, "setTrackPerformer <track> [<performer>]"},
     false,
     false,
     3,
     0,
     kArg2},
    {"setTrackTitle",
     setTrackTitle,
     {1, 2, Refused::kUsage, "setTrackTitle <track> [<title>]"},
     false,
     false,
     3,
     0,
     kArg2},
    {"setVerify", setVerify, Arity::any()},
    {"setVolumeID", setVolumeID, Arity::exactly(1, Refused::kUsage, "setVolumeID <ID>"), false, false, 3, 0,
     kArg1},
    {"setWarnIfNotEmpty", setOption<&BurnOptions::warnIfNotEmpty>, Arity::any()},
    {"system", system, Arity::any(), true},
    {"takeWriterOut", takeWriterOut, Arity::exactly(1, Refused::kMissingOrInvalidArgument)},
    {"type", nullptr, Arity::any(), false, true},
    {"user", user, Arity::any(), true},
    {"vm", nothing, Arity::any(), true},
};

}  // namespace

// Looks a word up by binary search. The order is checked on the first call and the result kept, so
// one misplaced row makes each lookup throw instead of losing some commands unnoticed. Order is by
// byte value, capitals before small letters: "setHFS" stands before "setHideContents". Two rows
// with the same word would pass the check, and the first would be found.
const CommandRow* CommandRow::find(const std::string& word) {
  // The table is searched by halves: a row out of order would hide others.
  static const bool sorted = std::is_sorted(
      std::begin(kCommands), std::end(kCommands),
      [](const CommandRow& a, const CommandRow& b) { return std::strcmp(a.word, b.word) < 0; });
  if (!sorted) throw Exception("the command table is out of order");
  const auto* end = std::end(kCommands);
  // This finds the first row not below word, which may be the end or another command: "pu" lands
  // on "putFile". The comparison in the return turns both cases into nullptr.
  const auto* row = std::lower_bound(std::begin(kCommands), end, word,
                                     [](const CommandRow& r, const std::string& w) { return r.word < w; });
  return row != end && row->word == word ? row : nullptr;
}

// Takes one line through splitting, decoding, logging, the login check, project recording and the
// arity check to its handler. The order matters: the line is logged before anything can refuse it,
// and upload bytes are skipped before a refusal leaves. Refusals go to the caller as exceptions.
void Server::dispatch(const std::string& received) {
  ++openCommands_;
  CommandLine cmd;
  cmd.received = received;
  size_t pos = 0;
  // Keeps the name and four arguments; a sixth word is dropped and does not count for the arity
  // check. Several blanks in a row separate like one, so no word is empty.
  while (cmd.words.size() < 5) {
    pos = received.find_first_not_of(' ', pos);
    if (pos == std::string::npos) break;
    // For the last word find() gives npos, which min() turns into the end of the line.
    size_t end = std::min(received.find(' ', pos), received.size());
    cmd.words.push_back(received.substr(pos, end - pos));
    pos = end;
  }
  const std::string name = cmd.words.empty() ? std::string() : cmd.words[0];
  // Looked up before decoding, because the row says which arguments are names. From here on row
  // may be nullptr, and the steps before the unknown-command refusal must allow for that.
  const CommandRow* row = CommandRow::find(name);
  const bool useUTF8 = services_.config.active(Items::useUTF8);
  for (size_t i = 1; i < cmd.words.size(); ++i) {
    const bool isName = row && (row->nameArguments >> i & 1u) != 0;
    cmd.words[i] = isName ? decodeName(cmd.words[i], client_.options().protocolVersion, useUTF8)
                          : decodeArgument(cmd.words[i], client_.options().protocolVersion, useUTF8);
  }

  // Masking works on a copy: the handler still needs the real password in cmd.words.
  std::vector<std::string> shown = cmd.words;
  // The size test keeps the index in range: "login bob" has two words, so there is no argument 2
  // to mask.
  if (row && row->maskedArgument > 0 && shown.size() > static_cast<size_t>(row->maskedArgument))
    shown[static_cast<size_t>(row->maskedArgument)] = kMaskedPassword;
  // Built from the masked copy, and at full length; the cutting below affects the log text alone.
  for (size_t i = 0; i < shown.size(); ++i) cmd.line += (i ? " " : "") + shown[i];

  // Each word is cut for the log: arguments of a thousand characters would
  // make every line of a flood a kilobyte.
  std::string logged = "command: <";
  for (size_t i = 0; i < shown.size(); ++i) {
    logged += i ? " " : "";
    logged += shown[i].size() > LogAllowance::kMaxLoggedWord
                  ? shown[i].substr(0, LogAllowance::kMaxLoggedWord) + "..."
                  : shown[i];
  }
  logged += ">";
  // A word without a row is logged at level 3, the default of the table.
  logAllowance_.log(row ? row->logLevel : 3, logged, client_.loginDue());

  // An unknown word counts as one not allowed before login, so a client that still has to log in
  // gets that refusal rather than "unknown command".
  try {
    client_.requireUse(row && row->beforeLogin);
  } catch (const Refusal&) {
    // The client may already have sent its data behind the command; left in the input, those bytes
    // would be read as command lines.
    if (row) commands::skipRefusedUpload(*this, row->uploadSizeArgument, cmd);
    throw;
  }

  // While a project is recorded, a recorded command is stored as received, undecoded, and answered
  // at once; neither its arity nor its handler comes into play. For "add", "mv", "rm" and "type",
  // which have no handler, this is the only way to succeed. "mkdir" has one and runs normally
  // outside a recording.
  if (client_.recordsProject()) {
    if (row && row->recorded) {
      client_.recordProjectLine(received);
      sendOK("%s", "");
      return;
    }
    // Any other line, even an empty or unknown one, ends the recording and then goes on as usual;
    // "list" leaves the project open.
    if (name != "list") client_.closeProject();
  }

  if (name.empty()) throw Refusal(Refusal::Code::kEmptyCommand);
  // A command without a handler that arrives outside a recording is treated like an unknown word,
  // and its line is saved as well.
  if (!row || !row->handler) {
    saveLineStr(received, services_.config, services_.connections);
    throw Refusal(Refusal::Code::kUnknownCommand);
  }
  // Both bounds are inclusive: with {0, 1}, "newSession" may come with or without a name. "putFile
  // a 2048" has too few arguments, yet its argument 2 still announces 2048 bytes, which are
  // skipped before the refusal.
  if (cmd.argc() < row->arity.min || cmd.argc() > row->arity.max) {
    commands::skipRefusedUpload(*this, row->uploadSizeArgument, cmd);  // the size may be there all the same
    throw arityRefusal(*row);
  }
  row->handler(*this, cmd);
  // A count still above zero means the handler sent no final reply. A handler that throws does not
  // get here, so a refused command gets no OK from this line.
  if (openCommands_ > 0) sendOK("%s", "");
}

}  // namespace kelvane
