#pragma once

#include <string>
#include <vector>

// The command line of the tools, read strictly: a number must be all number (no trailing
// characters), finite and in its range; an option never takes the next option as its value; and
// a refusal names the one option and value that is wrong.
namespace velmorine
{
    class CommandLine
    {
    public:
        CommandLine (std::string programName, int argc, const char* const* argv);

        bool atEnd() const { return next >= args.size(); }

        // The next argument, to be matched against the options.
        const std::string& take();

        // Whether the next argument is a value rather than an option (or the end).
        bool valueFollows() const;

        // The value of option, the argument just taken: the next argument, unless there is none or
        // it is an option. what says what the option wants, for the message ("a WAV file").
        bool value (const std::string& what, std::string& out);

        // A number in [min, max]; rangeText says it for the message ("a number of seconds above 0").
        bool number (double min, double max, const std::string& rangeText, double& out);
        bool wholeNumber (long long min, long long max, const std::string& rangeText, long long& out);

        // A list of numbers separated by commas, each in [min, max] and each above the one before.
        bool increasingNumbers (double min, double max, const std::string& rangeText, std::vector<double>& out);

        // Prints "program: message (see --help)" to stderr and returns false, for "return fail (...)".
        bool fail (const std::string& message) const;

        // fail for an argument no option took: an unknown option, or a word the program does not take.
        bool unknown (const std::string& arg) const;

        const std::string& option() const { return current; }
        const std::string& program() const { return name; }

    private:
        std::string name;
        std::vector<std::string> args;
        size_t next = 0;
        std::string current;
    };

    // The whole of text as a finite number, nothing before or after it.
    bool parseNumber (const std::string& text, double& out);

    // The whole of text as a whole number in decimal, nothing before or after it.
    bool parseWholeNumber (const std::string& text, long long& out);

    // An argument that is an option: "--name" or "-x", but not a negative number such as "-1".
    bool looksLikeOption (const std::string& argument);
}
