#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace velmorine
{
    // A program's one live status line. On a terminal each new line is drawn over the last, in
    // place; elsewhere (a pipe, a file, a test) each is a line of its own, so that a log keeps them
    // all. It is given fields rather than one text, so that fitting a line to the terminal's width
    // (dropping or shortening fields) can come here without a change to the programs.
    class StatusLine
    {
    public:
        // separator: what stands between two fields.
        explicit StatusLine (std::FILE* out, std::string separator = "  ");

        bool isTerminal() const { return terminal; }

        void show (const std::vector<std::string>& fields);

        // Keeps a line drawn in place and moves to the next one, so that what is printed next (a
        // message, a summary) starts a line of its own.
        void end();

        // Erases a line drawn in place, for a message to take its place; the next show draws it again.
        void clear();

    private:
        std::FILE* const out;
        const std::string separator;
        const bool terminal;
        bool drawnInPlace = false;
    };
}
