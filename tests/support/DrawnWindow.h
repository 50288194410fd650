#pragma once

#include "editor/LinkEditor.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <algorithm>
#include <vector>

namespace velmorine::test
{
    // One text as paint drew it: its glyphs in order (blanks are not drawn), their baseline
    // positions and horizontal scale, and the font (of its first glyph) and colour.
    struct DrawnText
    {
        juce::Font font;
        juce::Colour colour;
        juce::Array<int> glyphs;
        std::vector<juce::Point<float>> positions;
        std::vector<float> scales;

        float narrowestScale() const
        {
            return scales.empty() ? 1.0f : *std::min_element (scales.begin(), scales.end());
        }

        int lineCount() const
        {
            std::vector<float> baselines;
            for (const auto& p : positions)
                if (std::find (baselines.begin(), baselines.end(), p.y) == baselines.end())
                    baselines.push_back (p.y);
            return (int) baselines.size();
        }

        bool liesWithin (juce::Rectangle<float> area) const
        {
            for (const auto& p : positions)
                if (p.x < area.getX() || p.x >= area.getRight() || p.y <= area.getY() || p.y > area.getBottom())
                    return false;
            return true;
        }

        // The glyphs this text's font has for text, blanks left out as drawing leaves them out.
        juce::Array<int> glyphsOf (const juce::String& text) const
        {
            juce::Array<int> all, drawn;
            juce::Array<float> offsets;
            font.getTypefacePtr()->getGlyphPositions (text, all, offsets);

            auto t = text.getCharPointer();
            for (const auto glyph : all)
                if (! juce::CharacterFunctions::isWhitespace (t.getAndAdvance()))
                    drawn.add (glyph);

            return drawn;
        }

        bool shows (const juce::String& text) const { return glyphs == glyphsOf (text); }
    };

    // The editor painted into an image, as a host's window would show it, with every glyph that
    // paint drew recorded on the way: the pixels and the texts of the real paint, not of a copy.
    struct DrawnWindow
    {
        juce::Image image;
        std::vector<DrawnText> texts;   // in the order drawn; each colour set before glyphs starts a new text

        explicit DrawnWindow (juce::Component& editor)
            : image (juce::Image::ARGB, editor.getWidth(), editor.getHeight(), true)
        {
            Recorder recorder (image, texts);
            juce::Graphics g (recorder);
            editor.paintEntireComponent (g, false);
        }

        juce::Colour pixel (int x, int y) const { return image.getPixelAt (x, y); }

    private:
        struct Recorder : juce::LowLevelGraphicsSoftwareRenderer
        {
            Recorder (const juce::Image& target, std::vector<DrawnText>& into)
                : juce::LowLevelGraphicsSoftwareRenderer (target), texts (into) {}

            void setFill (const juce::FillType& fill) override
            {
                colour = fill.colour;
                startsNewText = true;
                juce::LowLevelGraphicsSoftwareRenderer::setFill (fill);
            }

            void drawGlyph (int glyphNumber, const juce::AffineTransform& transform) override
            {
                if (startsNewText || texts.empty())
                    texts.push_back ({ getFont(), colour, {}, {}, {} });

                startsNewText = false;
                texts.back().glyphs.add (glyphNumber);
                texts.back().positions.emplace_back (transform.getTranslationX(), transform.getTranslationY());
                texts.back().scales.push_back (transform.mat00);
                juce::LowLevelGraphicsSoftwareRenderer::drawGlyph (glyphNumber, transform);
            }

            std::vector<DrawnText>& texts;
            juce::Colour colour;
            bool startsNewText = true;
        };
    };
}
