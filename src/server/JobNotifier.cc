/*
 * Turns a finished job into a short plain-text mail and hands it to the mail program as a child
 * process. The text builders only read the Job; the session, result and user texts go through
 * oneLine on the way. The sender checks the address before anything is started, then feeds the
 * body in, closes the pipe, drains the output and asks for the result, in that order.
 */
#include "server/JobNotifier.h"

#include <cerrno>

#include "base/Exception.h"
#include "base/Log.h"
#include "base/TimeText.h"
#include "process/Process.h"

namespace kelvane {
namespace {

// Swaps each control byte for one blank, so the length stays: "a\r\nb" becomes "a", two blanks,
// "b". Without the unsigned cast, UTF-8 bytes from 0x80 up would count as negative where char is
// signed and be blanked too.
std::string oneLine(const std::string& text) {
  std::string out = text;
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  return out;
}

}  // namespace

bool JobNotifier::usableAddress(const std::string& address) {
  if (address.empty() || address[0] == '-') return false;
  for (char c : address)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return false;
  return true;
}

std::string JobNotifier::subject(const Job& job) {
  return std::string("Kelvane: ") + (job.succeeded ? "job done" : "job failed");
}

std::string JobNotifier::body(const Job& job) {
  std::string text = "Job: " + job.command;
  if (!job.session.empty()) text += " " + oneLine(job.session);
  text += "\n";
  text += std::string("Result: ") + (job.succeeded ? "OK " : "ERR ") + oneLine(job.result) + "\n";
  text += "User: " + oneLine(job.user) + "\n";
  text += "Started: " + dateTimeText(job.started) + "\n";
  text += "Ended: " + dateTimeText(job.ended) + "\n";
  return text;
}

bool JobNotifier::send(const std::string& address, const std::string& subject,
                       const std::string& body) {
  if (!usableAddress(address)) return false;
  try {
    Process mail("mail");
    mail.addArg("-s");
    mail.addArg(subject);
    mail.addArg("--");  // the recipient is never read as an option
    mail.addArg(address);
    mail.start();
    size_t done = 0;
    // Partial writes use up rounds just as waits do, so the loop ends even if the child stops
    // reading.
    for (int rounds = 0; done < body.size() && rounds < 60; ++rounds) {
      ssize_t n = mail.writeRaw(body.data() + done, body.size() - done);
      if (n > 0) {
        done += static_cast<size_t>(n);
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        break;
      } else if (!mail.waitReady(1000)) {
        continue;
      }
    }
    // The child sees the end of the body only now; reading its output first could leave both sides
    // waiting.
    mail.closeStdin();
    while (mail.readLine(60)) {
    }
    int result = mail.getResult();
    if (result != 0) Log::get().log(1, "notification mail failed: " + std::to_string(result));
    // A zero result is not enough: a body that went in only partly also counts as not sent.
    return result == 0 && done == body.size();
  } catch (const Exception& e) {
    Log::get().log(1, "notification mail: " + e.message());
    return false;
  }
}

}  // namespace kelvane
