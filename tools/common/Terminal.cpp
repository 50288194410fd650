/*
 * Asks the system about a stream: isatty tells whether it is a terminal, the TIOCGWINSZ ioctl its
 * width; Windows builds report width 0.
 */
#include "Terminal.h"

#if defined(_WIN32)
 #include <io.h>
#else
 #include <sys/ioctl.h>
 #include <unistd.h>
#endif

namespace velmorine::terminal
{
    bool isTerminal (std::FILE* stream)
    {
        return isatty (fileno (stream)) != 0;
    }

    int columns (std::FILE* stream)
    {
#if defined(_WIN32)
        (void) stream;
        return 0;
#else
        struct winsize size
        {};

        if (::ioctl (fileno (stream), TIOCGWINSZ, &size) != 0)
            return 0;

        return (int) size.ws_col;
#endif
    }
}
