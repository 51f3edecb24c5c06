#include "client/PamAuthenticator.h"

#include <string.h>

#include <cctype>
#include <optional>

#include "base/Exception.h"
#include "base/Log.h"
#include "base/SharedMutex.h"
#include "config/Config.h"
#include "process/Process.h"

namespace kelvane {
namespace {

constexpr char kLinePrefix[] = "KLVpam: ";
// What the helper reads of its input, at most.
constexpr size_t kMaxInput = 4096;

// Whole seconds left until deadline, at least 1 (a line wait of 0 is for
// ever); 0 when it has passed.
int secondsLeft(PamAuthenticator::Clock::time_point deadline) {
  const auto left = deadline - PamAuthenticator::Clock::now();
  if (left <= PamAuthenticator::Clock::duration::zero()) return 0;
  return static_cast<int>(std::chrono::ceil<std::chrono::seconds>(left).count());
}

bool isPlainPeer(const std::string& peer) {
  if (peer.empty() || peer.size() > 255 || peer[0] == '.') return false;
  for (char c : peer)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != ':' && c != '.' && c != '_' && c != '-')
      return false;
  return true;
}

PamAuthenticator::Outcome outcomeOf(int exitStatus) {
  using Outcome = PamAuthenticator::Outcome;
  switch (exitStatus) {
    case 0:
      return Outcome::kAccepted;
    case 1:
      return Outcome::kUnknownUser;
    case 2:
      return Outcome::kInvalidPassword;
    case 3:
      return Outcome::kAccountNotPermitted;
    default:
      return Outcome::kUnavailable;
  }
}

}  // namespace

PamAuthenticator::Result PamAuthenticator::check(const std::string& name, const std::string& password,
                                                 const std::string& peer, Clock::time_point deadline) const {
  std::string helperPath, service;
  {
    ReaderLock reading(config_.reloadMutex());
    helperPath = config_.pamHelperPath;
    service = config_.pamService;
  }
  Result result;
  // A NUL ends each on the helper's input, and the helper reads at most
  // kMaxInput bytes: a name or password holding one, or longer, would be
  // cut, so such a log-in is simply wrong.
  if (name.find('\0') != std::string::npos || password.find('\0') != std::string::npos ||
      name.size() + password.size() + 2 > kMaxInput) {
    result.outcome = Outcome::kInvalidPassword;
    result.text = "NUL in the name or the password, or too long";
    return result;
  }

  // The destructor kills and reaps a helper still running: every return
  // below ends it.
  Process helper(helperPath);
  helper.addArg(service);
  // The helper takes only a plain address or host name; anything else is
  // left out rather than fail the check.
  if (isPlainPeer(peer)) helper.addArg(peer);
  helper.start();
  std::string input = name + '\0' + password + '\0';
  // At most kMaxInput bytes go into the empty pipe at once; a helper that
  // is gone already (EPIPE) still reports why below.
  helper.writeRaw(input.data(), input.size());
  explicit_bzero(input.data(), input.size());
  helper.closeStdin();

  std::optional<std::string> reported;
  try {
    for (;;) {
      const int left = secondsLeft(deadline);
      if (left == 0) throw TimeoutError();
      std::optional<std::string> line = helper.readLine(left);
      if (!line) break;
      if (line->compare(0, sizeof kLinePrefix - 1, kLinePrefix) == 0)
        reported = line->substr(sizeof kLinePrefix - 1);
    }
  } catch (const TimeoutError&) {
    result.outcome = Outcome::kTimedOut;
    result.text = "no answer from the PAM service " + service + " in time";
    return result;
  }

  const int status = helper.getResult();
  result.outcome = outcomeOf(status);
  const std::string accepted = "accepted ";
  if (result.outcome == Outcome::kAccepted) {
    if (!reported || reported->compare(0, accepted.size(), accepted) != 0 ||
        reported->size() == accepted.size()) {
      result.outcome = Outcome::kUnavailable;
      result.text = "the PAM helper accepted without naming the user";
      return result;
    }
    result.user = reported->substr(accepted.size());
    return result;
  }
  if (status == Process::kExecFailed)
    result.text = "cannot run " + helperPath;
  else if (reported)
    result.text = *reported;
  else
    result.text = helperPath + " ended with status " + std::to_string(status);
  return result;
}

Refusal PamAuthenticator::refusalOf(Outcome outcome) {
  switch (outcome) {
    case Outcome::kUnknownUser:
      return Refusal(Refusal::Code::kUnknownUser);
    case Outcome::kInvalidPassword:
      return Refusal(Refusal::Code::kInvalidPassword);
    case Outcome::kAccountNotPermitted:
      return Refusal(Refusal::Code::kAccountNotPermitted);
    case Outcome::kTimedOut:
      return Refusal(Refusal::Code::kLoginCheckTimedOut);
    case Outcome::kAccepted:
    case Outcome::kUnavailable:
      break;
  }
  return Refusal(Refusal::Code::kLoginCheckUnavailable);
}

}  // namespace kelvane
