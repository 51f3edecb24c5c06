// kelvane-burn: burns CDs and DVDs on a Kelvane server from the command line.
#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "base/Exception.h"
#include "base/UniqueFd.h"
#include "kelvane-burn/BurnClient.h"
#include "kelvane-burn/BurnConnection.h"
#include "kelvane-burn/CommandLine.h"
#include "kelvane-burn/ExitStatus.h"
#include "kelvane-burn/ProgressDisplay.h"

using namespace kelvane::burn;

namespace {

// Reads the password from the terminal with echo switched off.
bool promptPassword(const std::string& user, std::string* password) {
  // The terminal is opened by name so that the prompt works even when standard input or output is
  // redirected.
  kelvane::UniqueFd tty(open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY));
  if (!tty) return false;
  termios saved{};
  if (tcgetattr(tty.get(), &saved) != 0) return false;
  std::string prompt = "Password for " + user + ": ";
  if (write(tty.get(), prompt.data(), prompt.size()) < 0) return false;
  termios quiet = saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  // TCSAFLUSH also drops input typed before this point, so it does not end up in the password.
  tcsetattr(tty.get(), TCSAFLUSH, &quiet);
  std::string line;
  char c;
  while (read(tty.get(), &c, 1) == 1 && c != '\n') line += c;
  // Echo is restored before the write below can make the function return. That write supplies the
  // newline, because the user's Enter was not echoed.
  tcsetattr(tty.get(), TCSAFLUSH, &saved);
  if (write(tty.get(), "\n", 1) < 0) return false;
  *password = line;
  return true;
}

// Takes the first source that applies: a password already given, the password file's first line,
// the environment, then the terminal. Without a user none is looked for. A password file that
// cannot be read is an error and does not fall through to the next source.
void findPassword(Options& o) {
  if (o.user.empty() || o.passwordGiven) return;
  if (!o.passwordFile.empty()) {
    std::ifstream in(o.passwordFile);
    if (!in || !std::getline(in, o.password))
      throw ClientError{ExitStatus::kLocalError, "cannot read the password file " + o.passwordFile, ""};
    return;
  }
  if (const char* env = std::getenv("KELVANE_PASSWORD")) {
    o.password = env;
    return;
  }
  if (!promptPassword(o.user, &o.password))
    throw ClientError{ExitStatus::kUsage,
                      "no password for " + o.user + ": use --password-file FILE or $KELVANE_PASSWORD", ""};
}

// machine outranks quiet, and both outrank the progress option. The terminal test decides only for
// kAuto, so kAlways gives bars even into a pipe.
ProgressDisplay::Mode displayMode(const Options& o) {
  if (o.machine) return ProgressDisplay::Mode::kMachine;
  if (o.quiet) return ProgressDisplay::Mode::kQuiet;
  switch (o.progress) {
    case Options::Progress::kAlways:
      return ProgressDisplay::Mode::kBars;
    case Options::Progress::kNever:
      return ProgressDisplay::Mode::kLines;
    case Options::Progress::kAuto:
      break;
  }
  return isatty(STDOUT_FILENO) ? ProgressDisplay::Mode::kBars : ProgressDisplay::Mode::kLines;
}

}  // namespace

int main(int argc, char** argv) {
  // With the signal ignored, a write to a closed connection or pipe fails with EPIPE instead of
  // killing the process.
  signal(SIGPIPE, SIG_IGN);
  Options options;
  try {
    options = parseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const ClientError& e) {
    fprintf(stderr, "kelvane-burn: %s\n", e.message.c_str());
    return static_cast<int>(e.status);
  }
  if (options.help) {
    fputs(usageText().c_str(), stdout);
    return 0;
  }
  // Built outside the try block because the handlers below report through it. Its mode depends on
  // the parsed options, so parsing errors go straight to stderr.
  ProgressDisplay display(displayMode(options), options.verbose, stdout, stderr);
  try {
    findPassword(options);
    BurnConnection::catchInterrupts();
    BurnClient client(options, display);
    client.run();
    return 0;
  } catch (const ClientError& e) {
    if (!e.message.empty()) display.error(e.message);
    if (!e.serverLine.empty()) display.finalLine(e.serverLine);
    return static_cast<int>(e.status);
  } catch (const kelvane::Exception& e) {
    display.error(e.message());
    return static_cast<int>(ExitStatus::kLocalError);
  }
}
