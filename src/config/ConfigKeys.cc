/*
 * Builds one constant table of configuration keys and uses it to set defaults, read values and
 * turn them back into text. Small factory functions make most entries, and an entry's storage
 * holds one of four kinds: an item, which Config reads itself; a pointer to a Config member; a set
 * of functions for values that need more than that; or a refusal for a retired key. A key is
 * looked up by name, then dispatches on its kind and works on the Config passed in. Defaults have
 * to be set before lines are read, because a default overwrites its member and some lines build on
 * the value already there.
 */
#include "config/ConfigKeys.h"

#include <stdlib.h>

#include <algorithm>
#include <type_traits>

#include "base/Format.h"
#include "config/Config.h"

namespace kelvane {
namespace {

using S = ConfigSection;
using W = ConfigShown;
using Key = ConfigKey;
using namespace std::string_literals;

// The default is stored as the key's own type (a text, not a pointer).
template <typename T, typename V>
Key item(ItemKey<T> key, V value, S section, W shown, const char* meaning) {
  // T comes from the ItemKey alone, so "cdrdao" for cdrdaoPath becomes a std::string before it is
  // stored and 12411 for portNo stays an int. Items carry no example text, hence the null pointer.
  return {key.name, Key::Item{T(value)}, section, shown, nullptr, meaning};
}

// The member pointer names a place in whichever Config is passed later, so the table itself is
// tied to no Config object. No parser is given, so parsed() falls through to Config::parseBoolean.
Key flag(const char* name, bool Config::*field, bool value, S section, W shown, const char* meaning) {
  return {name, Key::Field<bool>{field, value}, section, shown, nullptr, meaning};
}
// parse replaces the plain integer reading when a key accepts other words or has a lower bound.
// shownAs replaces the number whenever the value is shown, whatever the member holds at that time.
// With both left null, the text goes through Config::parsePlainInteger and the number is shown as
// it is.
Key number(const char* name, int Config::*field, int value, S section, W shown, const char* meaning,
           int (*parse)(const std::string&) = nullptr, const char* shownAs = nullptr) {
  return {name, Key::Field<int>{field, value, parse, shownAs}, section, shown, nullptr, meaning};
}
// The example is stored beside the default and never becomes the value: logDir has a default and
// no example, while eMailOnError has an empty default and an example. Entries shown with
// W::example or W::exampleIfEmpty need one.
Key text(const char* name, std::string Config::*field, const char* value, S section, W shown,
         const char* meaning, const char* example = nullptr) {
  return {name, Key::Field<std::string>{field, value}, section, shown, example, meaning};
}
// A retired key stays in the table so that find() still returns it and read() can refuse the line
// with this message. It has no default and no shown text.
Key retired(const char* name, const char* message) {
  return {name, Key::Retired{message}, S::none, W::never, nullptr, "no longer read"};
}

// The result has the form the list keys are described with: drives at 0,1,0 and 0,2,0 give
// "0,1,0;0,2,0". No drives give "auto" rather than an empty text.
template <typename Device>
std::string deviceText(const std::vector<Device>& devices) {
  if (devices.empty()) return "auto";
  std::string text;
  for (const auto& d : devices) {
    // The separator goes in front of each address after the first, so none is left at the end.
    if (!text.empty()) text += ";";
    text += d.device;
  }
  return text;
}

// The drives found, by their type texts: today's model names do not say
// which drive is which.
template <typename Device>
std::vector<std::string> deviceNotes(const char* kind, const std::vector<Device>& devices) {
  std::vector<std::string> notes;
  for (const auto& d : devices) {
    // The drive's inquiry pads its type text with blanks; the status page
    // shows it without them, and so does the report.
    std::string type = d.type;
    // For a text of blanks only, or an empty one, the search returns npos; npos + 1 wraps to 0 and
    // the whole text is erased. For "CD-RW   " the last non-blank is at 4, so erasing starts at 5.
    // The work is done on a copy, so the device keeps its padded text.
    type.erase(type.find_last_not_of(' ') + 1);
    // The kind brings its own trailing blank, which gives a note such as "CD-ROM 0,1,0: CD-RW".
    notes.push_back(kind + d.device + ": " + type);
  }
  return notes;
}

// The drives of a device list, added to those already named (devices:
// "CD-writers" or "CD-ROMs", for the refusal).
template <typename Device>
void addDevices(std::vector<Device>& list, const char* devices, const std::string& value) {
  // Addresses are appended and the list is not emptied first, so a CDROM line followed by a CDROMs
  // line leaves the drives of both. An address that is already in the list is added again.
  Config::parseDeviceList(value, [&](const std::string& address) {
    // The test comes before the drive is added, so the list can reach kMaxDevices but not pass it.
    // When it throws, the drives added before stay in the list.
    if (list.size() >= Config::kMaxDevices)
      throw Exception(strprintf("too many %s (at most %d)", devices, Config::kMaxDevices));
    Device d;
    d.device = address;
    list.push_back(std::move(d));
  });
}

// These two bind the list and its name for the refusal, which gives them the two-parameter form a
// Special's read function has.
void addWriters(Config& c, const std::string& value) { addDevices(c.writers, "CD-writers", value); }
void addReaders(Config& c, const std::string& value) { addDevices(c.readers, "CD-ROMs", value); }

// A line "logVerbose = on" raises the level; a later logLevel line wins.
template <int kLevel>
void raiseLogLevel(Config& c, const std::string& value) {
  // The level only goes up: with logLevel at 1, "logVerbose = on" makes it 4, and a following
  // "logRequests = on" leaves it at 4. An "off" changes nothing, so it does not undo an earlier
  // "on". The level is a template argument because the read function receives only the Config and
  // the text.
  if (Config::parseBoolean(value) && c.logLevel < kLevel) c.logLevel = kLevel;
}

// The functions of a Special stand in the order default, read, text, notes, and a null one means
// the key lacks that part. The Specials named here are built first because some serve several
// keys. All lambdas work on the Config they are given and capture nothing, so the table can
// outlive this call.
std::vector<ConfigKey> buildTable() {
  Key::Special group{[](Config& c) { c.groupName = "cdwriter"; },
                     [](Config& c, const std::string& v) {
                       // The id is looked up before the name is stored. If the lookup throws,
                       // groupId and groupName both keep their former values and still belong
                       // together.
                       c.groupId = Config::groupIdOf(v);  // an unknown name changes nothing
                       c.groupName = v;
                     },
                     [](const Config& c) { return c.groupName; }};
  Key::Special user{[](Config& c) { c.userName = "cdwriter"; },
                    [](Config& c, const std::string& v) {
                      // The same order as for the group: a failed lookup leaves the id and the
                      // name as they were.
                      c.userId = Config::userIdOf(v);
                      c.userName = v;
                    },
                    [](const Config& c) { return c.userName; }};
  // The value is stored as an unsigned short, while number() works through a pointer to an int
  // member, so this key has its own functions.
  Key::Special statusPort{[](Config& c) { c.statusPortNo = 0; },
                          [](Config& c, const std::string& v) {
                            c.statusPortNo = static_cast<unsigned short>(Config::parsePlainInteger(v));
                          },
                          [](const Config& c) { return std::to_string(c.statusPortNo); }};
  Key::Special home{[](Config& c) { c.homeDir = "/home/Kelvane"; },
                    [](Config& c, const std::string& v) {
                      c.homeDir = v;
                      // The 1 makes setenv replace a HOME that is already set, and child processes
                      // started afterwards inherit it. Only a homeDir line does this; the default
                      // fills in homeDir and leaves the environment alone.
                      setenv("HOME", v.c_str(), 1);  // the tools run from here find their settings
                    },
                    [](const Config& c) { return c.homeDir; }};
  // Reading and showing go through a pair of conversions, parseAuthentication and
  // authenticationText. A new way of checking needs both, or the shown text no longer matches what
  // can be read.
  Key::Special authentication{
      [](Config& c) { c.authentication = Config::Authentication::kAccounts; },
      [](Config& c, const std::string& v) { c.authentication = Config::parseAuthentication(v); },
      [](const Config& c) { return std::string(Config::authenticationText(c.authentication)); }};
  // The singular key only reads. Without a text function it has no shown value, so the drives
  // appear once, under CDROMs. Neither reader key has a default function, so setting defaults does
  // not empty c.readers.
  Key::Special readers{nullptr, addReaders, nullptr};
  Key::Special readerList{nullptr, addReaders, [](const Config& c) { return deviceText(c.readers); },
                          [](const Config& c) { return deviceNotes("CD-ROM ", c.readers); }};
  // Shared by cdrecordDevArg and CDwriter, which therefore add to the same list as CDwriters. As
  // with the readers, setting defaults leaves c.writers as it is.
  Key::Special writers{nullptr, addWriters, nullptr};
  Key::Special writerList{nullptr, addWriters, [](const Config& c) { return deviceText(c.writers); },
                          [](const Config& c) { return deviceNotes("CD-writer ", c.writers); }};

  // Names must be unique, because find() stops at the first match. An item needs its name in
  // Items; flag, number and text need a Config member of the matching type. Entries with S::none
  // also have W::never, and the other sections have a form in which they are shown. A parser may
  // adjust what it reads: "reservedMBytes = 4" stores 10, and "maxOpenSessions = auto" stores 0.
  return {
      // 1. Features
      item(Items::audioCDSupport, true, S::features, W::value,
           "audio CDs are offered; the check then tests ogg123 and sox"),
      flag("burnProof", &Config::burnProof, false, S::features, W::value,
           "cdrecord gets driveropts=burnproof"),
      item(Items::cdrdao, false, S::features, W::value, "cdrdao is installed and copies CDs"),
      flag("copySupport", &Config::copySupport, true, S::features, W::value,
           "copying of CDs is offered (needs a reader)"),
      item(Items::DVDSupport, true, S::none, W::never, "DVD and BD writing is offered"),
      flag("exportArchive", &Config::exportArchive, true, S::none, W::never,
           "accepted and stored; nothing reads it"),
      flag("imageOnTheFly", &Config::imageOnTheFly, true, S::features, W::value,
           "mkisofs output is piped into the writer instead of an image file"),
      flag("laser", &Config::laser, true, S::features, W::value,
           "off: every tool only simulates writing, nothing is verified"),
      flag("MP3decoding", &Config::MP3decoding, true, S::features, W::value,
           "MP3 tracks are accepted; the check then tests mpg123"),
      item(Items::overburnSupport, false, S::none, W::never, "overburning is offered"),
      item(Items::overburnSupportArgs, "-dao -overburn", S::none, W::never,
           "cdrecord's words for overburning"),
      item(Items::simulation, false, S::features, W::value,
           "the writing tools are replaced by their -dummy copies"),
      item(Items::useUTF8, false, S::none, W::never,
           "escaped codes above 127 are Unicode (off: Latin-1); names are kept as UTF-8"),
      flag("verify", &Config::verify, true, S::features, W::value, "verification after writing is offered"),

      // 2. Server
      {"group", group, S::server, W::fileOnly, nullptr, "the group the daemon runs as"},
      {"user", user, S::server, W::fileOnly, nullptr, "the user the daemon runs as"},
      item(Items::portNo, 12411, S::server, W::value, "port of the protocol and the pages"),
      {"statusPortNo", statusPort, S::server, W::value, nullptr, "port of the status server; 0: none"},
      number("loginTimeout", &Config::loginTimeout, 180, S::none, W::never,
             "seconds a client has to log in when anonymous use is off; 0: no limit"),
      // How a log-in is checked; the PAM check runs in a child process
      // that the login's time bound ends.
      {"authentication", authentication, S::none, W::never, nullptr,
       "how a log-in is checked: accounts (the accounts file), pam, or accounts,pam (the file, then PAM)"},
      text("pamService", &Config::pamService, "kelvane", S::none, W::never,
           "the PAM service (a file in /etc/pam.d) that checks log-ins"),
      text("pamHelperPath", &Config::pamHelperPath, "/usr/libexec/kelvane/KLVpam", S::none, W::never,
           "the program that runs the PAM check of one log-in"),
      number("maxOpenConnections", &Config::maxOpenConnections, 10, S::server, W::value,
             "most clients connected at once"),
      number("maxPendingConnectionsPerPeer", &Config::maxPendingConnectionsPerPeer, 32, S::none, W::never,
             "most connections of one address not yet past their start; 0: no cap"),
      number("maxSessionsPerUser", &Config::maxSessionsPerUser, 100, S::none, W::never,
             "most sessions one user keeps in the spool; 0: no cap"),
      number("maxProjectsPerUser", &Config::maxProjectsPerUser, 100, S::none, W::never,
             "most saved projects of one user; 0: no cap"),
      number("maxKBytesPerProject", &Config::maxKBytesPerProject, 1024, S::none, W::never,
             "largest saved project file in KB; 0: no limit"),
      text("TLScertificateFile", &Config::TLScertificateFile, "", S::server, W::exampleIfEmpty,
           "PEM certificate chain for TLS on portNo; empty: no TLS", "/etc/ssl/kelvane/certificate.pem"),
      text("TLSkeyFile", &Config::TLSkeyFile, "", S::server, W::exampleIfEmpty,
           "PEM private key of the certificate", "/etc/ssl/kelvane/key.pem"),
      flag("TLSonly", &Config::TLSonly, false, S::server, W::value,
           "plain connections to portNo are refused"),
      // Bounds on keep-alive connections, event streams, handshakes and
      // descriptors; the names the API answers to; the proxies believed.
      number("maxKeptConnections", &Config::maxKeptConnections, 256, S::none, W::never,
             "most API connections kept open between requests; 0: no cap"),
      number("maxKeptConnectionsPerPeer", &Config::maxKeptConnectionsPerPeer, 16, S::none, W::never,
             "most API connections of one address kept open between requests; 0: no cap"),
      number("maxEventStreams", &Config::maxEventStreams, 64, S::none, W::never,
             "most API event streams at once; 0: no cap"),
      number("maxEventStreamsPerPeer", &Config::maxEventStreamsPerPeer, 8, S::none, W::never,
             "most API event streams of one address; 0: no cap"),
      number("maxEventStreamsPerLogin", &Config::maxEventStreamsPerLogin, 2, S::none, W::never,
             "most API event streams of one log-in; 0: no cap"),
      number("anonymousLoginIdle", &Config::anonymousLoginIdle, 300, S::none, W::never,
             "seconds an API log-in without an account lives without a request; its page asks every minute"),
      number("maxTLSHandshakesPerMinute", &Config::maxTLSHandshakesPerMinute, 60, S::none, W::never,
             "most TLS handshakes one address may start a minute; 0: no limit"),
      number("reservedFileDescriptors", &Config::reservedFileDescriptors, 128, S::none, W::never,
             "descriptors kept for the work of admitted clients; new clients are refused below"),
      text("serverNames", &Config::serverNames, "", S::none, W::never,
           "names and addresses the API answers to besides loopback; empty: the machine's own"),
      text("trustedProxies", &Config::trustedProxies, "", S::none, W::never,
           "addresses of reverse proxies whose Forwarded and X-Forwarded-For are believed"),
      text("hotFolder", &Config::hotFolder, "", S::none, W::never,
           "directory whose account subdirectories take job tickets; empty: off"),
      number("hotFolderSettleSeconds", &Config::hotFolderSettleSeconds, 5, S::none, W::never,
             "seconds a ticket and its sources must stay unchanged before the job is taken"),

      // 3. Directories
      item(Items::exportDir, "/etc/Kelvane/export", S::directories, W::value,
           "server files that clients may link into a session"),
      {"homeDir", home, S::directories, W::value, nullptr,
       "the server's home (saved projects, tool copies); also sets HOME"},
      text("logDir", &Config::logDir, "/var/log/Kelvane", S::directories, W::value,
           "the log and the history files"),
      text("spoolDir", &Config::spoolDir, "/var/spool/Kelvane", S::directories, W::value,
           "the spool directory"),
      item(Items::TessalyDir, "Tessaly", S::none, W::never, "accepted and stored; nothing reads it"),

      // 4. Cache
      number("maxMBytesInSpoolDir", &Config::maxMBytesInSpoolDir, 1600, S::cache, W::value,
             "size of the spool in MB"),
      number("maxMBytesPerSession", &Config::maxMBytesPerSession, 800, S::cache, W::value,
             "largest session in MB"),
      // Always "auto": a computed value written back would freeze the computation.
      number(
          "maxOpenSessions", &Config::maxOpenSessions, 0, S::cache, W::value,
          "most sessions open at once; auto (0): computed by the check",
          [](const std::string& v) { return v == "auto" ? 0 : Config::parsePlainInteger(v); }, "auto"),
      number("reservedMBytes", &Config::reservedMBytes, 10, S::cache, W::value,
             "space kept free in the spool file system, in MB (at least 10)",
             [](const std::string& v) { return std::max(10, Config::parsePlainInteger(v)); }),

      // 5. CD-ROM(s) and CD-writer(s)
      {"CDROM", readers, S::none, W::never, nullptr, "readers, as CDROMs"},
      {"CDROMs", readerList, S::drives, W::value, nullptr,
       "the readers (copy sources) as bus,target,lun;...; auto: detected"},
      {"cdrecordDevArg", writers, S::none, W::never, nullptr, "writers, as CDwriters"},
      {"CDwriter", writers, S::none, W::never, nullptr, "writers, as CDwriters"},
      {"CDwriters", writerList, S::drives, W::value, nullptr,
       "the writers as bus,target,lun;...; auto: detected"},
      number("defaultSpeed", &Config::defaultSpeed, 4, S::drives, W::value,
             "writing speed when the client names none"),
      number("maxSpeed", &Config::maxSpeed, 8, S::drives, W::value,
             "highest writing speed a client may ask for"),

      // 6. Programs
      item(Items::cdrdaoPath, "cdrdao", S::programs, W::value, "the cdrdao program"),
      item(Items::cdrecordPath, "cdrecord", S::programs, W::value, "the cdrecord program"),
      item(Items::DVDplusRW_formatPath, "dvd+rw-format", S::programs, W::withDVDSupport,
           "the formatting program of rewritable DVDs and BDs"),
      item(Items::growisofsPath, "growisofs", S::programs, W::withDVDSupport,
           "the DVD and BD writing program"),
      item(Items::mkisofsPath, "mkisofs", S::programs, W::value, "the image maker"),
      item(Items::mpg123Path, "mpg123", S::programs, W::value, "the MP3 decoder"),
      item(Items::ogg123Path, "ogg123", S::programs, W::value, "the Ogg Vorbis decoder"),
      item(Items::setSchedulerPath, "/usr/bin/setScheduler", S::none, W::never,
           "the scheduling program run around writing"),
      item(Items::soxPath, "sox", S::programs, W::value, "the sox program"),
      item(Items::verifyPath, "/usr/bin/KLVverify", S::none, W::never, "the verification tool"),

      // 7. Options
      flag("anonymousUse", &Config::anonymousUse, true, S::options, W::value,
           "clients may work without an account"),
      text("cdrdaoArgs", &Config::cdrdaoArgs, "--source-driver generic-mmc-raw --driver generic-mmc", S::none,
           W::never, "words added to cdrdao's arguments"),
      text("cdrecordArgs", &Config::cdrecordArgs, "", S::options, W::value,
           "words added to cdrecord's arguments"),
      text("debug", &Config::debug, "", S::options, W::example, "debug categories that are logged",
           "Process,Server::noDisc()"),
      text("defaultFilesDir", &Config::defaultFilesDir, "/etc/Kelvane/default_files", S::options, W::example,
           "files added to every data disc", "/etc/Kelvane/default_files"),
      flag("ejectOnDone", &Config::ejectOnDone, true, S::options, W::value,
           "the disc is ejected when a job is done"),
      flag("ejectOnReservation", &Config::ejectOnReservation, true, S::options, W::value,
           "the tray opens when a writer is reserved"),
      // The example is a placeholder; the server never sends to it.
      text("eMailOnError", &Config::eMailOnError, "", S::options, W::exampleIfEmpty,
           "address mailed when a job fails; empty: no mail", "cd-admin@example.org"),
      item(Items::gracetime, 9, S::none, W::never, "cdrecord's gracetime, passed only when set or detected"),
      number("logLevel", &Config::logLevel, 1, S::options, W::value, "the log threshold"),
      {"logRequests", Key::Special{nullptr, raiseLogLevel<3>, nullptr}, S::none, W::never, nullptr,
       "on: logLevel at least 3"},
      {"logSubProcess", Key::Special{nullptr, raiseLogLevel<5>, nullptr}, S::none, W::never, nullptr,
       "on: logLevel at least 5"},
      {"logVerbose", Key::Special{nullptr, raiseLogLevel<4>, nullptr}, S::none, W::never, nullptr,
       "on: logLevel at least 4"},
      text("logoURL", &Config::logoURL, "", S::options, W::exampleIfEmpty,
           "address of a logo image on the pages; empty: none", "http://www.example.org/images/logo.png"),
      number("maxCopies", &Config::maxCopies, 10, S::options, W::value, "most copies one job may ask for"),
      item(Items::maxVerifySpeed, 64, S::none, W::never, "speed limit of verification, used only when set"),
      text("mkisofsArgs", &Config::mkisofsArgs, "", S::none, W::never, "words added to mkisofs's arguments"),
      flag("notifyOnJobEnd", &Config::notifyOnJobEnd, false, S::none, W::never,
           "every account user gets a mail when a job ends"),
      text("organization", &Config::organization, "unknown", S::options, W::value,
           "the preparer text of the images"),
      flag("removeSessions", &Config::removeSessions, false, S::options, W::value,
           "a closed session's directory is deleted"),
      flag("showUsers", &Config::showUsers, true, S::options, W::value, "the status pages show user names"),
      number("waitForCD", &Config::waitForCD, 10, S::options, W::value,
             "minutes a reserved writer waits for the disc"),
      // Running the queue: who administers it and how jobs are ordered.
      text("administrators", &Config::administrators, "", S::none, W::never,
           "accounts (and @groups) that administer the queue; empty: none"),
      text("jobPriorities", &Config::jobPriorities, "", S::none, W::never,
           "default priorities of named accounts and @groups, as name=level; others 2"),
      number("priorityPromotionSeconds", &Config::priorityPromotionSeconds, 600, S::none, W::never,
             "seconds a job waits at a priority before it moves up one; 0: never"),
      // Several writers: a failed copy written again, a failing writer taken out of service.
      number("extraDiscsPerJob", &Config::extraDiscsPerJob, 1, S::none, W::never,
             "blanks a job of several copies may use to write a failed copy again"),
      number("failuresToOutOfService", &Config::failuresToOutOfService, 3, S::none, W::never,
             "failed writes or verifications in a row that take a writer out of service; 0: never"),

      retired("imageFile", "now internal, remove line"),
      retired("maxStoreMBs", ": use maxMBytesInSpoolDir (see Kelvane/config.eg)"),
      retired("mkisofsMArg", "now internal, remove line"),
      retired("speed", "use defaultSpeed and maxSpeed"),
  };
}

// Joins several lambdas into one object whose call operators overload each other, so std::visit
// picks the one that fits the kind held. A kind that no lambda accepts stops the build.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
// Lets Overloaded{...} work out its base types from the lambdas, whose types cannot be written
// down. C++17 needs this guide for an aggregate.
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// Switches are shown as on and off here, unlike valueText, which gives "true" and "false". Pass a
// std::string and not a literal to textOf: a pointer converts to bool more readily than to
// std::string and would come out as "on".
std::string textOf(bool value) { return value ? "on" : "off"; }
std::string textOf(int value) { return std::to_string(value); }
std::string textOf(const std::string& value) { return value; }
// Inside the visit v is a plain bool, int or std::string, which matches one of the overloads above
// exactly, so the call does not come back to this one.
std::string textOf(const ConfigValue& value) {
  return std::visit([](const auto& v) { return textOf(v); }, value);
}

// Turns the text of a line into the member's type. The branches are chosen at compile time because
// they return different types: for a std::string member, the boolean and integer branches would
// not compile.
template <typename T>
T parsed(const ConfigKey::Field<T>& f, const std::string& value) {
  // A key's own parser takes precedence and sees the raw text, which is how a number key can
  // accept a word such as "auto".
  if (f.parse) return f.parse(value);
  if constexpr (std::is_same_v<T, bool>)
    return Config::parseBoolean(value);
  else if constexpr (std::is_same_v<T, int>)
    return Config::parsePlainInteger(value);
  else
    return value;
}

}  // namespace

// The table is built on the first call, and C++ guarantees that this happens once even if threads
// arrive together. Since the vector does not change afterwards, references and pointers into it
// stay valid until the program ends.
const std::vector<ConfigKey>& ConfigKeys::all() {
  static const std::vector<ConfigKey> table = buildTable();  // immutable once built
  return table;
}

// The comparison is exact, including upper and lower case, so "cdrom" does not find "CDROM".
// Retired keys are found like others and refuse only when read; nullptr means that the table has
// no such name. The pointer belongs to the table and must not be deleted.
const ConfigKey* ConfigKeys::find(std::string_view name) {
  for (const ConfigKey& key : all())
    if (name == key.name) return &key;
  return nullptr;
}

// There is no default label, so a compiler that checks switches over enumerations can point out a
// section added without a header. S::none gives an empty text, never a null pointer.
const char* ConfigKeys::sectionHeader(ConfigSection section) {
  switch (section) {
    case S::features:
      return "# 1. Features";
    case S::server:
      return "# 2. Server";
    case S::directories:
      return "# 3. Directories";
    case S::cache:
      return "# 4. Cache";
    case S::drives:
      return "# 5. CD-ROM(s) and CD-writer(s)";
    case S::programs:
      return "# 6. Programs";
    case S::options:
      return "# 7. Options";
    case S::none:
      break;
  }
  return "";
}

// Items are left alone, as their defaults live in ConfigItem and not in a member of Config. One
// generic lambda serves the bool, int and text members: its return type is valid only for a kind
// that has a field, which keeps it from taking the other kinds.
void ConfigKey::setDefault(Config& config) const {
  std::visit(Overloaded{
                 [](const Item&) {},
                 [&](const auto& f) -> decltype(void(f.field)) { config.*f.field = f.defaultValue; },
                 [&](const Special& s) {
                   // The device lists and the log switches have no default function. The switches
                   // act on logLevel, whose own entry sets the default.
                   if (s.setDefault) s.setDefault(config);
                 },
                 [](const Retired&) {},
             },
             storage);
}

// Throws for an item and for a retired key, and passes on what a parser throws. In the member case
// the text is parsed before the assignment, so a refused value leaves the member unchanged. A
// Special's read function is called without a test, so every Special in the table must supply one.
void ConfigKey::read(Config& config, const std::string& value) const {
  std::visit(Overloaded{
                 // Items are read by Config, which keeps their lines.
                 [](const Item&) { throw Exception("unknown symbol"); },
                 [&](const auto& f) -> decltype(void(f.field)) { config.*f.field = parsed(f, value); },
                 [&](const Special& s) { s.read(config, value); },
                 [](const Retired& r) { throw Exception(r.message); },
             },
             storage);
}

// No value means that the key has nothing to show, as for a retired key or the singular CDROM.
// That differs from an empty text, which is a real value: cdrecordArgs gives "" by default.
std::optional<std::string> ConfigKey::shownValue(const Config& config) const {
  return std::visit(Overloaded{
                        [&](const Item&) -> std::optional<std::string> {
                          // The active value is shown, not the configured one or the default. The
                          // lookup is by this key's name, so it relies on Config holding an item
                          // for every item entry in the table.
                          return textOf(config.items()[config.findItem(name)].activeValue);
                        },
                        [&](const auto& f) -> decltype(void(f.field), std::optional<std::string>()) {
                          // The fixed text wins over the member: if maxOpenSessions has been
                          // computed as 12, the result is still "auto", which reads back as 0 and
                          // leaves the number to be computed again.
                          if (f.shownAs) return std::string(f.shownAs);
                          return textOf(config.*f.field);
                        },
                        [&](const Special& s) -> std::optional<std::string> {
                          // Tested first because the log switches and the singular device keys
                          // have no text function. A log switch leaves its effect in logLevel, and
                          // that key shows it.
                          if (!s.text) return std::nullopt;
                          return s.text(config);
                        },
                        [](const Retired&) -> std::optional<std::string> { return std::nullopt; },
                    },
                    storage);
}

}  // namespace kelvane
