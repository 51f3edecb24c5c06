// TokenTable: the API's log-in tokens. Each token is 128 random bits from
// the kernel, written as 32 hexadecimal digits, and names one value (the
// client connection of a browser or script). A token ends after a time
// without use. Shared by all connection threads; mutex_ guards entries_.
// Values are handed out as shared pointers, so a value that expires while
// a request uses it lives until that request lets go of it.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/Mutex.h"
#include "base/ThreadAnnotations.h"

namespace kelvane {

/// 32 hexadecimal digits of getrandom(2). Throws Exception when the kernel
/// gives no random bytes.
std::string newRandomToken();

template <typename Value>
class TokenTable {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::minutes kIdle{30};

  explicit TokenTable(Clock::duration idle = kIdle) : idle_(idle) {}
  TokenTable(const TokenTable&) = delete;
  TokenTable& operator=(const TokenTable&) = delete;

  /// A new token for value, used now. idle: how long this one lives
  /// without use, when shorter than the table's.
  std::string add(std::shared_ptr<Value> value, Clock::time_point now,
                  std::optional<Clock::duration> idle = std::nullopt) {
    std::string token = newRandomToken();
    MutexLock lock(mutex_);
    entries_[token] = Entry{std::move(value), now, idle && *idle < idle_ ? *idle : idle_};
    return token;
  }

  /// The token's value, which counts as used now; nullptr for an unknown
  /// token or one idle for too long (which is then dropped, and its value
  /// with it once the caller's copy is gone).
  std::shared_ptr<Value> find(const std::string& token, Clock::time_point now) {
    std::shared_ptr<Value> expired;  // destroyed after the lock
    MutexLock lock(mutex_);
    auto it = entries_.find(token);
    if (it == entries_.end()) return nullptr;
    if (now - it->second.lastUse >= it->second.idle) {
      expired = std::move(it->second.value);
      entries_.erase(it);
      return nullptr;
    }
    it->second.lastUse = now;
    return it->second.value;
  }

  /// Forgets the token; its value, or nullptr when it was unknown.
  std::shared_ptr<Value> remove(const std::string& token) {
    MutexLock lock(mutex_);
    auto it = entries_.find(token);
    if (it == entries_.end()) return nullptr;
    std::shared_ptr<Value> value = std::move(it->second.value);
    entries_.erase(it);
    return value;
  }

  /// Drops every token idle for too long; their values, for the caller to
  /// let go of outside any lock of its own.
  /// inUse(value) true: the value counts as used now instead (a job of
  /// its own is running).
  template <typename InUse>
  std::vector<std::shared_ptr<Value>> expire(Clock::time_point now, InUse inUse) {
    std::vector<std::shared_ptr<Value>> expired;
    MutexLock lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end();) {
      const Clock::duration idle = it->second.idle;
      if (now - it->second.lastUse >= idle && inUse(*it->second.value)) it->second.lastUse = now;
      if (now - it->second.lastUse >= idle) {
        expired.push_back(std::move(it->second.value));
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
    return expired;
  }
  std::vector<std::shared_ptr<Value>> expire(Clock::time_point now) {
    return expire(now, [](const Value&) { return false; });
  }

  size_t size() const {
    MutexLock lock(mutex_);
    return entries_.size();
  }

 private:
  struct Entry {
    std::shared_ptr<Value> value;
    Clock::time_point lastUse;
    Clock::duration idle;
  };
  const Clock::duration idle_;
  mutable Mutex mutex_;
  std::unordered_map<std::string, Entry> entries_ GUARDED_BY(mutex_);
};

}  // namespace kelvane
