/*
 * Moves bytes over a JUCE socket with raw non-blocking send and recv calls, so the server thread
 * is never held past a bound. sendOnce and receiveOnce each make one call, repeat it when a signal
 * interrupts it, and sort the result with classify. moveAll loops over them, waiting for readiness
 * through waitForSocket between attempts, and gives up on failure, on an exit request, or after
 * kStallLimitMs without progress. On Windows the per-call flags are zero, so prepareClientSocket
 * must put a client socket in non-blocking mode before sendAll or receiveExactly use it.
 */
#include "SocketWait.h"

#include "WireFormat.h"

#if JUCE_WINDOWS
 #include <winsock2.h>
#else
 #include <cerrno>
 #include <fcntl.h>
 #include <sys/socket.h>
 #include <sys/types.h>
#endif

namespace velmorine
{
    namespace
    {
        // Outcome of one send or recv: bytes moved, nothing possible right now, the peer closed
        // its side (recv returned 0), or any other error.
        enum class Transfer
        {
            moved,
            wouldBlock,
            closed,
            failed
        };

#if JUCE_WINDOWS
        using Handle = SOCKET;
        using Length = int;   // send and recv take an int count there
        // Winsock reports errors through WSAGetLastError rather than errno; each check reads the
        // code left by the call that just failed.
        bool lastErrorWouldBlock() { return WSAGetLastError() == WSAEWOULDBLOCK; }
        bool lastErrorInterrupted() { return WSAGetLastError() == WSAEINTR; }
        constexpr int kSendFlags = 0;
        constexpr int kReceiveFlags = 0;
#else
        using Handle = int;
        using Length = size_t;
        bool lastErrorWouldBlock() { return errno == EAGAIN || errno == EWOULDBLOCK; }
        bool lastErrorInterrupted() { return errno == EINTR; }
 #if JUCE_MAC
        constexpr int kSendFlags = MSG_DONTWAIT;   // SIGPIPE is silenced per socket there
 #else
        // MSG_DONTWAIT makes this one call non-blocking even on a blocking socket, and
        // MSG_NOSIGNAL turns a send to a gone peer into an error instead of SIGPIPE.
        constexpr int kSendFlags = MSG_DONTWAIT | MSG_NOSIGNAL;
 #endif
        constexpr int kReceiveFlags = MSG_DONTWAIT;
#endif

        Handle handleOf (juce::StreamingSocket& socket)
        {
            return (Handle) socket.getRawSocketHandle();
        }

        // Positive is a byte count stored in moved, zero is an orderly close, and negative is
        // split by the current error code into would-block or failure; moved is written only when
        // bytes moved.
        Transfer classify (long result, int& moved)
        {
            if (result > 0)
            {
                moved = (int) result;
                return Transfer::moved;
            }

            if (result == 0)
                return Transfer::closed;

            return lastErrorWouldBlock() ? Transfer::wouldBlock : Transfer::failed;
        }

        Transfer sendOnce (juce::StreamingSocket& socket, const char* data, size_t size, int& moved)
        {
            for (;;)
            {
                // Each call is capped at 2^30 bytes, so the count fits the int that Winsock takes
                // and the result fits moved.
                const auto result = (long) ::send (handleOf (socket), data, (Length) juce::jmin (size, (size_t) 1 << 30), kSendFlags);

                // An interrupted call moved nothing, so it is simply made again.
                if (result < 0 && lastErrorInterrupted())
                    continue;

                // A send that takes nothing means the connection cannot carry data any more.
                const auto t = classify (result, moved);
                return t == Transfer::closed ? Transfer::failed : t;
            }
        }

        Transfer receiveOnce (juce::StreamingSocket& socket, char* data, size_t size, int& moved)
        {
            for (;;)
            {
                const auto result = (long) ::recv (handleOf (socket), data, (Length) juce::jmin (size, (size_t) 1 << 30), kReceiveFlags);

                if (result < 0 && lastErrorInterrupted())
                    continue;

                // Unlike send, a zero from recv stays closed: the peer has shut its side.
                return classify (result, moved);
            }
        }

        // Moves all bytes with transfer(), waiting for readiness in between, until done, failed,
        // stalled for kStallLimitMs or asked to exit.
        template <typename Pointer, typename TransferFn>
        bool moveAll (juce::StreamingSocket& socket, bool forReading, Pointer data, size_t size,
                      const juce::Thread& owner, TransferFn transfer)
        {
            // A negative handle means the socket is not open, so no transfer is tried.
            if (socket.getRawSocketHandle() < 0)
                return false;

            // The stall clock resets only when bytes move, so a slow but steady peer is never cut
            // off, while one that moves nothing for kStallLimitMs is.
            auto lastProgress = juce::Time::getMillisecondCounterHiRes();

            while (size > 0)
            {
                if (owner.threadShouldExit())
                    return false;

                int moved = 0;

                switch (transfer (socket, data, size, moved))
                {
                    case Transfer::moved:
                        data += moved;
                        size -= (size_t) moved;
                        lastProgress = juce::Time::getMillisecondCounterHiRes();
                        // After progress the next transfer is tried at once, with no wait.
                        continue;

                    case Transfer::wouldBlock:
                        break;

                    case Transfer::closed:
                    case Transfer::failed:
                        return false;
                }

                // Time left before the stall limit: for example, 1200 ms since the last progress
                // with the 3000 ms limit leaves 1800 ms for the wait.
                const auto left = (double) wire::kStallLimitMs - (juce::Time::getMillisecondCounterHiRes() - lastProgress);

                if (left <= 0.0)
                    return false;

                // At least 1 ms, so a fraction of a millisecond left still waits instead of
                // spinning; ready and timedOut both loop back, and the stall check catches a
                // timeout next time round.
                const auto waited = waitForSocket (socket, forReading, juce::jmax (1, (int) left), owner);

                if (waited == Readiness::failed || waited == Readiness::exitRequested)
                    return false;
            }

            return true;
        }
    }

    // Checks the exit flag before each step and waits until the socket is ready, fails, or the
    // deadline passes; a negative timeout counts as zero, which still makes one zero-length poll.
    Readiness waitForSocket (juce::StreamingSocket& socket, bool forReading, int timeoutMs, const juce::Thread& owner, int stepMs)
    {
        const auto deadline = juce::Time::getMillisecondCounterHiRes() + juce::jmax (0, timeoutMs);

        for (;;)
        {
            if (owner.threadShouldExit())
                return Readiness::exitRequested;

            const auto left = deadline - juce::Time::getMillisecondCounterHiRes();
            // The smaller of stepMs (at least 1) and the rounded-up time left, never negative:
            // with 25 ms left and 10 ms steps it waits 10, 10, then 5.
            const auto step = juce::jlimit (0, juce::jmax (1, stepMs), (int) std::ceil (left));
            const auto result = socket.waitUntilReady (forReading, step);

            if (result > 0)
                return Readiness::ready;

            if (result < 0)
                return Readiness::failed;

            // This step covered the rest of the deadline, so the zero result is a timeout; the
            // exit flag is read once more so that a stop during the step is reported as one.
            if (left <= (double) step)
                return owner.threadShouldExit() ? Readiness::exitRequested : Readiness::timedOut;
        }
    }

    void stopBlocking (juce::StreamingSocket& socket)
    {
#if JUCE_WINDOWS
        u_long nonBlocking = 1;
        // A non-zero FIONBIO value switches the Winsock socket to non-blocking mode.
        ioctlsocket (handleOf (socket), (long) FIONBIO, &nonBlocking);
#else
        // O_NONBLOCK is added to the existing file status flags rather than replacing them; a
        // negative handle is left alone.
        if (const auto handle = handleOf (socket); handle >= 0)
            ::fcntl (handle, F_SETFL, ::fcntl (handle, F_GETFL) | O_NONBLOCK);
#endif
    }

    void prepareClientSocket (juce::StreamingSocket& socket)
    {
#if JUCE_WINDOWS
        // Windows has no per-call non-blocking flag: put the socket in non-blocking mode once.
        stopBlocking (socket);
#elif JUCE_MAC
        int on = 1;
        // Does for every send on macOS what MSG_NOSIGNAL does per call elsewhere: a write to a
        // gone peer returns an error instead of raising SIGPIPE.
        setsockopt (handleOf (socket), SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof (on));
#else
        // Here the per-call flags already give both behaviours, so nothing is set.
        juce::ignoreUnused (socket);
#endif
    }

    bool sendAll (juce::StreamingSocket& socket, const void* data, size_t size, const juce::Thread& owner)
    {
        // false selects a wait for writability between attempts.
        return moveAll (socket, false, static_cast<const char*> (data), size, owner,
                        [] (juce::StreamingSocket& s, const char* p, size_t n, int& moved) { return sendOnce (s, p, n, moved); });
    }

    bool receiveExactly (juce::StreamingSocket& socket, void* data, size_t size, const juce::Thread& owner)
    {
        // true selects a wait for readability between attempts.
        return moveAll (socket, true, static_cast<char*> (data), size, owner,
                        [] (juce::StreamingSocket& s, char* p, size_t n, int& moved) { return receiveOnce (s, p, n, moved); });
    }

    // A single attempt, with no readiness wait and no stall clock, for polling.
    int receiveSome (juce::StreamingSocket& socket, void* data, size_t size)
    {
        if (socket.getRawSocketHandle() < 0)
            return -1;

        int moved = 0;

        switch (receiveOnce (socket, static_cast<char*> (data), size, moved))
        {
            case Transfer::moved: return moved;
            case Transfer::closed: return 0;
            case Transfer::wouldBlock:
            // Would-block and a real error both give -1.
            case Transfer::failed: break;
        }

        return -1;
    }
}
