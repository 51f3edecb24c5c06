// Thread: base of the objects that run on a detached thread of their own
// (connection threads, the status server). After start() the object
// belongs to its thread, which deletes it when run() returns.
#pragma once

namespace kelvane {

class Thread {
 public:
  Thread() = default;
  virtual ~Thread() = default;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  /// Runs run() on a new detached thread, then deletes this object.
  /// REQUIRES: the object was created with new. If no thread can be
  /// created, the object is deleted at once (closing what it owns) and
  /// false is returned. Either way the caller must not touch it again.
  bool start();

 protected:
  /// The thread's work; does nothing here.
  virtual void run() {}
};

}  // namespace kelvane
