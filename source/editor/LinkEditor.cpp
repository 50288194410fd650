/*
 * Draws the plug-in's status window: a title, a coloured dot beside a status line, and a grey hint
 * ending in the app's address. A 250 ms timer repaints it, and each paint reads the server's
 * atomic flags afresh, so a change shows within a quarter second. The flags map to one of three
 * states through chooseDisplayState; the dot's colour comes from colourFor, and the status words
 * come from linkWords. The editor only reads the processor's server and writes nothing to it.
 */
#include "LinkEditor.h"

#include "LinkStateWords.h"
#include "processor/LinkProcessor.h"

namespace
{
    const juce::Colour kBackground { 0xff111113 };
    const juce::Colour kHintGrey { 0xff808080 };

    // Goes through FontOptions when JUCE 8 or later is in use, and through the older
    // height-and-style constructor otherwise, so the same call builds against either version.
    juce::Font makeFont (float height, int style)
    {
#if JUCE_MAJOR_VERSION >= 8
        return juce::Font (juce::FontOptions ({}, height, style));
#else
        return juce::Font (height, style);
#endif
    }
}

namespace velmorine
{
    // Connected wins whatever listening says: (true, false) gives connected, (false, true) gives
    // waiting, and (false, false) gives portBusy.
    DisplayState chooseDisplayState (bool clientConnected, bool listening)
    {
        if (clientConnected)
            return DisplayState::connected;

        return listening ? DisplayState::waiting : DisplayState::portBusy;
    }

    // portBusy leaves the switch and takes the colour at the end; so would any value outside the
    // three, so every path returns a colour.
    juce::Colour colourFor (DisplayState state)
    {
        switch (state)
        {
            case DisplayState::connected: return juce::Colour (0xff22c55e);
            case DisplayState::waiting: return juce::Colour (0xfffbbf24);
            case DisplayState::portBusy: break;
        }

        return juce::Colour (0xffef4444);
    }
}

// The size is fixed at 340 by 130, and a 250 ms period gives the four redraws a second.
LinkEditor::LinkEditor (LinkProcessor& processorToShow)
    : juce::AudioProcessorEditor (processorToShow),
      linkProcessor (processorToShow)
{
    setSize (kWidth, kHeight);
    startTimer (250);
}

// Stopping here means no callback can reach the editor's members once its own destructor has
// begun.
LinkEditor::~LinkEditor()
{
    stopTimer();
}

void LinkEditor::timerCallback()
{
    repaint();

    // On Windows, JUCE 7 holds repaints back until a display refresh (IDXGIOutput::WaitForVBlank)
    // lets them through; where that wait fails, as under Wine, the window would never change.
    // Asking the peer to draw what is pending now redraws the window wherever it runs.
    if (auto* peer = getPeer())
        peer->performAnyPendingRepaintsNow();
}

void LinkEditor::paint (juce::Graphics& g)
{
    // Only a reference: every flag below is loaded from the live server while painting.
    auto& server = linkProcessor.server;

    g.fillAll (kBackground);

    // A 16 px margin on each side leaves a 308 by 98 content area, which the steps below use up
    // from the top.
    auto content = getLocalBounds().reduced (16);

    g.setColour (juce::Colours::white);
    g.setFont (makeFont (16.0f, juce::Font::bold));
    g.drawText ("VELMORINE LINK", content.removeFromTop (24).toFloat(), juce::Justification::centredLeft, true);

    // Each flag is loaded where it is needed: listening only when no client is served.
    const bool connected = server.clientConnected.load();
    const auto state = velmorine::chooseDisplayState (connected, ! connected && server.listening.load());

    juce::String statusLine, hint;

    switch (state)
    {
        case velmorine::DisplayState::connected:
            statusLine = velmorine::linkWords::kConnected;
            hint = "Pick \"From DAW\" as the microphone in the app.";
            break;
        case velmorine::DisplayState::waiting:
            statusLine = velmorine::linkWords::kWaiting;
            hint = "In the app: Audio settings > Microphone > From DAW.";
            break;
        case velmorine::DisplayState::portBusy:
            statusLine = velmorine::linkWords::portBusy (server.port.load());
            hint = "Another Velmorine Link is already running.";
            break;
    }

    // 12 px gap, then a 22 px status row: a 12 px column holding a 10 by 10 dot centred in it, an
    // 8 px gap, then the text.
    content.removeFromTop (12);
    auto statusRow = content.removeFromTop (22);

    g.setColour (velmorine::colourFor (state));
    auto dotColumn = statusRow.removeFromLeft (12);
    g.fillEllipse (dotColumn.withSizeKeepingCentre (10, 10).toFloat());

    statusRow.removeFromLeft (8);

    g.setColour (juce::Colours::white);
    g.setFont (makeFont (14.0f, juce::Font::plain));
    g.drawText (statusLine, statusRow.toFloat(), juce::Justification::centredLeft, true);

    // After the title (24), gaps (12 + 6) and the status row (22), 34 px of the 98 remain, enough
    // for the two hint lines allowed below.
    content.removeFromTop (6);

    g.setColour (kHintGrey);
    g.setFont (makeFont (12.0f, juce::Font::plain));
    // The port is loaded again here, so the address in the hint always shows the current port.
    g.drawFittedText (hint + "  (" + velmorine::linkWords::address (server.port.load()) + ")",
                      content, juce::Justification::topLeft, 2);
}
