#pragma once
// Annotations that let clang check, at compile time, that shared state is touched only under
// its lock (-Wthread-safety). Other compilers see nothing.
#if defined(__clang__)
#define KESTOVAR_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define KESTOVAR_THREAD_ANNOTATION(x)
#endif

// The class is a lock.
#define CAPABILITY(x) KESTOVAR_THREAD_ANNOTATION(capability(x))
// The class holds a lock for its lifetime.
#define SCOPED_CAPABILITY KESTOVAR_THREAD_ANNOTATION(scoped_lockable)
// The member is read and written only with the lock held.
#define GUARDED_BY(x) KESTOVAR_THREAD_ANNOTATION(guarded_by(x))
// What the pointer points to is touched only with the lock held.
#define PT_GUARDED_BY(x) KESTOVAR_THREAD_ANNOTATION(pt_guarded_by(x))
// The caller must hold the lock.
#define REQUIRES(...) KESTOVAR_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// The caller must not hold the lock (the function takes it).
#define EXCLUDES(...) KESTOVAR_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// The function takes the lock and returns with it held.
#define ACQUIRE(...) KESTOVAR_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
// The function releases the lock.
#define RELEASE(...) KESTOVAR_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// The function returns a reference to the lock.
#define RETURN_CAPABILITY(x) KESTOVAR_THREAD_ANNOTATION(lock_returned(x))
// The analysis is off for this function (say why where it is used).
#define NO_THREAD_SAFETY_ANALYSIS KESTOVAR_THREAD_ANNOTATION(no_thread_safety_analysis)
