#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// What the opening handshake decides from bytes, apart from any socket: when a request is
// complete, which answer it gets and with which key, and the exact bytes of every answer. The
// server's handshake and the listener both use these. Plain C++ only.
namespace velmorine
{
    enum class RequestProgress
    {
        incomplete,   // read on
        complete,     // the blank line has arrived: answer it
        tooLarge      // past the size cap without a blank line: give up without an answer
    };

    // How far a request has come. Bytes before searchFrom were searched by an earlier call, so
    // only the new ones (and the three before them) are searched again.
    RequestProgress requestProgress (std::string_view received, std::size_t searchFrom = 0);

    enum class HandshakeAnswer
    {
        switchingProtocols,   // 101, with the accept value of the key
        badRequest,           // 400: no key, or the last key line is empty
        forbidden             // 403: an Origin from a web page that is not on this computer
    };

    struct RequestVerdict
    {
        HandshakeAnswer answer = HandshakeAnswer::badRequest;
        std::string key;   // the last key line's value, trimmed; what the accept value is made of
    };

    // Reads a complete request: the text up to its first NUL, every line of it (including what
    // came behind the blank line in the same read), the last Sec-WebSocket-Key line and every
    // Origin line. Malformed UTF-8 bytes count as '?'.
    RequestVerdict readUpgradeRequest (std::string_view request);

    // Only programs on this computer may listen, and that includes web pages: a browser sends an
    // Origin, and only pages served from this computer (or with no web origin at all) are let in.
    // True for: no web origin (file://, other schemes, an empty value) and http, https, ws or wss
    // origins whose host is localhost, a name ending in .localhost, an address in 127.0.0.0/8 or
    // [::1]. False for "null" and every other web origin.
    bool isOriginAllowed (std::string_view origin);

    // The exact bytes of an answer; acceptValue is used by the 101 only.
    std::string handshakeAnswerBytes (HandshakeAnswer answer, std::string_view acceptValue);

    // The app's side: the upgrade request the listener sends, and what it makes of the answer's
    // head (everything up to and including its blank line).
    std::string upgradeRequestBytes (std::string_view key, int port);

    struct UpgradeReply
    {
        std::string statusLine;       // the first line, without its line break
        bool switching = false;       // the status line is that of a 101
        bool acceptMatches = false;   // the last Sec-WebSocket-Accept line carries the expected value
    };

    UpgradeReply readUpgradeReply (std::string_view head, std::string_view expectedAccept);
}
