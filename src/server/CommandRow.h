// CommandRow: one command of the line protocol and what the dispatcher
// checks for it before its handler runs (arity, the anonymous gate, project
// recording, what the log shows), so that each check is made once for all
// commands; and CommandLine, one line as the handler gets it. The table of
// rows is in Commands.cc; rows are constants.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kelvane {

class Server;

/// One command line after splitting and decoding.
struct CommandLine {
  std::string received;            // the line as read, before decoding
  std::string line;                // decoded words joined by blanks (passwords masked)
  std::vector<std::string> words;  // name and at most four decoded arguments
  const std::string& name() const { return words.at(0); }
  int argc() const { return static_cast<int>(words.size()) - 1; }
  /// Argument i (1..argc()).
  const std::string& arg(int i) const { return words.at(static_cast<size_t>(i)); }
  /// Argument i when the line has it.
  std::optional<std::string> given(int i) const {
    return argc() >= i ? std::optional<std::string>(arg(i)) : std::nullopt;
  }
};

struct CommandRow {
  /// How many arguments the command takes, and what a client that sends
  /// another number is told (each command's refusal as clients know it).
  struct Arity {
    int min = 0;
    int max = 4;  // a command line holds at most four arguments
    enum class Refused {
      kErrorInCommand,
      kUsage,
      kMissingOrInvalidArgument,
      kInvalid,
      kInCommand
    } refused = Refused::kErrorInCommand;
    const char* usage = "";  // kUsage: the text

    static Arity any() { return {}; }
    static Arity exactly(int n, Refused refused = Refused::kErrorInCommand, const char* usage = "") {
      return {n, n, refused, usage};
    }
  };
  /// Runs the command; may throw. One that sends no final reply gets an
  /// empty OK.
  using Handler = void (*)(Server&, const CommandLine&);

  const char* word;
  Handler handler;  // nullptr: only ever recorded into a project
  Arity arity;
  bool beforeLogin = false;    // allowed before a login where anonymous use is off
  bool recorded = false;       // written into the project being recorded instead of run
  int logLevel = 3;            // of the logged command line
  int maskedArgument = 0;      // the argument the log shows as "********" (0: none)
  unsigned nameArguments = 0;  // bit i: argument i names something stored, kept as UTF-8
  int uploadSizeArgument = 0;  // the argument announcing the upload bytes that follow (0: none)

  /// The row of word; nullptr for a word that is none.
  static const CommandRow* find(const std::string& word);
};

/// Unknown command lines kept per run under logDir/lineStr: any peer can
/// send them, and the log directory must not fill up with them.
constexpr int kMaxLineStrFiles = 1000;

}  // namespace kelvane
