#include "client/History.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "base/Exception.h"
#include "base/Format.h"
#include "base/Log.h"
#include "base/TimeText.h"
#include "base/UniqueFile.h"
#include "process/SendMail.h"
#include "store/Receipt.h"

namespace kelvane {

void History::setLogDir(const std::string& dir) {
  MutexLock guard(settingsMutex_);
  logDir_ = dir;
}

void History::setErrorMailAddress(const std::string& address) {
  MutexLock guard(settingsMutex_);
  mailAddress_ = address;
}

void History::addJobListener(std::function<void(const JobRecord&, const RecentJob&)> listener) {
  MutexLock guard(settingsMutex_);
  listeners_.push_back(std::move(listener));
}

std::string History::durationText(time_t seconds) {
  long s = static_cast<long>(seconds) % 86400;
  if (s < 0) s += 86400;
  return strprintf("%02ld:%02ld:%02ld", s / 3600, (s / 60) % 60, s % 60);
}

int64_t History::bytesWritten(const JobRecord& job) {
  if (job.blocksCurrent <= job.blocksRemaining) return 0;
  return (job.blocksCurrent - job.blocksRemaining) * (job.sectorSize / 512) / 2 * 1024;
}

std::string History::statusWord(const std::string& status) { return field(status); }

std::string History::field(const std::string& text) {
  std::string out = text;
  for (char& c : out)
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7F) c = '_';
  return out;
}

std::string History::sessionsLine(const JobRecord& job, time_t now) {
  return strprintf("%s %-20s ", dateTimeText(job.connectionStart).c_str(), field(job.userName).c_str()) +
         durationText(job.burnStart - job.sessionStart) + " " + durationText(now - job.writeStart) + " " +
         std::to_string(bytesWritten(job)) + " " + job.kind + " " + statusWord(job.status) + "\n";
}

std::string History::cdinfosLine(const JobRecord& job) {
  return strprintf("%-4d %4d %4d %14s %2s %6lld %6lld %6lld %2d", job.manufacturerIndex, -1, -1, "unknown",
                   job.erasable ? "RW" : "R", static_cast<long long>(job.blocksTotal),
                   static_cast<long long>(job.blocksCurrent), static_cast<long long>(job.blocksRemaining),
                   job.writeSpeed) +
         " " + statusWord(job.status) + "\n";
}

std::string History::connectsLine(time_t connectionStart, const std::string& userName, time_t now,
                                  int64_t bytesReceived) {
  return strprintf("%s %-20s ", dateTimeText(connectionStart).c_str(), field(userName).c_str()) +
         strprintf("%s %10lld\n", durationText(now - connectionStart).c_str(),
                   static_cast<long long>(bytesReceived));
}

std::string History::mailBody(const JobRecord& job) {
  // One line for a reader: only what would break the line goes.
  auto oneLine = [](std::string text) {
    for (char& c : text)
      if (static_cast<unsigned char>(c) < ' ' || c == 0x7F) c = '_';
    return text;
  };
  return dateTimeText(job.connectionStart) + " " + oneLine(job.userName) + " " + job.kind + " " +
         oneLine(job.status) + "\n";
}

bool History::append(const std::string& path, const std::string& line) {
  UniqueFile f = openFile(path, "ae");
  if (!f) return false;
  fwrite(line.data(), 1, line.size(), f.get());
  return true;
}

void History::sendMail(const std::string& address, const std::string& body) {
  kelvane::sendMail(address, "CD-Writer-Error", body);
}

void History::recordJob(const JobRecord& job, time_t now) {
  std::string logDir, address;
  std::vector<std::function<void(const JobRecord&, const RecentJob&)>> listeners;
  {
    MutexLock guard(settingsMutex_);
    logDir = logDir_;
    address = mailAddress_;
    listeners = listeners_;
  }
  // The mail program may take a minute: it runs after the lock, or every
  // job ending on every connection would wait behind it.
  if (!recordJobLines(job, now, logDir, listeners)) return;
  if (job.status != "OK" && !address.empty()) sendMail(address, mailBody(job));
}

bool History::recordJobLines(
    const JobRecord& job, time_t now, const std::string& logDir,
    const std::vector<std::function<void(const JobRecord&, const RecentJob&)>>& listeners) {
  MutexLock sessions(sessionsMutex_);
  if (!append(logDir + "/sessions", sessionsLine(job, now))) return false;
  if (!listeners.empty()) {
    struct tm tm {};
    localtime_r(&now, &tm);
    RecentJob row;
    row.date = strprintf("%4d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
    row.time = strprintf("%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
    row.user = job.clientUserName + "@" + job.peerName;
    row.kBytes = bytesWritten(job) / 1024;
    row.status = job.status;
    for (const auto& listener : listeners) listener(job, row);
  }
  MutexLock cdinfos(cdinfosMutex_);
  append(logDir + "/CDinfos", cdinfosLine(job));
  return true;
}

void History::recordConnection(time_t connectionStart, const std::string& userName, time_t now,
                               int64_t bytesReceived) {
  std::string logDir;
  {
    MutexLock guard(settingsMutex_);
    logDir = logDir_;
  }
  MutexLock guard(connectsMutex_);
  append(logDir + "/connects", connectsLine(connectionStart, userName, now, bytesReceived));
}

void History::recordReceipt(const Receipt& receipt) {
  std::string logDir;
  {
    MutexLock guard(settingsMutex_);
    logDir = logDir_;
  }
  MutexLock guard(receiptsMutex_);
  append(logDir + "/receipts", receipt.jsonLine());
}

std::string History::adminLine(const std::string& administrator, const std::vector<std::string>& action,
                               time_t now) {
  std::string line = dateTimeText(now) + " " + field(administrator);
  for (const std::string& word : action) line += " " + field(word.empty() ? "-" : word);
  return line + "\n";
}

void History::recordAdminAction(const std::string& administrator, const std::vector<std::string>& action,
                                time_t now) {
  std::string logDir;
  {
    MutexLock guard(settingsMutex_);
    logDir = logDir_;
  }
  MutexLock guard(adminMutex_);
  append(logDir + "/admin", adminLine(administrator, action, now));
}

}  // namespace kelvane
