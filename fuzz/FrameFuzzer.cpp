// Fuzzes the frame byte functions in-process: a byte stream of frames from the app is read frame
// by frame as the server's socket step reads it, each frame answered as the server answers it,
// and the answers and how far the reader went are compared with a separate, simple parser.

#include "FrameExpectation.h"

#include "server/bytes/FrameBytes.h"
#include "server/WireFormat.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

// The harness's own plumbing is left out of the coverage the fuzzer steers by.
#define VELMORINE_HARNESS __attribute__ ((no_sanitize ("coverage")))

namespace
{
    // The app's bytes, handed out as a socket would: exactly what is asked for, or failure once
    // they run out (the app closed the connection).
    struct ByteSource
    {
        const std::uint8_t* data;
        size_t size;
        size_t position = 0;

        VELMORINE_HARNESS bool operator() (std::uint8_t* into, size_t count)
        {
            const auto available = std::min (count, size - position);
            std::memcpy (into, data + position, available);
            position += available;
            return available == count;
        }
    };

    VELMORINE_HARNESS void append (std::string& output, std::uint8_t opcode, const std::vector<std::uint8_t>& payload)
    {
        std::uint8_t header[velmorine::kMaxFrameHeaderBytes];
        const auto headerSize = velmorine::writeFrameHeader (header, opcode, payload.size());
        output.append (reinterpret_cast<const char*> (header), headerSize);
        output.append (payload.begin(), payload.end());
    }
}

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, size_t size);

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, size_t size)
{
    if (size > 200000)
        return 0;

    namespace wire = velmorine::wire;
    ByteSource source { data, size };
    velmorine::FrameHeader header;

    // Kept between runs, with their memory: the fuzzer's time goes into the code, not the heap.
    static std::string output;
    static std::vector<std::uint8_t> payload;
    static velmorine::fuzz::Expectation expected;
    output.clear();
    auto read = velmorine::FrameRead::complete;

    // One frame per turn, as the client loop calls the reader, until the connection would end.
    while (read == velmorine::FrameRead::complete)
    {
        const auto before = source.position;
        read = velmorine::readFrame (source, wire::kMaxIncomingPayload, header, payload);

        if (read != velmorine::FrameRead::complete)
            break;

        if (payload.size() != header.payloadLength || source.position - before < 2 + payload.size())
            std::abort();

        const auto reply = velmorine::replyTo (header.opcode);

        if (reply == velmorine::FrameReply::pong)
            append (output, wire::kOpPong, payload);

        if (reply == velmorine::FrameReply::closeEcho)
        {
            append (output, wire::kOpClose, payload);
            break;
        }
    }

    velmorine::fuzz::expect (data, size, expected);

    if (expected.tooLong != (read == velmorine::FrameRead::tooLong))
        std::abort();

    if (expected.tooLong && source.position != expected.readLimit)
        std::abort();   // it read into a frame it had declared too long

    if (output != expected.output)
    {
        std::fprintf (stderr, "answered %zu bytes where %zu were expected\n", output.size(), expected.output.size());
        std::abort();
    }

    return 0;
}
