// CommandRow: one command of the line protocol and what the dispatcher
// checks for it before its handler runs (arity, the anonymous gate, project
// recording, what the log shows), so that each check is made once for all
// commands. The table of rows is in Commands.cc; rows are constants.
#pragma once

#include "server/Server.h"

namespace kelvane {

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

  const char* word;
  void (Server::*handler)(const Server::Command&);  // nullptr: only ever recorded into a project
  Arity arity;
  bool beforeLogin = false;    // allowed before a login where anonymous use is off
  bool recorded = false;       // written into the project being recorded instead of run
  int logLevel = 3;            // of the logged command line
  int maskedArgument = 0;      // the argument the log shows as "********" (0: none)
  unsigned nameArguments = 0;  // bit i: argument i names something stored, kept as UTF-8
  int uploadSizeArgument = 0;  // the argument announcing the upload bytes that follow (0: none)
};

}  // namespace kelvane
