/*
 * Turns single looks at each writer's percent into rates in percent per second. observe() extends
 * the writer's current step or closes it and starts another; rate() reads the running step first
 * and falls back on what a finished writing step left, and typicalRate() averages finished steps
 * over all writers. Both queries take the same lock as observe().
 */
#include "engine/WriteRates.h"

#include <numeric>

namespace kelvane {
namespace {

// Below this the clock and the whole-percent steps say too little.
constexpr double kMinimumSpan = 0.5;

}  // namespace

double WriteRates::Step::rate() const {
  const double span = lastTime - firstTime;
  // From 10 percent at 100 s to 30 at 140 s is 20 / 40 = 0.5 percent per second.
  if (!seen || span < kMinimumSpan || lastPercent <= firstPercent) return 0;
  return (lastPercent - firstPercent) / span;
}

void WriteRates::observe(int writer, int owner, int state, int percent, double now) {
  if (writer < 0 || writer >= DriveStatusTable::kEntries) return;
  MutexLock lock(mutex_);
  Step& step = steps_[static_cast<size_t>(writer)];
  if (step.seen && step.owner == owner && step.state == state && percent >= step.lastPercent) {
    step.lastTime = now;
    step.lastPercent = percent;
    return;
  }
  // The old step must be kept here, before the assignment below overwrites it; one too short to
  // measure leaves the earlier recent rate standing.
  if (step.state == kDriveWriting && step.rate() > 0) {
    recent_[static_cast<size_t>(writer)] = step.rate();
    finished_.push_back(step.rate());
    if (finished_.size() > kRecentSteps) finished_.pop_front();
  }
  step = Step{owner, state, now, now, percent, percent, true};
}

double WriteRates::rate(int writer) const {
  if (writer < 0 || writer >= DriveStatusTable::kEntries) return 0;
  MutexLock lock(mutex_);
  const Step& step = steps_[static_cast<size_t>(writer)];
  // Image making has a percent of its own that says nothing about writing.
  const bool progressStep = step.state == kDriveBlanking || step.state == kDriveWriting ||
                            step.state == kDriveFixating || step.state == kDriveVerifying;
  if (double r = step.rate(); progressStep && r > 0) return r;
  if (step.seen && step.state == kDriveFree) return 0;
  return recent_[static_cast<size_t>(writer)];
}

double WriteRates::typicalRate() const {
  MutexLock lock(mutex_);
  if (finished_.empty()) return 0;
  return std::accumulate(finished_.begin(), finished_.end(), 0.0) / static_cast<double>(finished_.size());
}

}  // namespace kelvane
