// Mutexes whose guarded data the compiler checks.
//
// A member or global declared PELK_GUARDED_BY(m) may be read or written only while m is
// held; a function declared PELK_REQUIRES(m) may be called only by a holder of m.  clang
// checks both at compile time (-Wthread-safety, an error in the clang build); other
// compilers ignore the annotations.  The wrappers cost nothing over the standard types.
#ifndef PELK_COMMON_PELK_MUTEX_H
#define PELK_COMMON_PELK_MUTEX_H

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
#define PELK_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define PELK_THREAD_ANNOTATION(x)
#endif

#define PELK_CAPABILITY(x) PELK_THREAD_ANNOTATION(capability(x))
#define PELK_SCOPED_CAPABILITY PELK_THREAD_ANNOTATION(scoped_lockable)
#define PELK_GUARDED_BY(x) PELK_THREAD_ANNOTATION(guarded_by(x))
#define PELK_PT_GUARDED_BY(x) PELK_THREAD_ANNOTATION(pt_guarded_by(x))
#define PELK_REQUIRES(...) PELK_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define PELK_REQUIRES_SHARED(...) PELK_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define PELK_ACQUIRE(...) PELK_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define PELK_ACQUIRE_SHARED(...) PELK_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define PELK_RELEASE(...) PELK_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define PELK_RELEASE_SHARED(...) PELK_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define PELK_RELEASE_GENERIC(...) PELK_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define PELK_EXCLUDES(...) PELK_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define PELK_RETURN_CAPABILITY(x) PELK_THREAD_ANNOTATION(lock_returned(x))

namespace pelk {

// std::mutex, checked.
class PELK_CAPABILITY("mutex") Mutex {
public:
    Mutex() = default;
    Mutex(const Mutex &) = delete;
    Mutex &operator=(const Mutex &) = delete;

    void lock() PELK_ACQUIRE() { m_.lock(); }
    void unlock() PELK_RELEASE() { m_.unlock(); }

private:
    friend class MutexLock;
    std::mutex m_;
};

// std::shared_mutex, checked: writers hold it exclusively, readers shared.
class PELK_CAPABILITY("mutex") SharedMutex {
public:
    SharedMutex() = default;
    SharedMutex(const SharedMutex &) = delete;
    SharedMutex &operator=(const SharedMutex &) = delete;

    void lock() PELK_ACQUIRE() { m_.lock(); }
    void unlock() PELK_RELEASE() { m_.unlock(); }
    void lock_shared() PELK_ACQUIRE_SHARED() { m_.lock_shared(); }
    void unlock_shared() PELK_RELEASE_SHARED() { m_.unlock_shared(); }

private:
    std::shared_mutex m_;
};

// Holds a Mutex for its scope; waits on a condition variable release it meanwhile.
// A wait's predicate runs with the mutex held: declare it `[&]() PELK_REQUIRES(m) {...}`.
class PELK_SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex &m) PELK_ACQUIRE(m) : lock_(m.m_) {}
    ~MutexLock() PELK_RELEASE() {}
    MutexLock(const MutexLock &) = delete;
    MutexLock &operator=(const MutexLock &) = delete;

    template <class Pred>
    void Wait(std::condition_variable &cv, Pred ready) {
        cv.wait(lock_, ready);
    }
    // False when the time ran out with `ready` still false.
    template <class Rep, class Period, class Pred>
    bool WaitFor(std::condition_variable &cv, const std::chrono::duration<Rep, Period> &bound,
                 Pred ready) {
        return cv.wait_for(lock_, bound, ready);
    }

private:
    std::unique_lock<std::mutex> lock_;
};

// Holds a SharedMutex exclusively for its scope.
class PELK_SCOPED_CAPABILITY WriterLock {
public:
    explicit WriterLock(SharedMutex &m) PELK_ACQUIRE(m) : m_(m) { m_.lock(); }
    ~WriterLock() PELK_RELEASE() { m_.unlock(); }
    WriterLock(const WriterLock &) = delete;
    WriterLock &operator=(const WriterLock &) = delete;

private:
    SharedMutex &m_;
};

// Holds a SharedMutex shared for its scope.
class PELK_SCOPED_CAPABILITY ReaderLock {
public:
    explicit ReaderLock(SharedMutex &m) PELK_ACQUIRE_SHARED(m) : m_(m) { m_.lock_shared(); }
    ~ReaderLock() PELK_RELEASE() { m_.unlock_shared(); }
    ReaderLock(const ReaderLock &) = delete;
    ReaderLock &operator=(const ReaderLock &) = delete;

private:
    SharedMutex &m_;
};

}  // namespace pelk

#endif
