#pragma once

namespace velmorine
{
    // Steers the resampling ratio so that the jitter buffer stays at its target fill. It estimates
    // how much faster the stream's clock runs than the device's (the deviation, +300e-6 for a
    // stream 300 ppm fast) from the fill measured once per device block.
    //
    // A proportional-integral loop on the averaged fill, in two bandwidths: a narrow one that
    // holds the ratio almost still, so that it never modulates what is heard, and a wide one that
    // takes over while the fill is more than a few milliseconds off, to find a new deviation in
    // seconds. The fill is judged against the level it settled at in the first second after a
    // start, not against the nominal target: packets arrive in blocks, so where a start falls
    // among them shifts the measured fill by up to a block, and chasing that shift would bend the
    // ratio for nothing. The deviation found carries over between the bandwidths and over
    // re-centring: the clocks do not change when the buffer is emptied.
    class DriftLoop
    {
    public:
        // maxDeviation: the most the loop corrects, far beyond the clocks of real sound cards.
        explicit DriftLoop (double maxDeviation = 1000e-6);

        // A new stream (a new clock): forget the deviation too.
        void reset();

        // After re-centring: the fill starts again; the deviation found stays.
        void restart();

        // One device block of dt seconds; the error is the fill minus its target, in seconds.
        // Returns the deviation to apply.
        double update (double fillErrorSeconds, double dt);

        double deviation() const { return deviationNow; }

        // The fill error, averaged over about two seconds, against the nominal target.
        double averageError() const { return reference + slowError; }

        bool isTracking() const { return tracking && ! referencing; }

        // The deviation sits at its limit while the fill keeps running away: the clocks differ by
        // more than the loop may correct, and only re-centring keeps the buffer bounded.
        bool isOutOfRange() const { return outOfRange; }

        // Natural angular frequencies (rad/s) and averaging times of the two bandwidths, and when
        // the loop moves between them.
        static constexpr double narrowOmega = 0.07, wideOmega = 0.4;
        static constexpr double narrowFilterSeconds = 2.0, wideFilterSeconds = 0.4;
        static constexpr double widenAboveSeconds = 0.001, narrowBelowSeconds = 0.0003;
        static constexpr double narrowAfterSeconds = 5.0, referenceSeconds = 1.0;
        static constexpr double largestReferenceSeconds = 0.003;

        // The fill is taken as its highest value over this span of blocks: a packet that comes
        // a block late dips the fill for one block, and what the device will have is the level
        // after the packet, not the dip.
        static constexpr double envelopeSeconds = 0.025;

        // How fast the ratio may move, per second: in the narrow band slowly enough that a tone
        // stays clean within any 50 ms, in the wide band fast enough to follow a new clock.
        static constexpr double narrowSlewPerSecond = 20e-6, wideSlewPerSecond = 300e-6;

    private:
        void switchTo (bool narrow);
        double envelope (double error, double dt);

        double maxDeviation;
        double fastError = 0.0, slowError = 0.0, previousSlowError = 0.0, integral = 0.0, deviationNow = 0.0;
        double reference = 0.0, referenceSum = 0.0, referenceTime = 0.0;
        double quietSeconds = 0.0, quietDeviationSum = 0.0, quietStartError = 0.0, saturatedSeconds = 0.0;
        bool tracking = true, referencing = true, outOfRange = false;
        double envelopeMax = -1.0, envelopeAge = 0.0, envelopeLast = 0.0;
    };
}
