// The lock contracts, in the attributes of Clang's thread-safety analysis:
// which fields a lock guards (GUARDED_BY), which routines need it held
// (REQUIRES), which take or let it go (ACQUIRE, TRY_ACQUIRE, RELEASE). The
// lint build (clang, -Wthread-safety -Werror) checks every use of them;
// for other compilers they are empty.
//
// NO_THREAD_SAFETY_ANALYSIS marks the few routines the analysis cannot
// follow, each with a line that says why: the lock primitives themselves, a
// lock taken or not as a run-time os_lock argument says, a semaphore used
// as a signal between two threads, and set-up and tear-down, when nothing
// else reaches the record.
#pragma once

#if defined(__clang__)
#define QB_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define QB_THREAD_ATTRIBUTE(x)
#endif

#define CAPABILITY(x) QB_THREAD_ATTRIBUTE(capability(x))
#define GUARDED_BY(x) QB_THREAD_ATTRIBUTE(guarded_by(x))
#define REQUIRES(...) QB_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) QB_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) QB_THREAD_ATTRIBUTE(try_acquire_capability(__VA_ARGS__))
#define RELEASE(...) QB_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS QB_THREAD_ATTRIBUTE(no_thread_safety_analysis)
