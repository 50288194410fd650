#pragma once

#include <array>

namespace velmorine
{
    // Steers the resampling ratio so that the jitter buffer stays at its target fill. It estimates
    // how much faster the stream's clock runs than the device's (the deviation, +300e-6 for a
    // stream 300 ppm fast) from the fill measured once per device block.
    //
    // The clock is measured, not chased: the fill changes at the deviation minus the deviation
    // applied, so the fill plus all the deviation applied so far rises at exactly the stream's
    // deviation, whatever the loop does meanwhile. A straight line fitted to that sum over the
    // seconds since the clocks last changed gives the deviation to apply; a small proportional
    // part on the averaged fill brings the fill back to its target. While the clocks are new
    // (when the fill runs off by more than the packets' ripple explains) the fit covers only the
    // seconds since and the pull on the fill is strong, so a new deviation is found in seconds;
    // once the fill has stayed near its target for a while the fit grows to fitSeconds and the
    // ratio is held almost still, so that it never modulates what is heard.
    //
    // The fill is read once per binSeconds of blocks, as the value two thirds of the way up the
    // blocks' fills: a packet that comes a cycle late lowers single blocks by a whole packet, and
    // on a busy machine a third of them may be; a device cycle that comes late raises one by a
    // whole cycle, which is rarer. Neither is the clocks, and an average would take in both.
    // The fill is judged against the level it settled at in the first second after a start, not
    // against the nominal target: where a start falls among the packets shifts the fill by up to
    // a packet, and chasing that shift would bend the ratio for nothing. The deviation found
    // carries over re-centring: the clocks do not change when the buffer is emptied.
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

        // The clock has been found and the ratio is held.
        bool isTracking() const { return tracking && ! referencing; }

        // The deviation sits at its limit while the fill keeps running away: the clocks differ by
        // more than the loop may correct, and only re-centring keeps the buffer bounded.
        bool isOutOfRange() const { return outOfRange; }

        // The fill is read once per bin; the fit takes at most fitSeconds of bins.
        static constexpr double binSeconds = 0.1, fitSeconds = 40.0;
        // A bin off the fitted line by more than this (and more than four times the bins' spread
        // about it) is not the clocks.
        static constexpr double jumpSeconds = 0.001;
        // The shortest fit trusted while finding a clock, and while holding one.
        static constexpr double shortestFindingFitSeconds = 3.0, shortestHoldFitSeconds = 5.0;
        // How far back a new fit starts when the fill runs off: about how long the fill takes to
        // run past widenAboveSeconds after a change of 300 ppm, so the fit sees only the new clock.
        static constexpr double refitBackSeconds = 2.0;
        // Proportional gains (per second) on the fill error while finding and while holding.
        static constexpr double findingGain = 0.4, holdingGain = 0.03;
        // Averaging times of the fill error while finding and while holding.
        static constexpr double fastFilterSeconds = 0.4, slowFilterSeconds = 2.0;
        // The fill runs off: find the clock again. Near the target for holdAfterSeconds: hold.
        static constexpr double widenAboveSeconds = 0.001, narrowBelowSeconds = 0.0003;
        static constexpr double holdAfterSeconds = 5.0, referenceSeconds = 1.0;
        static constexpr double largestReferenceSeconds = 0.003;

        // At the limit with the fill still running away for this long: out of range. Shorter spells
        // are the loop still catching up with a large change of the clocks.
        static constexpr double outOfRangeAfterSeconds = 3.0;
        // The warning goes once the clock is held again below this share of the limit, a margin so
        // that a clock near the limit does not make it come and go.
        static constexpr double backInRangeBelow = 0.9;

        // How fast the ratio may move, per second: while holding slowly enough that a tone stays
        // clean within any 50 ms, while finding fast enough to follow a new clock.
        static constexpr double holdingSlewPerSecond = 20e-6, findingSlewPerSecond = 300e-6;

    private:
        static constexpr int maxBins = (int) (fitSeconds / binSeconds);
        // Blocks a bin can take: binSeconds of the smallest device blocks.
        static constexpr int maxBinBlocks = 1024;

        void startFinding();
        void closeBin();
        void addToFit (double t, double sum);
        // Fits the bins from the fit's start, once per finished bin.
        void refit();
        // The fitted slope; false when the bins spread over less than the given seconds.
        bool fittedDeviation (double shortestSeconds, double& slope) const;

        double maxDeviation;
        // foundDeviation: the stream's deviation as the fit last found it; wanted: what the loop
        // steers the ratio towards (that plus the pull on the fill).
        double fastError = 0.0, slowError = 0.0, previousSlowError = 0.0, deviationNow = 0.0, foundDeviation = 0.0, wanted = 0.0;
        double reference = 0.0, referenceSum = 0.0, referenceTime = 0.0;
        double quietSeconds = 0.0, saturatedSeconds = 0.0;
        bool tracking = true, referencing = true, outOfRange = false;

        // The bin being filled: each block's error, and its error plus the deviation applied.
        std::array<double, maxBinBlocks> blockErrors {}, blockSums {};
        int binBlocks = 0;
        double binTime = 0.0, binSpan = 0.0;

        // The fit: time since the stream started, the deviation applied over it, and a ring of
        // finished bins (time, sum, stretch) of which the newest fitBins are fitted.
        double time = 0.0, applied = 0.0;
        std::array<double, maxBins> binTimes {}, binSums {};
        std::array<int, maxBins> binSegments {};
        int binNext = 0, binCount = 0, fitBins = 0, segment = 0;
        // The fit's slope, the spread of time it covers, the bins' spread about its line, and
        // where the line of the newest stretch passes (the stretch's mean time and sum).
        double fitSlope = 0.0, fitVariance = 0.0, fitSpread = 0.0, lastMeanTime = 0.0, lastMeanSum = 0.0;
    };
}
