/*
 * Tests the text side of the WebSocket opening handshake on the server and on the listener. On the
 * server side it covers when a received request is complete, reading the key and Origin lines into
 * a 101, 400 or 403 answer, and the exact answer bytes. On the listener side it covers the request
 * it sends and how it judges the server's reply head. The request helper supplies a fixed request
 * line and headers, so each case gives only the lines under test. The upgrade-request table runs
 * once under the "C" locale and once under "C.UTF-8".
 */
#include "server/bytes/HandshakeBytes.h"

#include <gtest/gtest.h>

#include <clocale>

using velmorine::HandshakeAnswer;
using velmorine::RequestProgress;

namespace
{
    // A fixed key that must come back unchanged as verdict.key.
    const std::string kSampleKey = "dGhlIHNhbXBsZSBub25jZQ==";
    // A string holding one NUL. It is built with the count constructor because appending a "\0"
    // literal would stop at the NUL and add nothing.
    const std::string kNul (1, '\0');

    // Each header line passed in must end with CRLF; the helper adds the blank line's CRLF, so
    // request("") ends in "Connection: Upgrade\r\n\r\n".
    std::string request (const std::string& headers)
    {
        return "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" + headers + "\r\n";
    }

    // Status code text for each answer, so a mismatch prints "101", "400" or "403".
    const char* nameOf (HandshakeAnswer answer)
    {
        switch (answer)
        {
            case HandshakeAnswer::switchingProtocols: return "101";
            case HandshakeAnswer::badRequest: return "400";
            case HandshakeAnswer::forbidden: return "403";
        }
        return "?";
    }
}

TEST (HandshakeBytes, ARequestIsCompleteAtItsBlankLineAndTooLargePastTheCap)
{
    struct Case
    {
        const char* name;
        std::string received;
        RequestProgress progress;
    };
    // Only CRLF CRLF completes a request. The cap is 16384 bytes: at 16384 the request may still
    // grow, at 16385 without a blank line it is tooLarge, and a blank line completes it whatever
    // the length.
    const Case cases[] = {
        { "nothing yet", "", RequestProgress::incomplete },
        { "a request line", "GET / HTTP/1.1\r\n", RequestProgress::incomplete },
        { "a blank line", request ("Sec-WebSocket-Key: abc\r\n"), RequestProgress::complete },
        { "only a blank line", "\r\n\r\n", RequestProgress::complete },
        { "bytes behind the blank line", "GET / HTTP/1.1\r\n\r\nmore", RequestProgress::complete },
        { "bare line feeds never end it", "GET / HTTP/1.1\nSec-WebSocket-Key: abc\n\n", RequestProgress::incomplete },
        { "bare carriage returns never end it", "GET / HTTP/1.1\r\r\r\r", RequestProgress::incomplete },
        { "16384 bytes may still grow", std::string (16384, 'x'), RequestProgress::incomplete },
        { "16385 bytes without a blank line", std::string (16385, 'x'), RequestProgress::tooLarge },
        { "a blank line past the cap still completes", std::string (17000, 'x') + "\r\n\r\n", RequestProgress::complete },
    };

    for (const auto& c : cases)
        EXPECT_EQ (velmorine::requestProgress (c.received), c.progress) << c.name;
}

TEST (HandshakeBytes, FindsABlankLineSplitAcrossReads)
{
    // The socket step searches only what is new (and the three bytes before it) after each read.
    const std::string whole = "GET / HTTP/1.1\r\nSec-WebSocket-Key: abc\r\n\r\n";

    // Tries every split, including ones that fall inside the closing CRLF CRLF.
    for (std::size_t split = 1; split < whole.size(); ++split)
    {
        SCOPED_TRACE (split);
        const auto first = whole.substr (0, split);
        // The second argument is how much was already searched; a prefix cannot hold the blank
        // line, and ASSERT ends this split's checks if one does.
        ASSERT_EQ (velmorine::requestProgress (first, 0), RequestProgress::incomplete);
        // Passing the old length must still find a terminator that starts up to three bytes
        // earlier.
        EXPECT_EQ (velmorine::requestProgress (whole, first.size()), RequestProgress::complete);
    }
}

TEST (HandshakeBytes, AnswersEachRequestByItsKeyAndOriginLines)
{
    struct Case
    {
        const char* name;
        std::string request;
        HandshakeAnswer answer;
        std::string key;
    };
    // Rules these cases pin down. A header name matches in any ASCII case, with no blank before
    // the colon and no longer name. The value is trimmed of ASCII blanks. The last key line
    // counts, even when empty. Lines may end in CR, LF or CRLF. The request line and the blank
    // line are not treated specially. A NUL ends the text. Each byte of an ill-formed UTF-8
    // sequence becomes '?'. Any origin that isn't allowed gives 403, with or without a key.
    const Case cases[] = {
        { "the sample request of RFC 6455", request ("Sec-WebSocket-Key: " + kSampleKey + "\r\nSec-WebSocket-Version: 13\r\n"),
          HandshakeAnswer::switchingProtocols, kSampleKey },
        { "no key", request (""), HandshakeAnswer::badRequest, "" },
        { "any letter case", request ("sEC-wEBsOCKET-kEY: abc\r\n"), HandshakeAnswer::switchingProtocols, "abc" },
        { "later key wins", request ("Sec-WebSocket-Key: first\r\nSec-WebSocket-Key: second\r\n"), HandshakeAnswer::switchingProtocols, "second" },
        { "later empty key wins", request ("Sec-WebSocket-Key: first\r\nSec-WebSocket-Key:   \r\n"), HandshakeAnswer::badRequest, "" },
        { "blanks and tabs trimmed", request ("Sec-WebSocket-Key: \t abc \t\r\n"), HandshakeAnswer::switchingProtocols, "abc" },
        { "form feed and vertical tab trimmed", request ("Sec-WebSocket-Key:\x0b abc\x0c\r\n"), HandshakeAnswer::switchingProtocols, "abc" },
        { "colons stay in the value", request ("Sec-WebSocket-Key: a:b:c\r\n"), HandshakeAnswer::switchingProtocols, "a:b:c" },
        { "no blank after the colon", request ("Sec-WebSocket-Key:abc\r\n"), HandshakeAnswer::switchingProtocols, "abc" },
        { "blank before the colon", request ("Sec-WebSocket-Key : abc\r\n"), HandshakeAnswer::badRequest, "" },
        { "blank at line start", request (" Sec-WebSocket-Key: abc\r\n"), HandshakeAnswer::badRequest, "" },
        { "a longer header name", request ("Sec-WebSocket-Keys: abc\r\n"), HandshakeAnswer::badRequest, "" },
        { "any text is a key", request ("Sec-WebSocket-Key: not base64 at all!\r\n"), HandshakeAnswer::switchingProtocols, "not base64 at all!" },
        { "the request line is not looked at", "PATCH /anything HTTP/0.9\r\nSec-WebSocket-Key: abc\r\n\r\n",
          HandshakeAnswer::switchingProtocols, "abc" },
        { "a key on the first line", "Sec-WebSocket-Key: abc\r\n\r\n", HandshakeAnswer::switchingProtocols, "abc" },
        { "a key behind the blank line", "GET / HTTP/1.1\r\n\r\nSec-WebSocket-Key: late\r\n", HandshakeAnswer::switchingProtocols, "late" },
        { "a key in the last, unended line", "GET / HTTP/1.1\r\n\r\nSec-WebSocket-Key: tail", HandshakeAnswer::switchingProtocols, "tail" },
        { "lines ended by bare line feeds", "GET / HTTP/1.1\nSec-WebSocket-Key: lf\n\n", HandshakeAnswer::switchingProtocols, "lf" },
        { "lines ended by bare carriage returns", "GET / HTTP/1.1\rSec-WebSocket-Key: cr\r\r", HandshakeAnswer::switchingProtocols, "cr" },
        { "a text that ends in a carriage return", "GET / HTTP/1.1\r\nSec-WebSocket-Key: last\r", HandshakeAnswer::switchingProtocols, "last" },
        { "a text that ends in a line feed", "GET / HTTP/1.1\r\nSec-WebSocket-Key: last\n", HandshakeAnswer::switchingProtocols, "last" },
        { "a carriage return before the NUL", "Sec-WebSocket-Key: nul\r" + kNul + "\n\r\n", HandshakeAnswer::switchingProtocols, "nul" },
        { "a NUL ends the text", "GET / HTTP/1.1\r\nX: a" + kNul + "\r\nSec-WebSocket-Key: abc\r\n\r\n", HandshakeAnswer::badRequest, "" },
        { "a NUL inside the key cuts it", "Sec-WebSocket-Key: ab" + kNul + "cd\r\n\r\n", HandshakeAnswer::switchingProtocols, "ab" },
        { "well-formed UTF-8 kept", request ("Sec-WebSocket-Key: caf\xc3\xa9\r\n"), HandshakeAnswer::switchingProtocols, "caf\xc3\xa9" },
        { "a stray byte becomes ?", request ("Sec-WebSocket-Key: a\xff"
                                             "b\r\n"),
          HandshakeAnswer::switchingProtocols, "a?b" },
        { "an overlong sequence becomes ??", request ("Sec-WebSocket-Key: \xc0\xaf\r\n"), HandshakeAnswer::switchingProtocols, "??" },
        { "a surrogate becomes ???", request ("Sec-WebSocket-Key: x\xed\xa0\x80\r\n"), HandshakeAnswer::switchingProtocols, "x???" },
        { "a sequence cut by the line end", request ("Sec-WebSocket-Key: x\xe2\x82\r\n"), HandshakeAnswer::switchingProtocols, "x??" },
        { "past U+10FFFF", request ("Sec-WebSocket-Key: \xf4\x90\x80\x80y\r\n"), HandshakeAnswer::switchingProtocols, "????y" },
        // Whatever the host's locale: only ASCII blanks are trimmed and only ASCII letters fold.
        { "an ideographic space is not trimmed", request ("Sec-WebSocket-Key: abc\xe3\x80\x80\r\n"),
          HandshakeAnswer::switchingProtocols, "abc\xe3\x80\x80" },
        { "a long s is not an S", request ("\xc5\xbf"
                                           "ec-WebSocket-Key: abc\r\n"),
          HandshakeAnswer::badRequest, "" },
        { "a foreign origin", request ("Sec-WebSocket-Key: abc\r\nOrigin: http://evil.example\r\n"), HandshakeAnswer::forbidden, "abc" },
        { "origin null", request ("Sec-WebSocket-Key: abc\r\norigin: null\r\n"), HandshakeAnswer::forbidden, "abc" },
        { "origin with blanks", request ("Sec-WebSocket-Key: abc\r\nORIGIN:   https://evil.example   \r\n"), HandshakeAnswer::forbidden, "abc" },
        { "a local origin", request ("Sec-WebSocket-Key: abc\r\nOrigin: http://localhost:8000\r\n"), HandshakeAnswer::switchingProtocols, "abc" },
        { "one foreign origin among local ones", request ("Origin: http://localhost\r\nSec-WebSocket-Key: abc\r\nOrigin: http://evil.example\r\nOrigin: http://127.0.0.1\r\n"),
          HandshakeAnswer::forbidden, "abc" },
        { "a foreign origin without a key", request ("Origin: http://evil.example\r\n"), HandshakeAnswer::forbidden, "" },
        { "an origin name with a blank is no origin line", request ("Sec-WebSocket-Key: abc\r\nOrigin : http://evil.example\r\n"),
          HandshakeAnswer::switchingProtocols, "abc" },
    };

    // A DAW may set the user's locale for the whole process; the answers stay the same in it.
    for (const char* locale : { "C", "C.UTF-8" })
    {
        SCOPED_TRACE (locale);
        // Copied into a std::string because the pointer setlocale returns may be overwritten by
        // the next call.
        const std::string previous = std::setlocale (LC_ALL, nullptr);

        // A missing locale fails the test and skips to the next one; the locale was not changed,
        // so nothing needs restoring.
        if (std::setlocale (LC_ALL, locale) == nullptr)
        {
            ADD_FAILURE() << "no locale " << locale << " on this machine";
            continue;
        }

        for (const auto& c : cases)
        {
            SCOPED_TRACE (c.name);
            const auto verdict = velmorine::readUpgradeRequest (c.request);
            EXPECT_STREQ (nameOf (verdict.answer), nameOf (c.answer));

            // The key is only checked when the answer is 101.
            if (c.answer == HandshakeAnswer::switchingProtocols)
            {
                EXPECT_EQ (verdict.key, c.key);
            }
        }

        // Puts the process locale back so later tests run as before.
        std::setlocale (LC_ALL, previous.c_str());
    }
}

TEST (HandshakeBytes, KeepsWellFormedUtf8AndMarksEveryByteOfAnIllFormedSequenceAtItsBoundaries)
{
    // The key's text as the request carries it, after an ASCII letter, and what is hashed: the
    // code points on either side of every limit of the UTF-8 rule. A slip that moves a limit by one
    // keeps a sequence it must refuse, or refuses one it must keep. Most cases stand between two
    // letters on a line of their own; the last ones are cut off by the end of the text (a key in
    // the last line, with no line end after it).
    struct Case
    {
        const char* name;
        std::string bytes, expected;
        bool atTheEnd = false;
    };
    const Case cases[] = {
        { "U+007F, the last one-byte", "\x7f", "\x7f" },
        { "U+0080, the first two-byte", "\xc2\x80", "\xc2\x80" },
        { "U+007F as two bytes (overlong)", "\xc1\xbf", "??" },
        { "U+0000 as two bytes (overlong)", "\xc0\x80", "??" },
        { "U+07FF, the last two-byte", "\xdf\xbf", "\xdf\xbf" },
        { "U+0800, the first three-byte", "\xe0\xa0\x80", "\xe0\xa0\x80" },
        { "U+07FF as three bytes (overlong)", "\xe0\x9f\xbf", "???" },
        { "U+D7FF, just below the surrogates", "\xed\x9f\xbf", "\xed\x9f\xbf" },
        { "U+D800, the first surrogate", "\xed\xa0\x80", "???" },
        { "U+DFFF, the last surrogate", "\xed\xbf\xbf", "???" },
        { "U+E000, just above the surrogates", "\xee\x80\x80", "\xee\x80\x80" },
        { "U+FFFF, the last three-byte", "\xef\xbf\xbf", "\xef\xbf\xbf" },
        { "U+10000, the first four-byte", "\xf0\x90\x80\x80", "\xf0\x90\x80\x80" },
        { "U+FFFF as four bytes (overlong)", "\xf0\x8f\xbf\xbf", "????" },
        { "U+10FFFF, the largest code point", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf" },
        { "U+110000, one past it", "\xf4\x90\x80\x80", "????" },
        { "a lead byte past any code point", "\xf5\x80\x80\x80", "????" },
        { "a continuation byte alone", "\x80", "?" },
        { "one byte of two, at the end", "\xc3", "?", true },
        { "two bytes of three, at the end", "\xe2\x82", "??", true },
        { "three bytes of four, at the end", "\xf0\x9f\x98", "???", true },
        { "a whole four-byte sequence, at the end", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80", true },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // atTheEnd puts the key line after the blank line with no line end, so a partial sequence
        // is cut by the end of the text; otherwise a 'z' follows the bytes on their own line.
        const auto text = c.atTheEnd ? "GET / HTTP/1.1\r\n\r\nSec-WebSocket-Key: a" + c.bytes
                                     : request ("Sec-WebSocket-Key: a" + c.bytes + "z\r\n");
        const auto verdict = velmorine::readUpgradeRequest (text);
        EXPECT_STREQ (nameOf (verdict.answer), "101");
        // The 'a' before, and the 'z' after when present, must survive, so the '?' count shows
        // exactly which bytes were refused.
        EXPECT_EQ (verdict.key, "a" + c.expected + (c.atTheEnd ? "" : "z"));
    }
}

namespace
{
    struct OriginCase
    {
        const char* origin;
        bool allowed;
    };

    // Lets googletest print a parameter as its origin text in failure messages.
    void PrintTo (const OriginCase& c, std::ostream* os) { *os << c.origin; }

    class HandshakeOrigin : public ::testing::TestWithParam<OriginCase>
    {};

    const OriginCase kOrigins[] = {
        { "http://localhost", true },
        { "http://localhost:8080", true },
        { "HTTPS://LOCALHOST:443", true },
        { "  http://localhost  ", true },
        { "http://localhost/path?q#f", true },
        { "http://localhost?x", true },
        { "http://localhost#x", true },
        { "http://localhost:", true },
        { "http://app.localhost:3000", true },
        { "ws://127.0.0.1:47800", true },
        { "wss://127.255.0.7", true },
        { "http://127.0.0.01", true },
        { "http://[::1]:5173", true },
        { "http://[::1]", true },
        { "http://[::1]/page", true },
        { "file://", true },
        { "file:///home/user/page.html", true },
        { "chrome-extension://abcdefghijklmnop", true },
        { "app://velmorine", true },
        { "", true },
        { "not a url", true },
        { "null", false },
        { "NULL", false },
        { " null ", false },
        { "http://evil.example", false },
        { "https://velmorine.example:443", false },
        { "http://localhost.evil.example", false },
        { "http://evillocalhost", false },
        { "http://.localhost", false },
        { "http://x.localhost.", false },
        { "http://", false },
        { "http://128.0.0.1", false },
        { "http://127.0.0.1.evil.example", false },
        { "http://127.0.0.1.", false },
        { "http://127..0.1", false },
        { "http://127.0.0.256", false },
        { "http://127.0.0.0001", false },
        { "http://127.1", false },
        { "http://127.0.0.+1", false },
        { "http://192.168.1.10", false },
        { "http://[::2]", false },
        { "http://[::1", false },
        { "http://[::1]x", false },
        { "http://[::1].evil.example", false },
        { "http://localhost@evil.example", false },
        { "http://evil.example@localhost", false },
        { "http://localhost\\@evil.example", false },
        { "ws://0.0.0.0", false },
    };
}

TEST_P (HandshakeOrigin, LetsOnlyThisComputersPagesIn)
{
    // Each table row runs as its own test instance.
    EXPECT_EQ (velmorine::isOriginAllowed (GetParam().origin), GetParam().allowed);
}

// Instances are named under the prefix "Table" with the row index.
INSTANTIATE_TEST_SUITE_P (Table, HandshakeOrigin, ::testing::ValuesIn (kOrigins));

TEST (HandshakeBytes, AnswersWithTheExactBytes)
{
    const auto ok = velmorine::handshakeAnswerBytes (HandshakeAnswer::switchingProtocols, "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    EXPECT_EQ (ok, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                   "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
    // The sizes pin the exact byte count, so any extra or missing byte fails even when the text
    // looks the same.
    EXPECT_EQ (ok.size(), 129u);

    // For 400 and 403 the key argument does not appear in the output.
    const auto bad = velmorine::handshakeAnswerBytes (HandshakeAnswer::badRequest, "ignored");
    EXPECT_EQ (bad, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ (bad.size(), 47u);

    EXPECT_EQ (velmorine::handshakeAnswerBytes (HandshakeAnswer::forbidden, "ignored"),
               "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
}

TEST (HandshakeBytes, TheListenersRequestIsOneTheServerAccepts)
{
    // The port goes into the Host line, and the request must pass the server's own completeness
    // check and key reading.
    const auto sent = velmorine::upgradeRequestBytes (kSampleKey, 47800);
    EXPECT_EQ (sent, "GET / HTTP/1.1\r\nHost: 127.0.0.1:47800\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    EXPECT_EQ (velmorine::requestProgress (sent), RequestProgress::complete);

    const auto verdict = velmorine::readUpgradeRequest (sent);
    EXPECT_EQ (verdict.answer, HandshakeAnswer::switchingProtocols);
    EXPECT_EQ (verdict.key, kSampleKey);
}

TEST (HandshakeBytes, TheListenerJudgesTheAnswersHead)
{
    const std::string accept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";
    struct Case
    {
        const char* name;
        std::string head;
        std::string statusLine;
        bool switching, matches;
    };
    // The status line is the first line without its line end. Switching needs "HTTP/1.1 101", so
    // the HTTP/1.0 reply is not switching while its accept value still matches. The accept name
    // matches in any case, its value is trimmed, and the last accept line decides.
    const Case cases[] = {
        { "the server's own 101", velmorine::handshakeAnswerBytes (HandshakeAnswer::switchingProtocols, accept),
          "HTTP/1.1 101 Switching Protocols", true, true },
        { "a wrong accept value", "HTTP/1.1 101 Switching Protocols\r\nSec-WebSocket-Accept: AAAA\r\n\r\n",
          "HTTP/1.1 101 Switching Protocols", true, false },
        { "no accept line", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n", "HTTP/1.1 101 Switching Protocols", true, false },
        { "the header name in any case, the value trimmed", "HTTP/1.1 101 OK\r\nsec-websocket-accept: \t" + accept + " \r\n\r\n",
          "HTTP/1.1 101 OK", true, true },
        { "the last accept line counts", "HTTP/1.1 101 OK\r\nSec-WebSocket-Accept: " + accept + "\r\nSec-WebSocket-Accept: x\r\n\r\n",
          "HTTP/1.1 101 OK", true, false },
        { "a 400", velmorine::handshakeAnswerBytes (HandshakeAnswer::badRequest, {}), "HTTP/1.1 400 Bad Request", false, false },
        { "a 403", velmorine::handshakeAnswerBytes (HandshakeAnswer::forbidden, {}), "HTTP/1.1 403 Forbidden", false, false },
        { "HTTP/1.0", "HTTP/1.0 101 Switching Protocols\r\nSec-WebSocket-Accept: " + accept + "\r\n\r\n",
          "HTTP/1.0 101 Switching Protocols", false, true },
        { "lines ended by line feeds", "HTTP/1.1 101 Switching Protocols\nSec-WebSocket-Accept: " + accept + "\n\n",
          "HTTP/1.1 101 Switching Protocols", true, true },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto reply = velmorine::readUpgradeReply (c.head, accept);
        EXPECT_EQ (reply.statusLine, c.statusLine);
        EXPECT_EQ (reply.switching, c.switching);
        EXPECT_EQ (reply.acceptMatches, c.matches);
    }
}
