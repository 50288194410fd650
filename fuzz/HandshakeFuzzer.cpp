// Fuzzes the opening handshake's byte functions in-process: request bytes arriving in reads of any
// size, then the answer. Checks what is answered against a separate, simple reading of the
// request, not only that nothing crashes.

#include "server/bytes/HandshakeBytes.h"
#include "server/bytes/Sha1.h"
#include "server/WireFormat.h"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>

// The harness's own reference code is left out of the coverage the fuzzer steers by: it is not
// what is being explored, and tracing it would only slow every run down.
#define VELMORINE_REFERENCE __attribute__ ((no_sanitize ("coverage")))

namespace
{
    namespace wire = velmorine::wire;

    const std::string k400 = wire::kResponse400;
    const std::string k403 = wire::kResponse403;
    const std::string k101Head = wire::kResponse101Head;

    VELMORINE_REFERENCE bool isBlank (char c) { return c == ' ' || (c >= 9 && c <= 13); }

    VELMORINE_REFERENCE char lower (char c) { return c >= 'A' && c <= 'Z' ? (char) (c + 32) : c; }

    VELMORINE_REFERENCE bool startsWithIgnoringCase (const char* line, size_t size, const char* lowerName, size_t nameSize)
    {
        if (size < nameSize)
            return false;

        for (size_t i = 0; i < nameSize; ++i)
            if (lower (line[i]) != lowerName[i])
                return false;

        return true;
    }

    // The request as the rules read it, found without the server's code: the text ends at the first
    // NUL; lines end at CR LF, LF or CR; the last line that starts with the key header (any case)
    // gives the key, trimmed.
    struct Reading
    {
        bool keyFound = false;
        std::string key;
        bool hasOriginLine = false;
    };

    VELMORINE_REFERENCE Reading readRequest (const std::string& request)
    {
        const char* text = request.c_str();
        size_t size = 0;
        while (size < request.size() && text[size] != '\0')
            ++size;

        Reading r;
        size_t start = 0;

        for (;;)
        {
            size_t end = start;
            while (end < size && text[end] != '\r' && text[end] != '\n')
                ++end;

            const char* line = text + start;
            const size_t length = end - start;

            if (startsWithIgnoringCase (line, length, "sec-websocket-key:", 18))
            {
                size_t from = 18, to = length;
                while (from < to && isBlank (line[from]))
                    ++from;
                while (to > from && isBlank (line[to - 1]))
                    --to;
                r.key.assign (line + from, to - from);
                r.keyFound = true;
            }

            if (startsWithIgnoringCase (line, length, "origin:", 7))
                r.hasOriginLine = true;

            if (end >= size)
                break;

            start = end + ((text[end] == '\r' && end + 1 < size && text[end + 1] == '\n') ? 2 : 1);
        }

        return r;
    }

    VELMORINE_REFERENCE std::string base64 (const std::uint8_t* bytes, size_t size)
    {
        static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        std::string out;

        for (size_t i = 0; i < size; i += 3)
        {
            const std::uint32_t n = (std::uint32_t) bytes[i] << 16
                                    | (i + 1 < size ? (std::uint32_t) bytes[i + 1] << 8 : 0u)
                                    | (i + 2 < size ? (std::uint32_t) bytes[i + 2] : 0u);
            out += alphabet[(n >> 18) & 63];
            out += alphabet[(n >> 12) & 63];
            out += i + 1 < size ? alphabet[(n >> 6) & 63] : '=';
            out += i + 2 < size ? alphabet[n & 63] : '=';
        }

        return out;
    }

    VELMORINE_REFERENCE bool isAscii (const std::string& s)
    {
        for (const char c : s)
            if ((unsigned char) c >= 0x80)
                return false;

        return true;
    }

    VELMORINE_REFERENCE bool hasBlankLine (const std::string& s)
    {
        for (size_t i = 0; i + 4 <= s.size(); ++i)
            if (s[i] == '\r' && s[i + 1] == '\n' && s[i + 2] == '\r' && s[i + 3] == '\n')
                return true;

        return false;
    }

    [[noreturn]] void fail (const char* what)
    {
        std::fprintf (stderr, "%s\n", what);
        std::abort();
    }
}

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, size_t size);

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, size_t size)
{
    if (size < 1 || size > 20000)
        return 0;

    // The first byte sets how much each read takes in, 1 to 1017 bytes (small ones most finely);
    // the rest is what the client sends.
    const size_t chunk = 1 + (size_t) data[0] * data[0] / 64;
    const std::string_view input (reinterpret_cast<const char*> (data + 1), size - 1);

    // As the socket step takes it in: read after read, until the request is complete or too large.
    static std::string received;
    received.clear();
    auto progress = velmorine::requestProgress (received);
    size_t offset = 0;

    while (progress == velmorine::RequestProgress::incomplete && offset < input.size())
    {
        const auto searched = received.size();
        const auto n = std::min (chunk, input.size() - offset);
        received.append (input.data() + offset, n);
        offset += n;
        progress = velmorine::requestProgress (received, searched);
    }

    if ((progress == velmorine::RequestProgress::complete) != hasBlankLine (received))
        fail ("the blank line was missed or imagined");

    if (progress == velmorine::RequestProgress::tooLarge && received.size() <= wire::kHandshakeSizeCap)
        fail ("gave up below the size cap");

    if (progress == velmorine::RequestProgress::incomplete && (received.size() > wire::kHandshakeSizeCap || offset < input.size()))
        fail ("stopped reading without a reason");

    if (progress != velmorine::RequestProgress::complete)
        return 0;   // no answer at all

    const auto verdict = velmorine::readUpgradeRequest (received);
    const bool switching = verdict.answer == velmorine::HandshakeAnswer::switchingProtocols;
    std::string accept;

    if (switching)
    {
        const auto digest = velmorine::sha1Digest (verdict.key + wire::kWebSocketGuid);
        accept = base64 (digest.data(), digest.size());
    }

    const auto answer = velmorine::handshakeAnswerBytes (verdict.answer, accept);
    const bool is101 = answer.rfind (k101Head, 0) == 0 && answer.size() == k101Head.size() + 28 + 4
                       && answer.compare (answer.size() - 4, 4, "\r\n\r\n") == 0
                       && answer.compare (k101Head.size(), 28, accept) == 0;

    // One of the three answers, and the 101 exactly when the handshake goes on.
    if (! (answer == k400 || answer == k403 || is101) || is101 != switching)
        fail ("not one of the three answers");

    const auto reading = readRequest (received);

    if (answer == k403 && ! reading.hasOriginLine)
        fail ("403 without an Origin line");

    if (answer == k400 && reading.keyFound && ! reading.key.empty())
        fail ("400 for a request with a key");

    if (is101)
    {
        if (! reading.keyFound || reading.key.empty())
            fail ("101 without a key");

        // Non-ASCII bytes may be replaced on the way; an ASCII key is used exactly as sent.
        if (isAscii (reading.key) && verdict.key != reading.key)
            fail ("101 for another key than the last key line's");
    }

    // The listener reads the same answer the same way.
    const auto reply = velmorine::readUpgradeReply (answer, accept);
    if (reply.switching != is101 || (is101 && ! reply.acceptMatches))
        fail ("the listener misreads the answer");

    return 0;
}
