/*
 * Keeps a rolling series of status figures in memory and mirrors it in a text file. The
 * constructor loads the file, offer() decides whether new figures become a sample, and save()
 * rewrites the whole file. Both steps of offer() run under one hold of mutex_, so concurrent
 * offers cannot write an older series over a newer one.
 */
#include "web/FigureSamples.h"

#include <fcntl.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>

#include "base/FileText.h"
#include "base/Format.h"
#include "base/Log.h"
#include "base/UniqueFd.h"
#include "engine/DriveStatus.h"
#include "web/StatusFigures.h"

namespace kelvane {

FigureSamples::FigureSamples(std::string file) : file_(std::move(file)) {
  if (file_.empty()) return;
  std::optional<std::string> text = readFileText(file_);
  if (!text) return;
  MutexLock lock(mutex_);
  size_t at = 0;
  while (at < text->size()) {
    size_t end = text->find('\n', at);
    if (end == std::string::npos) end = text->size();
    const std::string line = text->substr(at, end - at);
    at = end + 1;
    Sample s;
    long long when = 0;
    long long spool = 0, limit = 0;
    char rest = 0;
    // The final %c catches trailing text: a good line converts exactly 6 items, one with a seventh
    // field 7, and "1 2 3" only 3. Requiring a later time than the last kept sample keeps samples_
    // strictly ascending, which offer() relies on when it looks only at the two ends.
    if (std::sscanf(line.c_str(), "%lld %d %d %d %lld %lld %c", &when, &s.busyWriters, &s.writers, &s.waiting,
                    &spool, &limit, &rest) != 6 ||
        when <= 0 || (!samples_.empty() && when <= samples_.back().at))
      continue;
    s.at = static_cast<time_t>(when);
    s.spoolKBytes = spool;
    s.spoolLimitKBytes = limit;
    samples_.push_back(s);
  }
}

void FigureSamples::offer(const StatusFigures& f) {
  if (f.configurationError) return;
  Sample s;
  s.at = f.now;
  s.writers = static_cast<int>(f.writers.size());
  for (const DriveFigures& w : f.writers)
    if (w.state != kDriveFree) ++s.busyWriters;
  s.waiting = static_cast<int>(f.queue.size());
  if (f.store) {
    s.spoolKBytes = f.store->sizeInKBytes;
    s.spoolLimitKBytes = f.store->maxSizeInKBytes;
  }
  MutexLock lock(mutex_);
  // A clock set back starts the series again rather than mixing times; a
  // document collected a moment before the last sample's is only too soon.
  if (!samples_.empty() && s.at < samples_.back().at - kInterval) samples_.clear();
  // With the last sample at 1000, a time of 699 has cleared the series above, 700 to 1299 is
  // dropped here, and 1300 is taken.
  if (!samples_.empty() && s.at - samples_.back().at < kInterval) return;
  samples_.push_back(s);
  while (!samples_.empty() && s.at - samples_.front().at > kKept) samples_.pop_front();
  save();
}

std::vector<FigureSamples::Sample> FigureSamples::samples() const {
  MutexLock lock(mutex_);
  return std::vector<Sample>(samples_.begin(), samples_.end());
}

void FigureSamples::save() {
  if (file_.empty()) return;
  std::string text;
  for (const Sample& s : samples_)
    text += strprintf("%lld %d %d %d %lld %lld\n", static_cast<long long>(s.at), s.busyWriters, s.writers,
                      s.waiting, static_cast<long long>(s.spoolKBytes),
                      static_cast<long long>(s.spoolLimitKBytes));
  // Written beside and renamed: a crash leaves the old file or the new one.
  const std::string temporary = file_ + ".new";
  // O_TRUNC discards what an interrupted write left behind; O_NOFOLLOW makes the open fail if the
  // name is a symbolic link.
  UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!fd || !writeAll(fd.get(), text) || ::rename(temporary.c_str(), file_.c_str()) != 0) {
    // A failed write loses nothing in memory, and the next accepted sample writes the whole series
    // again.
    Log::get().info("figures: cannot write " + file_);
    ::unlink(temporary.c_str());
  }
}

}  // namespace kelvane
