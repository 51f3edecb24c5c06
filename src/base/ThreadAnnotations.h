// Clang thread-safety annotations; they expand to nothing elsewhere.
#pragma once

#if defined(__clang__)
#define KELVANE_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define KELVANE_THREAD_ANNOTATION(x)
#endif

#define GUARDED_BY(x) KELVANE_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) KELVANE_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) KELVANE_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) KELVANE_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define CAPABILITY(x) KELVANE_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY KELVANE_THREAD_ANNOTATION(scoped_lockable)
#define ACQUIRE(...) KELVANE_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) KELVANE_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) KELVANE_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) KELVANE_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define TRY_ACQUIRE_SHARED(...) KELVANE_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))
// A lock order: this mutex is taken only while the named ones are held, or
// before them. clang checks these with -Wthread-safety-beta.
#define ACQUIRED_AFTER(...) KELVANE_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define ACQUIRED_BEFORE(...) KELVANE_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS KELVANE_THREAD_ANNOTATION(no_thread_safety_analysis)
