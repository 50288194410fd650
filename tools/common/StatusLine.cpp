#include "StatusLine.h"

#include "Terminal.h"

#include <algorithm>
#include <numeric>

namespace velmorine
{
    namespace
    {
        constexpr int kSpareColumns = 3;

        // Columns a UTF-8 text takes: one per character (the tools print no wide characters).
        int columnsOf (const std::string& text)
        {
            return (int) std::count_if (text.begin(), text.end(), [] (char c) { return ((unsigned char) c & 0xc0) != 0x80; });
        }

        std::string firstColumns (const std::string& text, int count)
        {
            size_t end = 0;

            for (int taken = 0; end < text.size(); ++end)
                if (((unsigned char) text[end] & 0xc0) != 0x80 && taken++ == count)
                    break;

            return text.substr (0, end);
        }

        std::string join (const std::vector<StatusField>& fields, const std::string& separator)
        {
            std::string line;

            for (const auto& field : fields)
                if (! field.text.empty())
                    line += (line.empty() ? std::string() : separator) + field.text;

            return line;
        }
    }

    StatusLine::StatusLine (std::FILE* stream, std::string between)
        : out (stream), separator (std::move (between)), terminal (terminal::isTerminal (stream))
    {
    }

    std::string StatusLine::fit (std::vector<StatusField> fields, const std::string& separator, int width)
    {
        auto line = join (fields, separator);

        if (width <= 0 || columnsOf (line) <= width)
            return line;

        // The least important first; of two alike, the one further right.
        std::vector<size_t> order (fields.size());
        std::iota (order.begin(), order.end(), size_t { 0 });
        std::stable_sort (order.begin(), order.end(), [&] (size_t a, size_t b) { return fields[a].rank != fields[b].rank ? fields[a].rank > fields[b].rank : a > b; });

        for (const auto i : order)
        {
            if (! fields[i].shortText.empty())
                fields[i].text = fields[i].shortText;

            if (columnsOf (line = join (fields, separator)) <= width)
                return line;
        }

        std::vector<std::pair<size_t, std::string>> dropped;

        for (const auto i : order)
        {
            if (fields[i].rank == 0 || columnsOf (join (fields, separator)) <= width)
                break;

            dropped.emplace_back (i, std::move (fields[i].text));
            fields[i].text.clear();
        }

        // A field dropped on the way may fit again in the room a larger one left; the most
        // important are given the room first.
        for (auto it = dropped.rbegin(); it != dropped.rend(); ++it)
        {
            fields[it->first].text = it->second;

            if (columnsOf (join (fields, separator)) > width)
                fields[it->first].text.clear();
        }

        return firstColumns (join (fields, separator), width);
    }

    // Back to where the line drawn in place began. A terminal that was made narrower since then
    // has wrapped that line onto several rows (most terminals reflow, tmux and VTE among them);
    // the cursor is on the last of them.
    void StatusLine::backToStart()
    {
        const auto width = terminal::columns (out);
        const auto rowsAbove = width > 0 && drawnColumns > width ? (drawnColumns - 1) / width : 0;

        // Row by row: erasing to the end of the screen from its top would make some terminals
        // (tmux) keep the old rows in their scrollback.
        std::fputs ("\r\033[K", out);

        for (int row = 0; row < rowsAbove; ++row)
            std::fputs ("\033[A\033[K", out);
    }

    void StatusLine::show (const std::vector<StatusField>& fields)
    {
        if (! terminal)
        {
            std::fprintf (out, "%s\n", join (fields, separator).c_str());
            std::fflush (out);
            return;
        }

        // The last columns are left alone: a character in the very last one makes some terminals
        // wrap at once, and the terminal's echo of Ctrl-C (^C) lands after the line.
        const auto width = terminal::columns (out);
        const auto line = fit (fields, separator, width > kSpareColumns ? width - kSpareColumns : 0);

        if (drawnInPlace)
            backToStart();
        else
            std::fputs ("\r", out);

        std::fprintf (out, "%s\033[K", line.c_str());
        std::fflush (out);
        drawnInPlace = true;
        drawnColumns = columnsOf (line);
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

        backToStart();
        std::fflush (out);
        drawnInPlace = false;
    }
}
