/*
 * Keeps job totals, per-day counts and the latest rows in memory. History lines and newly ended
 * jobs both go through addLocked, so one set of rules counts them; readHistory then moves the
 * since-start sums over to the before-start ones. That move takes whatever has been counted so
 * far, so the history has to be read before the first add. The getters return copies made under
 * mutex_.
 */
#include "web/JobStatistics.h"

#include <utility>

#include "engine/SessionsLine.h"

namespace kelvane {

void JobStatistics::readHistory(const std::string& text) {
  MutexLock lock(mutex_);
  SessionsLine::forEach(text, [this](std::string line) REQUIRES(mutex_) {
    const bool lineEnd = !line.empty() && line.back() == '\n';
    if (lineEnd) line.pop_back();
    std::optional<SessionsLine::Entry> e = SessionsLine::parse(line);
    if (!e) return;
    JobRow row;
    row.date = std::move(e->date);
    row.time = std::move(e->time);
    row.user = std::move(e->user);
    row.kind = std::move(e->kind);
    row.kBytes = e->bytes / 1024;
    row.result = std::move(e->result);
    row.writing = std::move(e->writing);
    row.resultLineEnd = lineEnd && !row.result.empty();
    addLocked(std::move(row));
  });
  // addLocked has just counted these lines as since the start. Adding instead of assigning keeps
  // the sums of an earlier call.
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
    // Whole MiB per job, the remainder dropped: 3077 kBytes add 3.
    totals_.mbSinceStart += row.kBytes / 1024;
  }
  if (row.date.size() == 8) {
    DayCount& day = days_[row.date];
    day.date = row.date;
    ++(row.result.find("OK") != std::string::npos ? day.ok : day.failed);
    // "YYYYMMDD" keys sort by date, so begin() is the oldest day. A fifteenth day pushes it out,
    // even when it is the one just added.
    if (days_.size() > kDays) days_.erase(days_.begin());
  }
  row.number = ++rowNumber_;
  rows_.push_back(std::move(row));
  if (rows_.size() > kRecentRows) rows_.pop_front();
}

JobStatistics::Totals JobStatistics::totals() const {
  MutexLock lock(mutex_);
  return totals_;
}

std::vector<JobStatistics::DayCount> JobStatistics::perDay() const {
  MutexLock lock(mutex_);
  std::vector<DayCount> days;
  for (const auto& [date, day] : days_) days.push_back(day);
  return days;
}

std::vector<JobRow> JobStatistics::recent() const {
  MutexLock lock(mutex_);
  return std::vector<JobRow>(rows_.rbegin(), rows_.rend());
}

}  // namespace kelvane
