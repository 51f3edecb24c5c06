/*
 * Turns a finished Job into mail text and passes the mail on to sendMail. The subject and body are
 * built from the Job alone, and send checks the recipient before anything is started, so an
 * unusable address simply gives false.
 */
#include "client/JobNotifier.h"

#include <cerrno>

#include "base/Exception.h"
#include "base/Log.h"
#include "base/TimeText.h"
#include "process/SendMail.h"

namespace kelvane {
namespace {

std::string oneLine(const std::string& text) {
  std::string out = text;
  // One blank replaces each control character, so "a\r\nb" keeps its length. The unsigned cast
  // lets bytes from 0x80 up, such as UTF-8 text, pass unchanged.
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  return out;
}

}  // namespace

bool JobNotifier::usableAddress(const std::string& address) {
  if (address.empty() || address[0] == '-') return false;
  // Stricter than oneLine: 0x20 itself is refused too.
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

bool JobNotifier::send(const std::string& address, const std::string& subject, const std::string& body) {
  return usableAddress(address) && sendMail(address, subject, body);
}

}  // namespace kelvane
