/*
 * Compares the time the counted bytes should take at the rate with the time since construction, so
 * late steps shorten the waits after them.
 */
#include "vdrive/Pacer.h"

#include <thread>

namespace kelvane::vdrive {

Pacer::Pacer(double rate) : rate_(rate), start_(Clock::now()) {}

int Pacer::waitMs(long long bytes) const {
  if (rate_ <= 0) return 0;
  double due = static_cast<double>(done_ + bytes) / rate_;
  double wait = due - elapsed();
  // Adding 1 offsets the truncation: 0.0004 s gives 1 ms.
  return wait <= 0 ? 0 : static_cast<int>(wait * 1000) + 1;
}

void Pacer::advance(long long bytes) {
  int ms = waitMs(bytes);
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  done_ += bytes;
}

double Pacer::elapsed() const { return std::chrono::duration<double>(Clock::now() - start_).count(); }

}  // namespace kelvane::vdrive
