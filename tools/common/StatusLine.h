#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace velmorine
{
    // One field of a status line. rank 0 is the most important and always kept; when the line is
    // wider than the terminal, fields are shortened (to shortText, when they have one) from the
    // highest rank down, and then dropped in the same order, until it fits.
    struct StatusField
    {
        std::string text;
        int rank = 0;
        std::string shortText = {};
    };

    // A program's one live status line. On a terminal each new line is drawn over the last, in
    // place, fitted to the terminal's width as it is at that moment; elsewhere (a pipe, a file, a
    // test) each is a whole line of its own, so that a log keeps them all.
    class StatusLine
    {
    public:
        // separator: what stands between two fields.
        explicit StatusLine (std::FILE* out, std::string separator = "  ");

        bool isTerminal() const { return terminal; }
        bool isDrawnInPlace() const { return drawnInPlace; }

        void show (const std::vector<StatusField>& fields);

        // Keeps a line drawn in place and moves to the next one, so that what is printed next (a
        // message, a summary) starts a line of its own.
        void end();

        // Erases a line drawn in place, for a message to take its place; the next show draws it again.
        void clear();

        // The fields joined and fitted to width columns (0: no limit).
        static std::string fit (std::vector<StatusField> fields, const std::string& separator, int width);

    private:
        void backToStart();

        std::FILE* const out;
        const std::string separator;
        const bool terminal;
        bool drawnInPlace = false;
        int drawnColumns = 0;
    };
}
