#include "editor/LinkEditor.h"
#include "support/DrawnWindow.h"
#include "support/QuietProcessor.h"

#include <gtest/gtest.h>

// JUCE's own step of its message loop (juce_events), which its run loops call; declared here as
// juce_MessageManager.cpp declares it.
namespace juce
{
    bool dispatchNextMessageOnSystemQueue (bool returnIfNoPendingMessages);
}

using velmorine::test::DrawnText;
using velmorine::test::DrawnWindow;
using velmorine::test::QuietProcessor;

namespace
{
    struct StateCase
    {
        const char* name;
        bool connected, listening;
        juce::uint32 dotArgb;
        const char* statusLine;
        const char* hint;
    };

    void PrintTo (const StateCase& c, std::ostream* os) { *os << c.name; }

    const StateCase kStates[] = {
        { "connected", true, true, 0xff22c55e, "Connected to Velmorine", "Pick \"From DAW\" as the microphone in the app." },
        { "waiting", false, true, 0xfffbbf24, "Waiting for Velmorine...", "In the app: Audio settings > Microphone > From DAW." },
        { "port_busy", false, false, 0xffef4444, "Port 47800 is busy", "Another Velmorine Link is already running." },
    };

    const juce::Colour kBackground (0xff111113), kWhite (0xffffffff), kGrey (0xff808080);

    // Where the fixed layout puts each piece at 340 by 130.
    const juce::Rectangle<float> kTitleRow (16, 16, 308, 24), kStatusLine (36, 52, 288, 22), kHintArea (16, 80, 308, 34);

    int pixelsOfColourIn (const juce::Image& image, juce::Rectangle<int> area, juce::Colour colour)
    {
        int count = 0;
        for (int y = area.getY(); y < area.getBottom(); ++y)
            for (int x = area.getX(); x < area.getRight(); ++x)
                count += image.getPixelAt (x, y) == colour ? 1 : 0;
        return count;
    }

    int pixelsDrawnOn (const juce::Image& image, juce::Rectangle<int> area)
    {
        return area.getWidth() * area.getHeight() - pixelsOfColourIn (image, area, kBackground);
    }

    void expectFont (const DrawnText& text, float height, bool bold)
    {
        EXPECT_EQ (text.font.getHeight(), height);
        EXPECT_EQ (text.font.isBold(), bold);
        EXPECT_FALSE (text.font.isItalic());
    }

    class Editor : public ::testing::TestWithParam<StateCase>
    {
    protected:
        QuietProcessor processor;
    };
}

TEST (EditorState, ChoosesTheFirstStateThatHolds)
{
    using velmorine::chooseDisplayState;
    using velmorine::DisplayState;
    EXPECT_EQ (chooseDisplayState (true, true), DisplayState::connected);
    EXPECT_EQ (chooseDisplayState (true, false), DisplayState::connected);
    EXPECT_EQ (chooseDisplayState (false, true), DisplayState::waiting);
    EXPECT_EQ (chooseDisplayState (false, false), DisplayState::portBusy);
}

TEST_P (Editor, DrawsTheStateColoursGeometryAndTexts)
{
    const auto& c = GetParam();
    processor.server.clientConnected = c.connected;
    processor.server.listening = c.listening;
    LinkEditor editor (processor);
    ASSERT_EQ (editor.getWidth(), 340);
    ASSERT_EQ (editor.getHeight(), 130);

    const DrawnWindow window (editor);
    const juce::Colour dot (c.dotArgb);

    // Background in every corner and in the gaps of the layout.
    for (const auto& p : { juce::Point<int> (0, 0), { 339, 0 }, { 0, 129 }, { 339, 129 }, { 8, 63 }, { 200, 46 }, { 200, 77 } })
        EXPECT_EQ (window.pixel (p.x, p.y), kBackground) << p.toString();

    // The dot: a circle of diameter 10 in the box (17, 58, 10, 10), and its colour nowhere else.
    EXPECT_EQ (window.pixel (22, 63), dot);
    EXPECT_EQ (window.pixel (19, 63), dot);
    EXPECT_EQ (window.pixel (22, 60), dot);
    EXPECT_EQ (window.pixel (17, 58), kBackground);   // corner of the box is outside the circle
    EXPECT_EQ (window.pixel (15, 63), kBackground);
    EXPECT_EQ (window.pixel (29, 63), kBackground);
    EXPECT_GE (pixelsOfColourIn (window.image, { 17, 58, 10, 10 }, dot), 56);
    EXPECT_EQ (pixelsOfColourIn (window.image, { 28, 0, 312, 130 }, dot), 0);

    // Three texts, in this order, each whole, in its font, colour and place.
    ASSERT_EQ (window.texts.size(), 3u);
    const auto& title = window.texts[0];
    const auto& status = window.texts[1];
    const auto& hint = window.texts[2];

    EXPECT_TRUE (title.shows ("VELMORINE LINK"));
    expectFont (title, 16.0f, true);
    EXPECT_EQ (title.colour, kWhite);
    EXPECT_TRUE (title.liesWithin (kTitleRow));

    EXPECT_TRUE (status.shows (c.statusLine));
    expectFont (status, 14.0f, false);
    EXPECT_EQ (status.colour, kWhite);
    EXPECT_TRUE (status.liesWithin (kStatusLine));
    EXPECT_EQ (status.lineCount(), 1);

    EXPECT_TRUE (hint.shows (juce::String (c.hint) + "  (ws://127.0.0.1:47800)"));
    expectFont (hint, 12.0f, false);
    EXPECT_EQ (hint.colour, kGrey);
    EXPECT_TRUE (hint.liesWithin (kHintArea));
    EXPECT_LE (hint.lineCount(), 2);

    // The glyphs really are on the image: white text in the title row and the status line, and
    // the hint in its area.
    EXPECT_GT (pixelsOfColourIn (window.image, { 16, 16, 308, 24 }, kWhite), 50);
    EXPECT_GT (pixelsOfColourIn (window.image, { 36, 52, 288, 22 }, kWhite), 30);
    EXPECT_GT (pixelsDrawnOn (window.image, { 16, 80, 308, 34 }), 200);

    const auto dir = juce::File (VELMORINE_IMAGE_DIR);
    dir.createDirectory();
    auto file = dir.getChildFile (juce::String ("window-") + c.name + ".png");
    file.deleteFile();
    juce::FileOutputStream out (file);
    ASSERT_TRUE (out.openedOk());
    EXPECT_TRUE (juce::PNGImageFormat().writeImageToStream (window.image, out));
}

INSTANTIATE_TEST_SUITE_P (States, Editor, ::testing::ValuesIn (kStates),
                          [] (const auto& testInfo) { return std::string (testInfo.param.name); });

TEST (EditorState, WrapsTheLongestHintToTwoLinesAtItsSize)
{
    // Of the three hints with the server's URL, the waiting one is the longest.
    QuietProcessor processor;
    processor.server.listening = true;
    LinkEditor editor (processor);
    const DrawnWindow window (editor);
    ASSERT_EQ (window.texts.size(), 3u);

    // Whole, on at most two lines, and squeezed no narrower than JUCE's readable minimum.
    const auto& hint = window.texts[2];
    const juce::String full = "In the app: Audio settings > Microphone > From DAW.  (ws://127.0.0.1:47800)";
    EXPECT_TRUE (hint.shows (full)) << "the hint is cut or changed";
    EXPECT_LE (hint.lineCount(), 2);
    EXPECT_GE (hint.narrowestScale(), juce::Font::getDefaultMinimumHorizontalScaleFactor());
    EXPECT_TRUE (hint.liesWithin (kHintArea));
    EXPECT_EQ (pixelsDrawnOn (window.image, { 324, 16, 16, 114 }), 0) << "something drawn right of the content area";
}

TEST (EditorState, ShowsThePortHeldAtPaintTime)
{
    QuietProcessor processor;
    LinkEditor editor (processor);

    for (const int port : { 5, 47800, 65535 })
    {
        SCOPED_TRACE (port);
        processor.server.port = port;
        const DrawnWindow window (editor);
        ASSERT_EQ (window.texts.size(), 3u);
        EXPECT_TRUE (window.texts[1].shows ("Port " + juce::String (port) + " is busy"));
        EXPECT_TRUE (window.texts[2].shows ("Another Velmorine Link is already running.  (ws://127.0.0.1:" + juce::String (port) + ")"));
    }
}

TEST (EditorState, FollowsTheFlagsAtEveryPaintWithoutBeingTold)
{
    QuietProcessor processor;
    LinkEditor editor (processor);

    struct Step
    {
        bool connected, listening;
        juce::uint32 dot;
        const char* status;
    };
    const Step steps[] = {
        { false, false, 0xffef4444, "Port 47800 is busy" },
        { false, true, 0xfffbbf24, "Waiting for Velmorine..." },
        { true, true, 0xff22c55e, "Connected to Velmorine" },
        { true, false, 0xff22c55e, "Connected to Velmorine" },   // connected wins whatever listening holds
        { false, false, 0xffef4444, "Port 47800 is busy" },
    };

    for (const auto& s : steps)
    {
        processor.server.clientConnected = s.connected;
        processor.server.listening = s.listening;
        const DrawnWindow window (editor);
        EXPECT_EQ (window.pixel (22, 63), juce::Colour (s.dot)) << s.status;
        ASSERT_EQ (window.texts.size(), 3u);
        EXPECT_TRUE (window.texts[1].shows (s.status)) << s.status;
    }
}

TEST (EditorState, RepaintsByItselfWhenAFlagChanges)
{
    // On the desktop, as a host shows it: the window's own timer brings the new state to the
    // screen, with nothing else asking it to repaint.
    struct CountingEditor : LinkEditor
    {
        explicit CountingEditor (LinkProcessor& p) : LinkEditor (p), shown (p) {}

        void paint (juce::Graphics& g) override
        {
            LinkEditor::paint (g);
            lastConnected = shown.server.clientConnected.load();
            ++paints;
        }

        LinkProcessor& shown;
        int paints = 0;
        bool lastConnected = false;
    };

    QuietProcessor processor;
    CountingEditor editor (processor);
    editor.addToDesktop (0);
    editor.setVisible (true);

    // The message loop of a host, turned by hand: this thread is JUCE's message thread.
    auto runUntil = [] (const std::function<bool()>& condition) {
        for (int i = 0; i < 1000 && ! condition(); ++i)
        {
            while (juce::dispatchNextMessageOnSystemQueue (true)) {}
            juce::Thread::sleep (10);
        }
        return condition();
    };

    // The timer keeps it painting four times a second, exposed or not: many paints, not only the
    // first few a new window gets from the display.
    ASSERT_TRUE (runUntil ([&] { return editor.paints >= 8; })) << "painted " << editor.paints << " times, then stopped";
    EXPECT_FALSE (editor.lastConnected);

    const auto paintsBefore = editor.paints;
    processor.server.clientConnected = true;
    EXPECT_TRUE (runUntil ([&] { return editor.paints > paintsBefore && editor.lastConnected; }));

    editor.removeFromDesktop();
}

TEST (EditorState, CutsLongTextsToTheirRowsAndKeepsTheHintToTwoLines)
{
    QuietProcessor processor;
    processor.server.listening = true;
    LinkEditor editor (processor);
    editor.setSize (120, 130);
    const DrawnWindow window (editor);
    ASSERT_EQ (window.texts.size(), 3u);

    // The title and the status line do not fit 88 pixels: each ends in an ellipsis, inside its row.
    const juce::Rectangle<float> content (16, 16, 88, 98);
    for (const auto* text : { &window.texts[0], &window.texts[1] })
    {
        EXPECT_TRUE (text->liesWithin (content));
        EXPECT_EQ (text->lineCount(), 1);
        const auto full = text == &window.texts[0] ? juce::String ("VELMORINE LINK") : juce::String ("Waiting for Velmorine...");
        EXPECT_FALSE (text->shows (full));
        EXPECT_LT (text->glyphs.size(), text->glyphsOf (full).size());
    }

    // The hint takes its second line when one is not enough, and no third.
    EXPECT_TRUE (window.texts[2].liesWithin (content));
    EXPECT_EQ (window.texts[2].lineCount(), 2);
    EXPECT_EQ (pixelsOfColourIn (window.image, { 104, 0, 16, 130 }, kWhite), 0);
    EXPECT_EQ (window.pixel (22, 63), juce::Colour (0xfffbbf24));
}
