// Fuzzes the frame reader's socket step over a real loopback connection: a byte stream of frames
// arrives on the server's end, pollIncomingFrame handles it frame by frame, and its answers and
// what it left unread are compared with a separate, simple parser. The in-process FrameFuzzer goes
// deeper into the bytes; this one keeps the reads, waits and writes of the socket step covered.

#include "FrameExpectation.h"
#include "FuzzSocketPair.h"

#include "server/LinkServer.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, size_t size);

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, size_t size)
{
    if (size > 200000)
        return 0;

    static LinkServer server;
    FuzzSocketPair pair;
    if (! pair.ok())
        std::abort();

    pair.sendInChunks (data, size, size + 1);

    // Each call handles one frame; the stream ends with the peer's close, which ends the loop.
    for (int calls = 0; calls < 100000; ++calls)
    {
        // Let the bytes arrive before the first non-waiting readiness test.
        if (calls == 0)
        {
            pollfd p { (int) pair.server->getRawSocketHandle(), POLLIN, 0 };
            ::poll (&p, 1, 1000);
        }

        if (! server.pollIncomingFrame (*pair.server))
            break;
    }

    velmorine::fuzz::Expectation expected;
    velmorine::fuzz::expect (data, size, expected);

    if (expected.tooLong && (size_t) pair.unreadByServer() != size - expected.readLimit)
        std::abort();   // it read into a frame it had declared too long

    const auto output = pair.takeServerOutput();

    if (output != expected.output)
    {
        std::fprintf (stderr, "answered %zu bytes where %zu were expected\n", output.size(), expected.output.size());
        std::abort();
    }

    return 0;
}
