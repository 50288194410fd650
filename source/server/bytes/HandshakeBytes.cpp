/*
 * Handles the text of the WebSocket opening handshake for both ends, with no socket. On the server
 * side, requestProgress tells whether the bytes received hold a whole request head,
 * readUpgradeRequest takes the key and checks every Origin line through isOriginAllowed, and
 * handshakeAnswerBytes builds the reply for the verdict. On the client side, upgradeRequestBytes
 * builds a request and readUpgradeReply checks the answer against the expected accept value.
 * Header names are matched as ASCII without regard to case, and forEachLine splits lines at CR LF,
 * a lone LF or a lone CR.
 */
#include "HandshakeBytes.h"

#include "server/WireFormat.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace velmorine
{
    namespace
    {
        // The empty line that ends an HTTP head, together with the break that ends the last header
        // line before it.
        constexpr std::string_view kBlankLine = "\r\n\r\n";

        // Letters and blanks are judged as ASCII, whatever the host process's locale: the same
        // request gets the same answer in every DAW.
        bool isBlank (char c)
        {
            // Space plus the ASCII control codes from tab through carriage return.
            return c == ' ' || (c >= 9 && c <= 13);
        }

        char lowerAscii (char c)
        {
            return c >= 'A' && c <= 'Z' ? (char) (c - 'A' + 'a') : c;
        }

        std::string lowerAscii (std::string_view s)
        {
            std::string out (s);

            for (auto& c : out)
                c = lowerAscii (c);

            return out;
        }

        std::string_view trimmed (std::string_view s)
        {
            // Only leading and trailing blanks go; inner ones stay.
            while (! s.empty() && isBlank (s.front()))
                s.remove_prefix (1);

            while (! s.empty() && isBlank (s.back()))
                s.remove_suffix (1);

            return s;
        }

        bool startsWithIgnoreCase (std::string_view s, std::string_view prefix)
        {
            // A line shorter than the prefix cannot match.
            if (s.size() < prefix.size())
                return false;

            for (std::size_t i = 0; i < prefix.size(); ++i)
                if (lowerAscii (s[i]) != lowerAscii (prefix[i]))
                    return false;

            return true;
        }

        std::string_view afterFirstColon (std::string_view line)
        {
            const auto colon = line.find (':');
            // Both prefixes tested by the callers here end in a colon, so for them a colon is
            // always found.
            return colon == std::string_view::npos ? std::string_view() : line.substr (colon + 1);
        }

        // Calls visit with every line of text, in order. Lines end at CR LF, a lone LF or a lone
        // CR; the break is not part of the line. The last line is visited even when it is empty.
        template <typename Visit>
        void forEachLine (std::string_view text, Visit&& visit)
        {
            const auto* data = text.data();
            const auto size = text.size();

            // The next CR and LF at or after start, each searched for again only once passed.
            auto next = [&] (char c, std::size_t from) {
                // An offset at or past the end, or a missing character, gives size, which serves
                // as the end-of-text mark.
                if (from >= size)
                    return size;

                const auto* found = static_cast<const char*> (std::memchr (data + from, c, size - from));
                return found == nullptr ? size : (std::size_t) (found - data);
            };

            std::size_t start = 0;
            auto cr = next ('\r', 0);
            auto lf = next ('\n', 0);

            for (;;)
            {
                // A remembered break before start has already been passed; only then is it
                // searched for again, so each byte is scanned once per character.
                if (cr < start)
                    cr = next ('\r', start);

                if (lf < start)
                    lf = next ('\n', start);

                // The line ends at whichever break comes first.
                const auto end = std::min (cr, lf);

                visit (std::string_view (data + start, end - start));

                // With no break left this was the last line; text that ends in a break gets one
                // more, empty visit.
                if (end == size)
                    return;

                // CR directly followed by LF is one two-byte break, so in "a\r\nb" the next line
                // starts at 3; LF then CR counts as two breaks.
                start = end + (end == cr && end + 1 < size && end + 1 == lf ? 2 : 1);
            }
        }

        // Bytes as text: every byte that is not part of a well-formed UTF-8 sequence becomes '?',
        // so that the key hashed and the Origin judged are well-formed text.
        std::string wellFormedText (std::string_view bytes)
        {
            std::string out;
            out.reserve (bytes.size());
            const auto* p = reinterpret_cast<const unsigned char*> (bytes.data());
            const auto end = p + bytes.size();

            while (p < end)
            {
                // A run of ASCII, eight bytes at a time where it can.
                const auto* run = p;

                while (end - p >= 8)
                {
                    std::uint64_t word = 0;
                    std::memcpy (&word, p, 8);

                    // ASCII bytes have their top bit clear; one set bit in any of the eight ends
                    // the fast run.
                    if ((word & 0x8080808080808080ull) != 0)
                        break;

                    p += 8;
                }

                // Finishes the run byte by byte: the tail shorter than eight bytes, or the ASCII
                // bytes before the first non-ASCII one in the last word checked.
                while (p < end && *p < 0x80)
                    ++p;

                out.append (reinterpret_cast<const char*> (run), (std::size_t) (p - run));

                if (p == end)
                    break;

                const auto c = *p;
                int length = 0;
                std::uint32_t minimum = 0;

                // 0xC0 and 0xC1 are left out because they could only begin overlong two-byte
                // forms, and leads above 0xF4 would give values beyond U+10FFFF.
                if (c >= 0xc2 && c <= 0xdf)
                {
                    length = 2;
                    minimum = 0x80;
                }
                else if (c >= 0xe0 && c <= 0xef)
                {
                    length = 3;
                    minimum = 0x800;
                }
                else if (c >= 0xf0 && c <= 0xf4)
                {
                    length = 4;
                    minimum = 0x10000;
                }

                // A sequence cut short by the end of the text is invalid.
                bool valid = length > 0 && end - p >= length;
                // The lead byte keeps 7 - length payload bits: 5 for two bytes, 4 for three and 3
                // for four.
                auto code = (std::uint32_t) (c & (0x7f >> length));

                for (int i = 1; valid && i < length; ++i)
                {
                    valid = (p[i] & 0xc0) == 0x80;
                    code = (code << 6) | (p[i] & 0x3f);
                }

                // Rejects overlong forms, values above U+10FFFF and UTF-16 surrogates; for
                // example, E0 80 80 decodes to 0, below the three-byte minimum of 0x800.
                valid = valid && code >= minimum && code <= 0x10ffff && (code < 0xd800 || code > 0xdfff);

                if (valid)
                {
                    out.append (reinterpret_cast<const char*> (p), (std::size_t) length);
                    p += length;
                }
                else
                {
                    // Only the lead byte is replaced and scanning goes on at the next byte, so
                    // valid text after a bad byte is kept.
                    out += '?';
                    ++p;
                }
            }

            return out;
        }

        bool isLoopbackIPv4 (std::string_view host)
        {
            // Four parts of one to three digits, 255 at most, the first 127.
            std::vector<std::string_view> parts;

            // Splits at every dot and keeps empty parts, so "127..0.1" gives four parts with the
            // second empty, which the checks below reject; an empty host gives no parts.
            for (std::size_t start = 0; ! host.empty();)
            {
                const auto dot = host.find ('.', start);
                parts.push_back (host.substr (start, dot == std::string_view::npos ? std::string_view::npos : dot - start));

                if (dot == std::string_view::npos)
                    break;

                start = dot + 1;
            }

            if (parts.size() != 4 || parts[0] != "127")
                return false;

            for (const auto part : parts)
            {
                if (part.empty() || part.size() > 3)
                    return false;

                int value = 0;

                for (const auto c : part)
                {
                    if (c < '0' || c > '9')
                        return false;

                    // Three digits at most, so value stays below 1000.
                    value = value * 10 + (c - '0');
                }

                if (value > 255)
                    return false;
            }

            return true;
        }

        bool isLoopbackHost (std::string_view host)
        {
            constexpr std::string_view localhostSuffix = ".localhost";

            // Any name ending in ".localhost" counts, but not ".localhost" alone, because the host
            // must be longer than the suffix; IPv6 loopback matches only as exactly "[::1]".
            return host == "localhost"
                   || (host.size() > localhostSuffix.size() && host.substr (host.size() - localhostSuffix.size()) == localhostSuffix)
                   || host == "[::1]"
                   || isLoopbackIPv4 (host);
        }
    }

    // Looks for the blank line that ends the head, starting just before searchFrom so that bytes
    // scanned on an earlier call are not scanned again. Size is judged only when no blank line is
    // found, so a complete head larger than kHandshakeSizeCap still counts as complete.
    RequestProgress requestProgress (std::string_view received, std::size_t searchFrom)
    {
        // Steps back three bytes so that a blank line split across two reads is still found:
        // searchFrom 100 starts the search at 97.
        auto from = searchFrom > kBlankLine.size() - 1 ? searchFrom - (kBlankLine.size() - 1) : 0;
        const auto* data = received.data();

        // Each CR is a candidate start of the blank line.
        while (from + kBlankLine.size() <= received.size())
        {
            const auto* cr = static_cast<const char*> (std::memchr (data + from, '\r', received.size() - from));

            if (cr == nullptr)
                break;

            from = (std::size_t) (cr - data);

            // Each CR is tested as the start of CR LF CR LF; on a mismatch the search goes on from
            // the byte after it.
            if (from + kBlankLine.size() <= received.size() && std::memcmp (cr, kBlankLine.data(), kBlankLine.size()) == 0)
                return RequestProgress::complete;

            ++from;
        }

        // Only more than the cap is too large; exactly kHandshakeSizeCap bytes still counts as
        // incomplete.
        return received.size() > wire::kHandshakeSizeCap ? RequestProgress::tooLarge : RequestProgress::incomplete;
    }

    RequestVerdict readUpgradeRequest (std::string_view request)
    {
        // The text ends at the first NUL.
        if (const auto* nul = request.empty() ? nullptr : static_cast<const char*> (std::memchr (request.data(), 0, request.size())))
            request = request.substr (0, (std::size_t) (nul - request.data()));

        RequestVerdict verdict;
        // Starts as allowed, so a request with no Origin line passes; every Origin line present
        // must pass.
        bool originAllowed = true;

        // Every line counts, in order: a later key line replaces an earlier one, even when empty.
        // Only the values used are made well-formed text; that maps bytes one to one and leaves
        // line breaks, blanks and header names as they are.
        forEachLine (request, [&] (std::string_view line) {
            if (startsWithIgnoreCase (line, wire::kKeyHeader))
                verdict.key = wellFormedText (trimmed (afterFirstColon (line)));
            else if (startsWithIgnoreCase (line, "Origin:"))
                originAllowed = originAllowed && isOriginAllowed (wellFormedText (afterFirstColon (line)));
        });

        // Forbidden takes precedence over a missing key, so a bad Origin gets 403 even without a
        // key.
        if (! originAllowed)
            verdict.answer = HandshakeAnswer::forbidden;
        else if (verdict.key.empty())
            verdict.answer = HandshakeAnswer::badRequest;
        else
            verdict.answer = HandshakeAnswer::switchingProtocols;

        return verdict;
    }

    // After trimming and lowering, only the literal "null" and http, https, ws or wss origins
    // whose host is not loopback are refused; a value with no "://" or another scheme is allowed.
    bool isOriginAllowed (std::string_view origin)
    {
        const auto value = lowerAscii (trimmed (origin));

        if (value == "null")
            return false;

        const auto schemeEnd = value.find ("://");

        if (schemeEnd == std::string::npos)
            return true;

        const auto scheme = std::string_view (value).substr (0, schemeEnd);

        if (scheme != "http" && scheme != "https" && scheme != "ws" && scheme != "wss")
            return true;

        auto authority = std::string_view (value).substr (schemeEnd + 3);
        // The authority ends at the first path, query or fragment mark.
        authority = authority.substr (0, authority.find_first_of ("/?#"));

        // Origins carry no credentials; one that does is not a browser's and is not trusted.
        if (authority.find_first_of ("@\\") != std::string_view::npos)
            return false;

        std::string_view host;

        if (! authority.empty() && authority.front() == '[')
        {
            const auto close = authority.find (']');

            if (close == std::string_view::npos)
                return false;

            // A bracketed IPv6 host keeps its brackets so it can match "[::1]"; only a port may
            // follow the closing bracket.
            host = authority.substr (0, close + 1);
            const auto rest = authority.substr (close + 1);

            if (! rest.empty() && rest.front() != ':')
                return false;
        }
        else
        {
            // Without a colon the whole authority is the host; "localhost:3000" gives "localhost".
            host = authority.substr (0, authority.find (':'));
        }

        return isLoopbackHost (host);
    }

    std::string handshakeAnswerBytes (HandshakeAnswer answer, std::string_view acceptValue)
    {
        // acceptValue is used only for 101: that head ends with the accept header's name, so the
        // value and the blank line complete it; badRequest, and any other value, gets 400.
        switch (answer)
        {
            case HandshakeAnswer::switchingProtocols:
                return std::string (wire::kResponse101Head) + std::string (acceptValue) + std::string (kBlankLine);
            case HandshakeAnswer::forbidden:
                return wire::kResponse403;
            case HandshakeAnswer::badRequest:
                break;
        }

        return wire::kResponse400;
    }

    std::string upgradeRequestBytes (std::string_view key, int port)
    {
        return "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string (port)
               + "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + std::string (key)
               + "\r\nSec-WebSocket-Version: 13\r\n\r\n";
    }

    UpgradeReply readUpgradeReply (std::string_view head, std::string_view expectedAccept)
    {
        UpgradeReply reply;
        std::string_view accept;
        bool first = true, seen = false;

        forEachLine (head, [&] (std::string_view line) {
            // The first line, even an empty one, is the status line; a switch needs it to begin
            // with exactly "HTTP/1.1 101", case included.
            if (first)
            {
                reply.statusLine = std::string (line);
                reply.switching = reply.statusLine.rfind ("HTTP/1.1 101", 0) == 0;
                first = false;
            }

            // Of several Accept lines, the last one is compared.
            if (startsWithIgnoreCase (line, "Sec-WebSocket-Accept:"))
            {
                accept = trimmed (afterFirstColon (line));
                seen = true;
            }
        });

        // The trimmed value must equal expectedAccept exactly, case included, and an Accept line
        // must have been seen.
        reply.acceptMatches = seen && accept == expectedAccept;
        return reply;
    }
}
