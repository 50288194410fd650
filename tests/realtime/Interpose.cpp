/*
 * Replaces the C allocation functions, the global operator new and delete, and several blocking
 * calls with wrappers that record a violation when the calling thread is armed and then forward to
 * the C library. Tests arm the thread running real-time code, reset the tally beforehand and read
 * violations and firstViolation afterwards. Only the name of the first call seen is kept, while
 * every armed call adds to one count shared by all threads.
 */
#include "Interpose.h"

#include <dlfcn.h>
#include <poll.h>
#include <pthread.h>
#include <semaphore.h>
#include <sys/socket.h>
#include <time.h>

#include <cstdlib>
#include <new>

extern "C"
{
    // The allocation wrappers forward to these directly and need no dlsym lookup, which could
    // itself allocate and re-enter them.
    void* __libc_malloc (size_t);
    void* __libc_calloc (size_t, size_t);
    void* __libc_realloc (void*, size_t);
    void __libc_free (void*);
}

namespace velmorine::realtime
{
    namespace
    {
        // Static TLS of the executable: reading it never allocates.
        thread_local bool armed = false;
        std::atomic<int> count { 0 };
        std::atomic<const char*> first { nullptr };

        void note (const char* what)
        {
            // Unarmed threads forward without being counted.
            if (! armed)
                return;

            const char* expected = nullptr;
            // Sets first only while it is still null, so later violations from any thread leave
            // the first name in place.
            first.compare_exchange_strong (expected, what);
            ++count;
        }

        template <typename Fn>
        Fn next (const char* name)
        {
            // RTLD_NEXT finds the next definition after this object, so each wrapper reaches the
            // library's function instead of calling itself.
            return reinterpret_cast<Fn> (dlsym (RTLD_NEXT, name));
        }

        // Resolved before any test arms a thread, so that dlsym's own allocation never counts.
        struct Real
        {
            int (*mutexLock) (pthread_mutex_t*) = next<int (*) (pthread_mutex_t*)> ("pthread_mutex_lock");
            int (*condWait) (pthread_cond_t*, pthread_mutex_t*) = next<int (*) (pthread_cond_t*, pthread_mutex_t*)> ("pthread_cond_wait");
            int (*semWait) (sem_t*) = next<int (*) (sem_t*)> ("sem_wait");
            int (*nanoSleep) (const timespec*, timespec*) = next<int (*) (const timespec*, timespec*)> ("nanosleep");
            int (*pollFn) (pollfd*, nfds_t, int) = next<int (*) (pollfd*, nfds_t, int)> ("poll");
            ssize_t (*sendFn) (int, const void*, size_t, int) = next<ssize_t (*) (int, const void*, size_t, int)> ("send");
            ssize_t (*recvFn) (int, void*, size_t, int) = next<ssize_t (*) (int, void*, size_t, int)> ("recv");
        };

        const Real& real()
        {
            // A function-local static is built once, with initialisation that C++ makes
            // thread-safe.
            static const Real r;
            return r;
        }

        // The comma expression runs real() during this file's static initialisation; the bool
        // exists only to give the call a place to run.
        const bool resolvedAtStart = (real(), true);
    }

    void arm() { armed = true; }
    void disarm() { armed = false; }
    int violations() { return count.load(); }
    const char* firstViolation() { return first.load() != nullptr ? first.load() : "none"; }

    // Leaves each thread's armed flag as it is.
    void reset()
    {
        count = 0;
        first = nullptr;
    }
}

using velmorine::realtime::note;
using velmorine::realtime::real;

extern "C"
{
    void* malloc (size_t n)
    {
        note ("malloc");
        return __libc_malloc (n);
    }
    void* calloc (size_t n, size_t size)
    {
        note ("calloc");
        return __libc_calloc (n, size);
    }
    void* realloc (void* p, size_t n)
    {
        note ("realloc");
        return __libc_realloc (p, n);
    }
    void free (void* p)
    {
        note ("free");
        __libc_free (p);
    }

    int pthread_mutex_lock (pthread_mutex_t* m)
    {
        note ("pthread_mutex_lock");
        return real().mutexLock (m);
    }
    int pthread_cond_wait (pthread_cond_t* c, pthread_mutex_t* m)
    {
        note ("pthread_cond_wait");
        return real().condWait (c, m);
    }
    int sem_wait (sem_t* s)
    {
        note ("sem_wait");
        return real().semWait (s);
    }
    int nanosleep (const timespec* t, timespec* left)
    {
        note ("nanosleep");
        return real().nanoSleep (t, left);
    }
    int poll (pollfd* fds, nfds_t n, int timeout)
    {
        note ("poll");
        return real().pollFn (fds, n, timeout);
    }
    ssize_t send (int fd, const void* data, size_t n, int flags)
    {
        note ("send");
        return real().sendFn (fd, data, n, flags);
    }
    ssize_t recv (int fd, void* data, size_t n, int flags)
    {
        note ("recv");
        return real().recvFn (fd, data, n, flags);
    }
}

void* operator new (size_t n)
{
    note ("operator new");
    // A zero-byte request still gets a distinct pointer by asking for one byte; a failed
    // allocation throws bad_alloc, as operator new must.
    if (auto* p = __libc_malloc (n ? n : 1))
        return p;
    throw std::bad_alloc();
}
void* operator new[] (size_t n)
{
    note ("operator new[]");
    if (auto* p = __libc_malloc (n ? n : 1))
        return p;
    throw std::bad_alloc();
}
void operator delete (void* p) noexcept
{
    note ("operator delete");
    __libc_free (p);
}
void operator delete[] (void* p) noexcept
{
    note ("operator delete[]");
    __libc_free (p);
}
// The sized forms ignore the size and are counted under the same names as the unsized ones.
void operator delete (void* p, size_t) noexcept
{
    note ("operator delete");
    __libc_free (p);
}
void operator delete[] (void* p, size_t) noexcept
{
    note ("operator delete[]");
    __libc_free (p);
}
