/*
 * Counts how each writer's discs turned out and takes a writer out of service when its failures in
 * a row reach the caller's limit. open() loads the saved totals and marks by address and has to
 * come first if counts are to be kept, since save() writes nothing without a path and addresses.
 * record() and setOutOfService() change the figures and the drive table's mark and save the file
 * under one lock, so that the three stay in step between threads.
 */
#include "engine/WriterHealth.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>

#include "base/FileText.h"
#include "base/Log.h"
#include "base/UniqueFd.h"
#include "engine/DriveStatus.h"

namespace kelvane {

WriterHealth::WriterHealth(DriveStatusTable& writers) : writers_(writers) {}

void WriterHealth::open(const std::string& logDir, const std::vector<std::string>& addresses) {
  MutexLock lock(mutex_);
  path_ = logDir.empty() ? std::string() : logDir + "/" + kFileName;
  addresses_ = addresses;
  if (addresses_.size() > kWriters) addresses_.resize(kWriters);
  std::array<WriterHealthReading, kWriters> read{};
  if (std::optional<std::string> text = path_.empty() ? std::nullopt : readFileText(path_)) {
    std::istringstream lines(*text);
    for (std::string line; std::getline(lines, line);) {
      std::istringstream words(line);
      std::string address;
      WriterHealthReading r;
      int out = 0;
      // A line short of a field or with a word where a number belongs is skipped whole, so it adds
      // nothing to its writer's figures.
      if (!(words >> address >> r.total.writes >> r.total.writeErrors >> r.total.verifyFailures >>
            r.failuresInRow >> out))
        continue;
      r.outOfService = out != 0;
      // Of two lines with one address the later wins; a line whose address is not configured is
      // dropped and is gone from the file after the next successful save().
      for (size_t i = 0; i < addresses_.size(); ++i)
        if (addresses_[i] == address) read[i] = r;
    }
  }
  // Runs over all the slots, not just the configured ones, so that a mark from an earlier open()
  // does not stay on a slot now unused.
  for (size_t i = 0; i < kWriters; ++i) {
    // The figures since the start are this process's own.
    read[i].sinceStart = figures_[i].sinceStart;
    figures_[i] = read[i];
    writers_.setOutOfService(static_cast<int>(i), figures_[i].outOfService);
    if (figures_[i].outOfService && i < addresses_.size())
      Log::get().log(1,
                     "CD-writer No. " + std::to_string(i + 1) + " (" + addresses_[i] + ") is out of service");
  }
}

bool WriterHealth::record(int writer, Outcome outcome, int failuresToOutOfService) {
  if (writer < 0 || static_cast<size_t>(writer) >= kWriters) return false;
  bool tookOut = false;
  {
    MutexLock lock(mutex_);
    WriterHealthReading& r = figures_[static_cast<size_t>(writer)];
    for (WriterCounts* counts : {&r.sinceStart, &r.total}) {
      ++counts->writes;
      if (outcome == Outcome::kWriteError) ++counts->writeErrors;
      if (outcome == Outcome::kVerifyFailure) ++counts->verifyFailures;
    }
    // With a limit of 2, failure, good disc, failure gives 1, 0, 1 and the writer stays in; one
    // more failure makes 2 and takes it out.
    r.failuresInRow = outcome == Outcome::kWritten ? 0 : r.failuresInRow + 1;
    if (!r.outOfService && failuresToOutOfService > 0 && r.failuresInRow >= failuresToOutOfService) {
      r.outOfService = tookOut = true;
      writers_.setOutOfService(writer, true);
    }
    save();
  }
  if (tookOut)
    Log::get().log(1, "CD-writer No. " + std::to_string(writer + 1) + " is out of service after " +
                          std::to_string(failuresToOutOfService) + " failures in a row");
  return tookOut;
}

void WriterHealth::setOutOfService(int writer, bool out) {
  if (writer < 0 || static_cast<size_t>(writer) >= kWriters) return;
  {
    MutexLock lock(mutex_);
    WriterHealthReading& r = figures_[static_cast<size_t>(writer)];
    r.outOfService = out;
    // A writer that went out at its limit would otherwise go out again at its very next failure.
    if (!out) r.failuresInRow = 0;
    writers_.setOutOfService(writer, out);
    save();
  }
  Log::get().log(1, "CD-writer No. " + std::to_string(writer + 1) +
                        (out ? " taken out of service" : " returned to service"));
}

WriterHealthReading WriterHealth::read(int writer) const {
  if (writer < 0 || static_cast<size_t>(writer) >= kWriters) return {};
  MutexLock lock(mutex_);
  return figures_[static_cast<size_t>(writer)];
}

void WriterHealth::save() {
  if (path_.empty() || addresses_.empty()) return;
  std::string text;
  for (size_t i = 0; i < addresses_.size(); ++i) {
    const WriterHealthReading& r = figures_[i];
    text += addresses_[i] + " " + std::to_string(r.total.writes) + " " + std::to_string(r.total.writeErrors) +
            " " + std::to_string(r.total.verifyFailures) + " " + std::to_string(r.failuresInRow) + " " +
            (r.outOfService ? "1" : "0") + "\n";
  }
  // Written aside and renamed, so that a crash leaves the old figures or
  // the new ones, never half a file.
  const std::string temporary = path_ + ".new";
  {
    // A failure here or in the rename is only logged: the figures in memory stay, and the next
    // save() writes them all again.
    UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!fd || !writeAll(fd.get(), text)) {
      Log::get().log(1, "cannot write " + temporary);
      return;
    }
  }
  if (::rename(temporary.c_str(), path_.c_str()) != 0) Log::get().log(1, "cannot replace " + path_);
}

}  // namespace kelvane
