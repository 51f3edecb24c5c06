#include "web/JobStatistics.h"

#include <cerrno>
#include <cstdlib>
#include <utility>

namespace kelvane {
namespace {

// The same limits as the status page's reading of the file.
constexpr size_t kMaxHistoryLine = 4095;
constexpr size_t kMaxWord = 79;

}  // namespace

// A line of the history file, as the history writer appends it:
//   20030509 14:03:07 alice                00:02:10 00:05:31 204800000 S OK
// date, time, user, preparation and writing time, bytes, kind, result.
void JobStatistics::readHistory(const std::string& text) {
  MutexLock lock(mutex_);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    size_t next = end == std::string::npos ? text.size() : end + 1;
    std::string line = text.substr(start, next - start);
    start = next;
    if (line.size() > kMaxHistoryLine) line.resize(kMaxHistoryLine);
    if (!line.empty() && line.back() == '\n') line.pop_back();

    std::vector<std::pair<size_t, size_t>> words;  // begin, length
    size_t i = 0;
    while (i < line.size() && words.size() < 8) {
      while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
      if (i >= line.size()) break;
      size_t b = i;
      while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
      words.emplace_back(b, i - b);
    }
    if (words.size() < 6) continue;
    auto word = [&](size_t n) { return line.substr(words[n].first, words[n].second); };
    const std::string size = word(5);
    errno = 0;
    char* rest = nullptr;
    long long bytes = strtoll(size.c_str(), &rest, 10);
    if (rest == size.c_str() || errno == ERANGE) continue;
    JobRow row;
    row.date = word(0).substr(0, kMaxWord);
    row.time = word(1).substr(0, kMaxWord);
    row.user = word(2).substr(0, kMaxWord);
    row.kind = words.size() >= 7 ? word(6) : "";
    row.kBytes = bytes / 1024;
    row.result = words.size() >= 8 ? line.substr(words[7].first) : "";
    addLocked(std::move(row));
  }
  totals_.sessionsBeforeStart += totals_.sessionsSinceStart;
  totals_.mbBeforeStart += totals_.mbSinceStart;
  totals_.sessionsSinceStart = 0;
  totals_.mbSinceStart = 0;
}

void JobStatistics::add(JobRow row) {
  MutexLock lock(mutex_);
  addLocked(std::move(row));
}

void JobStatistics::addLocked(JobRow row) {
  if (row.result.find("OK") != std::string::npos) {
    ++totals_.sessionsSinceStart;
    totals_.mbSinceStart += row.kBytes / 1024;
  }
  row.number = ++rowNumber_;
  rows_.push_back(std::move(row));
  if (rows_.size() > kRecentRows) rows_.pop_front();
}

JobStatistics::Totals JobStatistics::totals() const {
  MutexLock lock(mutex_);
  return totals_;
}

std::vector<JobRow> JobStatistics::recent() const {
  MutexLock lock(mutex_);
  return std::vector<JobRow>(rows_.rbegin(), rows_.rend());
}

}  // namespace kelvane
