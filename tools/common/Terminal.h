#pragma once

#include <cstdio>

namespace velmorine
{
    // What the tools ask of the terminal they print to. The one place where a platform's console
    // differs: a Windows console's width belongs here beside TIOCGWINSZ.
    namespace terminal
    {
        // True when stream is a terminal a person reads, rather than a pipe or a file.
        bool isTerminal (std::FILE* stream);

        // The terminal's width in columns, asked afresh each time so that a resize is followed;
        // 0 when it cannot be told.
        int columns (std::FILE* stream);
    }
}
