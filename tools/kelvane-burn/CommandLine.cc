/*
 * Turns the program's arguments into an Options object in one pass from left to right, then
 * applies the checks that need the whole line, such as the number of words for a command or an
 * option that depends on another. Options may stand before, between or after the command's words,
 * since the words are gathered separately and the first becomes the command. Bad input leaves
 * through usageError as a ClientError with kUsage, so a caller that gets an Options back has one
 * that passed these checks, unless help was asked for. No file is opened and no server contacted
 * here.
 */
#include "kelvane-burn/CommandLine.h"

#include <cerrno>
#include <cstdlib>
#include <map>

#include "engine/Media.h"
#include "kelvane-burn/ExitStatus.h"

namespace kelvane::burn {
namespace {

// Marked noreturn because callers go straight on to use the value they have just checked.
[[noreturn]] void usageError(const std::string& text) {
  throw ClientError{ExitStatus::kUsage, text + " (see kelvane-burn --help)"};
}

// Accepts the text only when strtol used all of it: "12" passes, "12x" and an empty text do not.
// The bounds are inclusive.
int number(const std::string& option, const std::string& text, int min, int max) {
  char* end = nullptr;
  // strtol reports overflow through errno but does not clear it on success, so a leftover error
  // would make a good number look bad.
  errno = 0;
  long n = std::strtol(text.c_str(), &end, 10);
  if (errno != 0 || end == text.c_str() || *end != '\0' || n < min || n > max)
    usageError(option + " needs a number from " + std::to_string(min) + " to " + std::to_string(max) +
               ", not '" + text + "'");
  // The range was checked on the long, so the narrowing cannot change the value.
  return static_cast<int>(n);
}

// How many words each subcommand takes: at least min, at most max (-1: any).
struct CommandShape {
  // Counted without the command word itself.
  int min;
  int max;
};

// A new command needs an entry here, or it is refused as unknown. The minimum of burn is 0 because
// it can burn a session already on the server; save-project needs 3 for the name, the kind and at
// least one path; check needs 2 for the receipt and at least one path.
const std::map<std::string, CommandShape>& commands() {
  static const std::map<std::string, CommandShape> table = {
      {"burn", {0, -1}},         {"audio", {1, -1}},       {"image", {1, 1}},        {"upload", {1, -1}},
      {"copy", {0, 0}},          {"blank", {1, 1}},        {"sessions", {0, 0}},     {"projects", {0, 0}},
      {"save-project", {3, -1}}, {"load-project", {1, 1}}, {"burn-project", {1, 1}}, {"register", {2, 2}},
      {"check", {2, -1}},
  };
  return table;
}

// "N=TEXT" of the per-track CD-TEXT options.
std::pair<int, std::string> trackText(const std::string& option, const std::string& value) {
  // Splits at the first equals sign, so the text may contain more of them: "3=A=B" gives track 3
  // with the text "A=B". An empty text, as in "3=", is accepted.
  size_t eq = value.find('=');
  const std::string number = value.substr(0, eq);
  // The order matters: std::stoi is reached only with one or two digits, so it can neither throw
  // nor overflow. "07" is track 7, while "0", "00" and "100" are refused.
  if (eq == std::string::npos || number.empty() || number.size() > 2 ||
      number.find_first_not_of("0123456789") != std::string::npos || std::stoi(number) < 1)
    usageError(option + " takes N=TEXT with a track number N from 1 to 99, not '" + value + "'");
  return {std::stoi(number), value.substr(eq + 1)};
}

}  // namespace

// Expects the arguments without the program's name, as the first plain word is taken for the
// command. When an option is repeated, the last value wins, except for --track-title and
// --track-performer, which add to their lists.
Options parseCommandLine(const std::vector<std::string>& argv) {
  Options o;
  bool optionsEnded = false;
  std::vector<std::string> words;
  for (size_t i = 0; i < argv.size(); ++i) {
    const std::string& arg = argv[i];
    // A lone "-" and an empty argument count as words. After "--" everything does, so "burn -- -x"
    // burns a path named "-x".
    if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
      words.push_back(arg);
      continue;
    }
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }
    std::string name = arg, value;
    bool hasValue = false;
    size_t eq = arg.find('=');
    // Only long options are split, and only at the first equals sign: "--track-title=2=A" gives
    // the value "2=A", which trackText splits again. "-q=1" stays whole and ends as an unknown
    // option.
    if (arg.compare(0, 2, "--") == 0 && eq != std::string::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
      hasValue = true;
    }
    // Gives the value after the equals sign, or else the next argument, moving i past it so that
    // the loop does not see it again. Call it at most once per option, because a second call would
    // swallow a further argument. The next argument is taken whatever it looks like: "--volume-id
    // --hfs" names the disc "--hfs".
    auto take = [&]() -> std::string {
      // Asks hasValue and not whether the value is empty, so "--title=" sets an empty title and
      // leaves the next argument alone.
      if (hasValue) return value;
      if (i + 1 >= argv.size()) usageError(name + " needs a value");
      return argv[++i];
    };
    // Serves options that are on or off by being present. With a pair such as --joliet and
    // --no-joliet, both write the same field and the later one decides.
    auto flag = [&](bool& target, bool to) {
      if (hasValue) usageError(name + " takes no value");
      target = to;
    };
    // Names are compared whole, so a shortened one such as "--verb" is unknown. Each branch has to
    // consume its value through take or refuse one through flag.
    if (name == "-h" || name == "--help")
      flag(o.help, true);
    else if (name == "--host")
      o.host = take();
    else if (name == "--port")
      o.port = number(name, take(), 1, 65535);
    else if (name == "--wait-greeting")
      flag(o.waitForGreeting, true);
    else if (name == "--tls")
      flag(o.tls, true);
    else if (name == "--ca") {
      o.caFile = take();
      o.tls = true;  // an authority to check against only makes sense encrypted
    } else if (name == "--timeout")
      o.silenceLimit = number(name, take(), 0, 1000000);
    else if (name == "--user")
      o.user = take();
    else if (name == "--password") {
      o.password = take();
      // Recorded apart from the text, so that an empty password given on purpose, as in
      // "--password=", can be told from none given.
      o.passwordGiven = true;
    } else if (name == "--password-file")
      o.passwordFile = take();
    else if (name == "--session")
      o.session = take();
    else if (name == "--name-encoding") {
      // Kept in a variable because the value is compared twice and named in the message, while
      // take may run only once. The --progress branch does the same.
      std::string v = take();
      if (v == "bytes")
        o.encoding = NameEncoding::Bytes;
      else if (v == "unicode")
        o.encoding = NameEncoding::Unicode;
      else
        usageError("--name-encoding is bytes or unicode, not '" + v + "'");
    } else if (name == "--speed")
      o.speed = number(name, take(), 1, 50);
    else if (name == "--copies")
      o.copies = number(name, take(), 1, 1000);
    else if (name == "--joliet")
      flag(o.joliet, true);
    else if (name == "--no-joliet")
      flag(o.joliet, false);
    else if (name == "--rock-ridge")
      flag(o.rockRidge, true);
    else if (name == "--no-rock-ridge")
      flag(o.rockRidge, false);
    else if (name == "--hfs")
      flag(o.hfs, true);
    else if (name == "--volume-id")
      o.volumeId = take();
    else if (name == "--title")
      o.albumTitle = take();
    else if (name == "--performer")
      o.albumPerformer = take();
    else if (name == "--track-title")
      o.trackTitles.push_back(trackText(name, take()));
    else if (name == "--track-performer")
      o.trackPerformers.push_back(trackText(name, take()));
    else if (name == "--multisession")
      flag(o.multisession, true);
    else if (name == "--dao")
      flag(o.dao, true);
    else if (name == "--verify")
      flag(o.verify, true);
    else if (name == "--medium") {
      o.medium = take();
      // Refused here, before any connection, so a mistyped medium costs no upload. The words in
      // the message come from the same class as the lookup, so a new medium needs no change here.
      if (Media::byWord(o.medium) == nullptr) {
        std::string known;
        for (const MediumKind& k : Media::kinds()) known += std::string(known.empty() ? "" : ", ") + k.word;
        usageError("--medium is one of " + known + ", not '" + o.medium + "'");
      }
    } else if (name == "--simulate")
      flag(o.simulate, true);
    else if (name == "--blank-first")
      flag(o.blankFirst, true);
    else if (name == "--warn-if-not-empty")
      flag(o.warnIfNotEmpty, true);
    else if (name == "--boot-image")
      o.bootImage = take();
    else if (name == "--format")
      flag(o.format, true);
    else if (name == "--dvd-video")
      flag(o.dvdVideo, true);
    else if (name == "--receipt")
      o.receiptFile = take();
    else if (name == "--check")
      flag(o.check, true);
    else if (name == "--progress") {
      std::string v = take();
      if (v == "auto")
        o.progress = Options::Progress::kAuto;
      else if (v == "always")
        o.progress = Options::Progress::kAlways;
      else if (v == "never")
        o.progress = Options::Progress::kNever;
      else
        usageError("--progress is auto, always or never, not '" + v + "'");
    } else if (name == "-q" || name == "--quiet")
      flag(o.quiet, true);
    else if (name == "--machine")
      flag(o.machine, true);
    else if (name == "-v" || name == "--verbose")
      flag(o.verbose, true);
    else
      usageError("unknown option " + name);
  }
  // Returns before the checks below, so --help works without a command. A bad option anywhere on
  // the line still fails first, because the loop has then already thrown.
  if (o.help) return o;
  if (o.quiet && o.machine) usageError("--quiet and --machine exclude each other");
  if (words.empty()) usageError("no command given");
  o.command = words.front();
  // Goes by content: an empty --title or --performer counts as not set, while a track option
  // counts even with an empty text.
  const bool cdText = !o.albumTitle.empty() || !o.albumPerformer.empty() || !o.trackTitles.empty() ||
                      !o.trackPerformers.empty();
  // burn-project is let through because a saved project may be an audio one, and its kind is known
  // only after it has been loaded from the server.
  if (cdText && o.command != "audio" && o.command != "burn-project")
    usageError("--title, --performer and the --track- options are for audio CDs");
  // There is at least one word at this point, so the range starting after the first is valid even
  // if it is empty.
  o.args.assign(words.begin() + 1, words.end());
  auto shape = commands().find(o.command);
  if (shape == commands().end()) usageError("unknown command '" + o.command + "'");
  int n = static_cast<int>(o.args.size());
  // A negative maximum means no upper limit. The checks below index o.args and depend on this one:
  // blank is then sure to have args[0], and save-project args[1].
  if (n < shape->second.min || (shape->second.max >= 0 && n > shape->second.max))
    usageError("wrong number of arguments for " + o.command);
  if (o.command == "blank" && o.args[0] != "fast" && o.args[0] != "all" && o.args[0] != "session")
    usageError("blank takes fast, all or session, not '" + o.args[0] + "'");
  if (o.command == "save-project" && o.args[1] != "data" && o.args[1] != "audio" && o.args[1] != "image")
    usageError("a project is data, audio or image, not '" + o.args[1] + "'");
  if (o.command == "upload" && o.session.empty()) usageError("upload needs --session NAME");
  // With paths, burn needs no session name. Without them, the name is the only thing that says
  // what to burn.
  if (o.command == "burn" && o.args.empty() && o.session.empty())
    usageError("burn needs files or directories, or --session NAME of a session on the server");
  // The server keeps the sessions of logged-in users only; without a login
  // a session ends with its connection.
  if ((o.command == "upload" || (o.command == "burn" && o.args.empty())) && o.user.empty())
    usageError("a session kept on the server needs a login (--user NAME)");
  return o;
}

// Only returns the text; showing it is left to the caller. The defaults, value lists and exit
// statuses in it are written out by hand, so a change to an option or to the command table has to
// be repeated here. Line breaks and indentation appear as typed, and a closing parenthesis
// followed directly by a double quote would end the literal early.
std::string usageText() {
  return R"(Usage: kelvane-burn [OPTIONS] COMMAND [ARGUMENTS]
Burns CDs and DVDs on a Kelvane server.

Commands:
  burn PATH...            upload files and directories (a directory's contents go
                          to the disc's top) and burn them as a data disc; with no
                          PATH, burn the session named by --session as it is
  audio FILE...           burn an audio CD from WAV, MP3 and Ogg Vorbis files
  image ISO               burn an ISO image
  upload PATH...          only upload into the session named by --session
  copy                    copy the CD in the server's reader onto blank discs
  blank fast|all|session  blank a rewritable disc
  sessions                list your sessions on the server
  projects                list your saved projects
  save-project NAME data|audio|image PATH...
                          save what to burn as project NAME on the server
  load-project NAME       show a saved project
  burn-project NAME       burn what a saved project names
  register NAME EMAIL     ask for an account; the password comes by e-mail
  check RECEIPT PATH...   compare a saved receipt with the local files and
                          directories it was burnt from (no server needed)

Connection:
  --host HOST             server (default 127.0.0.1)
  --port N                port (default 12411)
  --wait-greeting         wait the server's ten seconds of silence out instead
                          of asking it to speak at once
  --tls                   encrypt the connection; the server's certificate must
                          be trusted by the system and name HOST, or nothing
                          (no password) is sent
  --ca FILE               trust the authority (or self-signed certificate) in
                          the PEM FILE instead of the system's; implies --tls
  --timeout SECONDS       give up when the server says nothing for so long
                          (default: wait for ever, a burn may wait for a disc)
  --user NAME             log in as NAME; the password is read from
  --password-file FILE    the first line of FILE, or
                          $KELVANE_PASSWORD, or the terminal (not echoed);
  --password TEXT         also possible, but other users can see it
  --session NAME          the session to create (it replaces an older one of
                          that name) and keep on the server after the run;
                          with --user only, the server drops anonymous sessions
  --name-encoding bytes|unicode
                          how non-ASCII names are sent: bytes (default) suits a
                          server with useUTF8 off, unicode one with useUTF8 on

Disc options:
  --speed N               writing speed
  --copies N              number of discs
  --no-joliet, --no-rock-ridge
                          leave out the Joliet or Rock Ridge names (both are on)
  --hfs                   add an HFS file system
  --volume-id TEXT        the disc's name
  --multisession          leave the disc open for more sessions
  --dao                   write audio discs at once
  --title TEXT            the audio CD's title (CD-TEXT; default: the tracks' tags)
  --performer TEXT        the audio CD's performer
  --track-title N=TEXT    the title of track N (1 for the first FILE)
  --track-performer N=TEXT
                          the performer of track N; a track's own tags give
                          what is not set
  --verify                compare the disc with its source after writing
  --medium CD-R|DVD+RW|DVD+R|DVD-R|DVD-RW|DVD+R-DL|BD-R|BD-R-DL|BD-RE
  --simulate              simulate the write with the laser off
  --blank-first           blank a rewritable disc's TOC before writing
  --warn-if-not-empty     refuse a disc that is not empty
  --boot-image PATH       make the disc bootable with this file of the disc
  --format                format a DVD+RW before writing
  --dvd-video             write a DVD-Video disc

Receipt (data discs: every file's SHA-256, taken by the server as it arrived):
  --receipt FILE          save the burn's receipt (JSON) in FILE
  --check                 compare the receipt with the local files uploaded;
                          a difference ends the run with status 7

Output:
  --progress auto|always|never
                          progress bars on a terminal (auto), always, or plain lines
  -q, --quiet             only errors and the final line
  --machine               print every server line unchanged, nothing else
  -v, --verbose           also show the writing tools' output
  -h, --help              this text

Ctrl-C while the job waits for a drive or a disc cancels it; a write that has
begun goes on (a second Ctrl-C leaves at once).

Exit status: 0 done, 1 the server refused a command, 2 bad usage, 3 cannot
connect, 4 refused at connection or login, 5 connection lost, 6 local file error,
7 the receipt does not match the local files.
)";
}

}  // namespace kelvane::burn
