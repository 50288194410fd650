/*
 * Holds the handshake's text rules with no socket code, for both the server and the listener.
 * requestProgress finds when a request is complete. readUpgradeRequest turns a request into a
 * verdict: the key and one of three answers. handshakeAnswerBytes turns that verdict into response
 * bytes. upgradeRequestBytes and readUpgradeReply are the client's side. A request is cut at its
 * first NUL, made well-formed UTF-8, and split into lines. Header names match by ASCII prefix in
 * any case. Origins with web schemes must name a loopback host.
 */
#include "HandshakeBytes.h"

#include "WireFormat.h"

#include <cstdint>
#include <vector>

namespace velmorine
{
    namespace
    {
        // The end of the header block; its length of 4 also sets how far back requestProgress
        // looks.
        constexpr std::string_view kBlankLine = "\r\n\r\n";

        // Letters and blanks are judged as ASCII, whatever the host process's locale: the same
        // request gets the same answer in every DAW.
        bool isBlank (char c)
        {
            // Space plus the ASCII controls 9 to 13: tab, line feed, vertical tab, form feed and
            // carriage return.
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
            while (! s.empty() && isBlank (s.front()))
                s.remove_prefix (1);

            while (! s.empty() && isBlank (s.back()))
                s.remove_suffix (1);

            return s;
        }

        // Both sides are lowered, so the prefix may be written in any case.
        bool startsWithIgnoreCase (std::string_view s, std::string_view prefix)
        {
            if (s.size() < prefix.size())
                return false;

            for (std::size_t i = 0; i < prefix.size(); ++i)
                if (lowerAscii (s[i]) != lowerAscii (prefix[i]))
                    return false;

            return true;
        }

        // A line with no colon gives an empty value.
        std::string_view afterFirstColon (std::string_view line)
        {
            const auto colon = line.find (':');
            return colon == std::string_view::npos ? std::string_view() : line.substr (colon + 1);
        }

        // Lines end at CR LF, a lone LF or a lone CR; the break is not part of the line.
        std::vector<std::string_view> splitLines (std::string_view text)
        {
            std::vector<std::string_view> lines;
            std::size_t start = 0;

            for (;;)
            {
                const auto end = text.find_first_of ("\r\n", start);

                if (end == std::string_view::npos)
                {
                    lines.push_back (text.substr (start));
                    return lines;
                }

                lines.push_back (text.substr (start, end - start));
                // CR LF takes two bytes, and a lone CR or LF takes one: "a\r\rb" splits into "a",
                // "" and "b". A trailing break adds an empty last line, and empty text gives one
                // empty line, so the result is never empty.
                start = end + (text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n' ? 2 : 1);
            }
        }

        // The request as text: up to its first NUL, with every byte that is not part of a
        // well-formed UTF-8 sequence replaced by '?', so that the key is well-formed text.
        std::string wellFormedText (std::string_view bytes)
        {
            // With no NUL, find gives npos and the whole input is kept.
            bytes = bytes.substr (0, bytes.find ('\0'));

            std::string out;
            out.reserve (bytes.size());
            const auto* p = reinterpret_cast<const unsigned char*> (bytes.data());
            const auto end = p + bytes.size();

            while (p < end)
            {
                const auto c = *p;
                int length = 0;
                std::uint32_t minimum = 0;

                // Lead bytes C0, C1 and F5 to FF, and any lone continuation byte, keep length 0
                // and count as invalid.
                if (c < 0x80)                    { length = 1; }
                else if (c >= 0xc2 && c <= 0xdf) { length = 2; minimum = 0x80; }
                else if (c >= 0xe0 && c <= 0xef) { length = 3; minimum = 0x800; }
                else if (c >= 0xf0 && c <= 0xf4) { length = 4; minimum = 0x10000; }

                bool valid = length > 0 && end - p >= length;
                // The mask keeps the lead's value bits: 0x7f >> 2 = 0x1f for two bytes, 0x0f for
                // three, 0x07 for four.
                std::uint32_t code = length == 1 ? c : (std::uint32_t) (c & (0x7f >> length));

                for (int i = 1; valid && i < length; ++i)
                {
                    valid = (p[i] & 0xc0) == 0x80;
                    code = (code << 6) | (p[i] & 0x3f);
                }

                // Overlong forms fail the minimum (E0 80 80 decodes to 0, below 0x800), and so do
                // values past U+10FFFF and the surrogates D800 to DFFF.
                valid = valid && code >= minimum && code <= 0x10ffff && (code < 0xd800 || code > 0xdfff);

                if (valid)
                {
                    out.append (reinterpret_cast<const char*> (p), (std::size_t) length);
                    p += length;
                }
                else
                {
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

            // An empty host gives no parts; a trailing dot adds an empty fifth part, so
            // "127.0.0.1." fails the count.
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

            // The suffix needs something before it: "app.localhost" passes and ".localhost" alone
            // does not. IPv6 passes only as the exact "[::1]".
            return host == "localhost"
                || (host.size() > localhostSuffix.size() && host.substr (host.size() - localhostSuffix.size()) == localhostSuffix)
                || host == "[::1]"
                || isLoopbackIPv4 (host);
        }
    }

    RequestProgress requestProgress (std::string_view received, std::size_t searchFrom)
    {
        // With searchFrom 10 the search starts at 7; with 0 to 3 it starts at 0. A blank line wins
        // over the size cap, since it is tested first.
        const auto from = searchFrom > kBlankLine.size() - 1 ? searchFrom - (kBlankLine.size() - 1) : 0;

        if (from < received.size() && received.find (kBlankLine, from) != std::string_view::npos)
            return RequestProgress::complete;

        return received.size() > wire::kHandshakeSizeCap ? RequestProgress::tooLarge : RequestProgress::incomplete;
    }

    RequestVerdict readUpgradeRequest (std::string_view request)
    {
        const auto text = wellFormedText (request);
        RequestVerdict verdict;
        bool originAllowed = true;

        // Every line counts, in order: a later key line replaces an earlier one, even when empty.
        for (const auto line : splitLines (text))
        {
            // The key test comes first, so one line is never read as both headers.
            if (startsWithIgnoreCase (line, wire::kKeyHeader))
                verdict.key = std::string (trimmed (afterFirstColon (line)));
            else if (startsWithIgnoreCase (line, "Origin:"))
                originAllowed = originAllowed && isOriginAllowed (afterFirstColon (line));
        }

        // A disallowed Origin gives 403 even when a key is present; a missing or empty key gives
        // 400. Example: a good key followed by a bare key line gives 400.
        if (! originAllowed)
            verdict.answer = HandshakeAnswer::forbidden;
        else if (verdict.key.empty())
            verdict.answer = HandshakeAnswer::badRequest;
        else
            verdict.answer = HandshakeAnswer::switchingProtocols;

        return verdict;
    }

    bool isOriginAllowed (std::string_view origin)
    {
        // Lowered and trimmed first, so "NULL" and " Null " are refused like "null".
        const auto value = lowerAscii (trimmed (origin));

        if (value == "null")
            return false;

        const auto schemeEnd = value.find ("://");

        // A value with no scheme separator, or with a scheme other than the four web ones, is
        // allowed as it stands.
        if (schemeEnd == std::string::npos)
            return true;

        const auto scheme = std::string_view (value).substr (0, schemeEnd);

        if (scheme != "http" && scheme != "https" && scheme != "ws" && scheme != "wss")
            return true;

        auto authority = std::string_view (value).substr (schemeEnd + 3);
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

            host = authority.substr (0, close + 1);
            const auto rest = authority.substr (close + 1);

            if (! rest.empty() && rest.front() != ':')
                return false;
        }
        else
        {
            host = authority.substr (0, authority.find (':'));
        }

        return isLoopbackHost (host);
    }

    std::string handshakeAnswerBytes (HandshakeAnswer answer, std::string_view acceptValue)
    {
        switch (answer)
        {
            case HandshakeAnswer::switchingProtocols:
                // The fixed head, then the accept value, then CR LF CR LF to end the header block.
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
        const auto lines = splitLines (head);
        UpgradeReply reply;
        // splitLines always gives a first line, which is empty for an empty head, so there is
        // always a status line to test.
        reply.statusLine = std::string (lines.front());
        reply.switching = reply.statusLine.rfind ("HTTP/1.1 101", 0) == 0;

        std::string_view accept;
        bool seen = false;

        for (const auto line : lines)
        {
            if (startsWithIgnoreCase (line, "Sec-WebSocket-Accept:"))
            {
                accept = trimmed (afterFirstColon (line));
                seen = true;
            }
        }

        // The last accept line wins, and a reply with no accept line never matches, not even when
        // the expected value is empty.
        reply.acceptMatches = seen && accept == expectedAccept;
        return reply;
    }
}
