/*
 * Reads a tool's arguments strictly, one at a time. take moves the cursor and remembers the option
 * just read. value, number, wholeNumber and increasingNumbers then consume the next argument as
 * that option's value. Every refusal goes through fail, which prints one line naming the program
 * and returns false so callers can return it directly. The free parsers accept only a whole string
 * of decimal number text.
 */
#include "CommandLine.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace velmorine
{
    bool parseNumber (const std::string& text, double& out)
    {
        // strtod also reads "inf", "nan", hex and leading spaces; none of them is a number a person
        // means here, so only decimal digits, a sign, a point and an exponent may appear.
        if (text.empty() || text.find_first_not_of ("0123456789+-.eE") != std::string::npos)
            return false;

        char* end = nullptr;
        errno = 0;
        const auto value = std::strtod (text.c_str(), &end);

        // Rejects text strtod stopped short of ("1.2.3"), values that overflow ("1e999" sets
        // ERANGE), and a lone sign, where nothing is read.
        if (end != text.c_str() + text.size() || errno == ERANGE || ! std::isfinite (value))
            return false;

        out = value;
        return true;
    }

    bool parseWholeNumber (const std::string& text, long long& out)
    {
        // A sign is stripped only when something follows it, so a lone "-" stays and then fails
        // the digit check.
        const auto digits = text.size() > 1 && (text[0] == '-' || text[0] == '+') ? text.substr (1) : text;

        // Up to 18 digits always fit in a long long, whose largest value has 19, so strtoll cannot
        // overflow.
        if (digits.empty() || digits.size() > 18)
            return false;

        for (const auto c : digits)
            if (! std::isdigit ((unsigned char) c))
                return false;

        out = std::strtoll (text.c_str(), nullptr, 10);
        return true;
    }

    bool looksLikeOption (const std::string& argument)
    {
        if (argument.size() < 2 || argument[0] != '-')
            return false;

        double ignored;
        // "-1" and "-0.5" parse as numbers and so count as values; "--5" and "-x" do not parse, so
        // they are options.
        return ! parseNumber (argument, ignored);
    }

    CommandLine::CommandLine (std::string programName, int argc, const char* const* argv)
        : name (std::move (programName))
    {
        // argv[0] is skipped; the program's name comes from programName instead.
        for (int i = 1; i < argc; ++i)
            args.emplace_back (argv[i]);
    }

    const std::string& CommandLine::take()
    {
        // Reads args[next] with no bound check, so callers test atEnd first.
        current = args[next++];
        return current;
    }

    bool CommandLine::valueFollows() const
    {
        return ! atEnd() && ! looksLikeOption (args[next]);
    }

    bool CommandLine::value (const std::string& what, std::string& out)
    {
        if (atEnd())
            return fail (current + " needs " + what);

        // Keeps an option such as "--out --force" from swallowing the next option as its value.
        if (looksLikeOption (args[next]))
            return fail (current + " needs " + what + ", not the option '" + args[next] + "'");

        out = args[next++];

        if (out.empty())
            return fail (current + " needs " + what + ", not an empty value");

        return true;
    }

    bool CommandLine::number (double min, double max, const std::string& rangeText, double& out)
    {
        std::string text;

        if (! value (rangeText, text))
            return false;

        double parsed = 0.0;

        if (! parseNumber (text, parsed) || parsed < min || parsed > max)
            return fail (current + " takes " + rangeText + ", not '" + text + "'");

        out = parsed;
        return true;
    }

    bool CommandLine::wholeNumber (long long min, long long max, const std::string& rangeText, long long& out)
    {
        std::string text;

        if (! value (rangeText, text))
            return false;

        long long parsed = 0;

        if (! parseWholeNumber (text, parsed) || parsed < min || parsed > max)
            return fail (current + " takes " + rangeText + ", not '" + text + "'");

        out = parsed;
        return true;
    }

    bool CommandLine::increasingNumbers (double min, double max, const std::string& rangeText, std::vector<double>& out)
    {
        std::string text;

        if (! value (rangeText, text))
            return false;

        std::vector<double> parsed;
        size_t start = 0;

        for (;;)
        {
            // Items are split on commas. An empty item, as in "1,,2" or a trailing comma, fails
            // parseNumber.
            const auto comma = text.find (',', start);
            const auto item = text.substr (start, comma == std::string::npos ? std::string::npos : comma - start);
            double number = 0.0;

            if (! parseNumber (item, number) || number < min || number > max)
                return fail (current + " takes " + rangeText + ", not '" + item + "'" + (item != text ? " (in '" + text + "')" : ""));

            // Strictly rising, so "1,1" is refused as well as "2,1".
            if (! parsed.empty() && number <= parsed.back())
                return fail (current + " takes numbers each above the one before, not '" + text + "'");

            parsed.push_back (number);

            if (comma == std::string::npos)
                break;

            start = comma + 1;
        }

        out = std::move (parsed);
        return true;
    }

    bool CommandLine::fail (const std::string& message) const
    {
        std::fprintf (stderr, "%s: %s (see --help)\n", name.c_str(), message.c_str());
        return false;
    }

    bool CommandLine::unknown (const std::string& arg) const
    {
        // A lone "-" is reported as a stray word rather than an unknown option.
        if (arg.size() > 1 && arg[0] == '-')
            return fail ("unknown option '" + arg + "'");

        return fail (name + " takes no argument such as '" + arg + "', only the options listed");
    }
}
