// Clang's thread-safety attributes, so that the compiler checks which lock
// guards which member (a build with -Wthread-safety: ROOMSUB_THREAD_SAFETY).
// Under other compilers every macro is empty. base::Mutex (sync.h) is the
// annotated lock to use them with; libstdc++'s std::mutex carries none.
#pragma once

#if defined(__clang__)
#define THREAD_ANNOTATION_(x) __attribute__((x))
#else
#define THREAD_ANNOTATION_(x)
#endif

// On a class: its objects are locks (or, SCOPED_CAPABILITY, hold one for
// their lifetime, released by the destructor).
#define CAPABILITY(name) THREAD_ANNOTATION_(capability(name))
#define SCOPED_CAPABILITY THREAD_ANNOTATION_(scoped_lockable)

// On a member: read and written only with the lock held (PT_: the pointee).
#define GUARDED_BY(x) THREAD_ANNOTATION_(guarded_by(x))
#define PT_GUARDED_BY(x) THREAD_ANNOTATION_(pt_guarded_by(x))

// On a lock member: the order in which locks are taken.
#define ACQUIRED_BEFORE(...) THREAD_ANNOTATION_(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) THREAD_ANNOTATION_(acquired_after(__VA_ARGS__))

// On a function: the caller must hold the lock (REQUIRES), must not hold it
// (EXCLUDES), or the function takes, gives back or asserts it.
#define REQUIRES(...) THREAD_ANNOTATION_(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) THREAD_ANNOTATION_(requires_shared_capability(__VA_ARGS__))
#define EXCLUDES(...) THREAD_ANNOTATION_(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) THREAD_ANNOTATION_(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) THREAD_ANNOTATION_(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) THREAD_ANNOTATION_(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) THREAD_ANNOTATION_(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) THREAD_ANNOTATION_(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) THREAD_ANNOTATION_(try_acquire_capability(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) THREAD_ANNOTATION_(assert_capability(x))
#define RETURN_CAPABILITY(x) THREAD_ANNOTATION_(lock_returned(x))

// On a function the analysis cannot follow (say, a lock handed between
// threads); give the reason beside it.
#define NO_THREAD_SAFETY_ANALYSIS THREAD_ANNOTATION_(no_thread_safety_analysis)
