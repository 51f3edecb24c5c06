// CommandLine: kelvane-burn's options and subcommand, read from argv, and
// the usage text. Parsing is pure: it never touches the network or files.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "kelvane-burn/ArgumentEscape.h"

namespace kelvane::burn {

struct Options {
  // Where and how to connect.
  std::string host = "127.0.0.1";
  int port = 12411;
  bool waitForGreeting = false;  // wait the server's silence out instead of "KLVP"
  bool tls = false;              // encrypt, verifying the server's certificate
  std::string caFile;            // the authority to trust instead of the system's
  int silenceLimit = 0;          // seconds; 0: wait for ever
  // Who.
  std::string user;
  std::string password;  // from --password, the password file or the environment
  bool passwordGiven = false;
  std::string passwordFile;
  // Which session.
  std::string session;
  NameEncoding encoding = NameEncoding::Bytes;
  // The burn options; 0 or empty: the server's default.
  int speed = 0;
  int copies = 0;
  bool joliet = true;
  bool rockRidge = true;
  bool hfs = false;
  std::string volumeId;
  bool multisession = false;
  bool dao = false;
  bool verify = false;
  std::string medium;
  bool simulate = false;
  bool blankFirst = false;
  bool warnIfNotEmpty = false;
  std::string bootImage;
  bool format = false;
  bool dvdVideo = false;
  // CD-TEXT of an audio CD; empty: what the tracks' tags say.
  std::string albumTitle;
  std::string albumPerformer;
  std::vector<std::pair<int, std::string>> trackTitles;      // track number, text
  std::vector<std::pair<int, std::string>> trackPerformers;  // track number, text
  // The receipt of a data burn.
  std::string receiptFile;  // where to save it; empty: not saved
  bool check = false;       // compare it with the local files uploaded
  // Output.
  enum class Progress { kAuto, kAlways, kNever } progress = Progress::kAuto;
  bool quiet = false;
  bool machine = false;
  bool verbose = false;
  bool help = false;
  // What to do.
  std::string command;
  std::vector<std::string> args;
};

/// Reads argv (without the program name). Throws ClientError kUsage with a
/// message naming the problem.
Options parseCommandLine(const std::vector<std::string>& argv);

/// The text printed by --help.
std::string usageText();

}  // namespace kelvane::burn
