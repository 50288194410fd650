#include "StatusLine.h"

#if defined(_WIN32)
 #include <io.h>
#else
 #include <unistd.h>
#endif

namespace velmorine
{
    StatusLine::StatusLine (std::FILE* stream, std::string between)
        : out (stream), separator (std::move (between)), terminal (isatty (fileno (stream)) != 0)
    {
    }

    void StatusLine::show (const std::vector<std::string>& fields)
    {
        std::string line;

        for (size_t i = 0; i < fields.size(); ++i)
            line += (i > 0 ? separator : std::string()) + fields[i];

        // On a terminal, the rest of a longer line before it is erased.
        if (terminal)
            std::fprintf (out, "\r%s\033[K", line.c_str());
        else
            std::fprintf (out, "%s\n", line.c_str());

        std::fflush (out);
        drawnInPlace = terminal;
    }

    void StatusLine::end()
    {
        if (! drawnInPlace)
            return;

        std::fputs ("\n", out);
        std::fflush (out);
        drawnInPlace = false;
    }

    void StatusLine::clear()
    {
        if (! drawnInPlace)
            return;

        std::fputs ("\r\033[K", out);
        std::fflush (out);
        drawnInPlace = false;
    }
}
