/*
 * Builds once the shared tables of Kaiser-windowed sinc weights. For each of kLevels stretches
 * there are kPhases+1 rows of weights, each normalised to sum to 1, followed by the row-to-row
 * deltas, all packed into one aligned buffer. A separate unnormalised curve holds the level-0
 * kernel. levelFor maps a voice's 32.32 step to the narrowest level wide enough for it.
 */
#include "mixer/sinc_table.h"

#include <cmath>
#include <cstddef>

namespace bankplay::mixer {
namespace {

// Where the pass band ends, as a fraction of the Nyquist frequency, and the
// window's shape: together they put the stop band far enough down that
// images and aliases vanish under 16-bit noise.
constexpr double kCutoff = 0.90;
constexpr double kBeta = 9.5;

// Modified Bessel function of order 0 by its power series: each term is the previous one times
// (x/2k)², summed until a term falls below 1e-17 of the sum.
double besselI0(double x) {
    double sum = 1.0;
    double term = 1.0;
    for (int k = 1; k < 64; ++k) {
        term *= (x / (2.0 * k)) * (x / (2.0 * k));
        sum += term;
        if (term < 1e-17 * sum) break;
    }
    return sum;
}

double kernel(double x) {
    const double half = SincTable::kHalf;
    if (std::fabs(x) >= half) return 0.0;
    const double r = x / half;
    const double window = besselI0(kBeta * std::sqrt(1.0 - r * r)) / besselI0(kBeta);
    const double t = M_PI * kCutoff * x;
    const double sinc = std::fabs(t) < 1e-12 ? 1.0 : std::sin(t) / t;
    return kCutoff * sinc * window;
}

double stretchOf(int level) { return std::pow(2.0, level / 4.0); }

int tapsOf(int level) {
    // Level 1: 16 × 2^0.25 ≈ 19.03 gives 20 taps, rounded up to 24. The small subtraction keeps an
    // exact product such as 32 at level 4 from becoming 33.
    const int taps = static_cast<int>(std::ceil(SincTable::kTaps * stretchOf(level) - 1e-9));
    return (taps + 7) / 8 * 8;
}

}  // namespace

const SincTable& SincTable::get() {
    static const SincTable* const table = new SincTable;
    return *table;
}

int SincTable::levelFor(std::uint64_t step) noexcept {
    if (step <= (1ull << 32)) return 0;
    const double s = static_cast<double>(step) / 4294967296.0;
    // Step 1.5: 4·log2 1.5 ≈ 2.34, so level 3, whose stretch 2^0.75 ≈ 1.68 covers it. Step 2 gives
    // exactly level 4, and steps above 8 reach 13, which returns -1.
    const int level = static_cast<int>(std::ceil(4.0 * std::log2(s) - 1e-9));
    return level < kLevels ? level : -1;
}

SincTable::SincTable() {
    std::size_t total = 0;
    for (int k = 0; k < kLevels; ++k) total += static_cast<std::size_t>(tapsOf(k)) * (2 * kPhases + 1);
    storage_.reset(new float[total + 16]);
    // 64-byte alignment for the vector loads.
    float* next = storage_.get();
    while (reinterpret_cast<std::uintptr_t>(next) % 64 != 0) ++next;
    for (int k = 0; k < kLevels; ++k) {
        const int taps = tapsOf(k);
        const double stretch = stretchOf(k);
        // The kernel's centre sits between two whole taps.
        const int centre = taps / 2 - 1;
        float* rows = next;
        float* deltas = rows + static_cast<std::size_t>(taps) * (kPhases + 1);
        next = deltas + static_cast<std::size_t>(taps) * kPhases;
        for (int p = 0; p <= kPhases; ++p) {
            const double frac = static_cast<double>(p) / kPhases;
            double sum = 0;
            // Tap t weighs input frame n+t-centre, at distance t-centre-frac from the output
            // position. Dividing by the stretch widens the kernel and lowers its cutoff by that
            // factor, and normalising each row keeps a constant signal at the same level for every
            // phase.
            for (int t = 0; t < taps; ++t) sum += kernel((t - centre - frac) / stretch);
            for (int t = 0; t < taps; ++t)
                rows[p * taps + t] = static_cast<float>(kernel((t - centre - frac) / stretch) / sum);
        }
        for (int p = 0; p < kPhases; ++p)
            for (int t = 0; t < taps; ++t) deltas[p * taps + t] = rows[(p + 1) * taps + t] - rows[p * taps + t];
        levels_[k] = SincLevel{taps, rows, deltas};
    }
    curve_.reset(new float[kCurveSize]);
    // Entry i holds the kernel at x = i/kPhases - kHalf; the last two entries fall at x >= kHalf,
    // where kernel returns 0.
    for (int i = 0; i < kCurveSize; ++i)
        curve_[static_cast<std::size_t>(i)] = static_cast<float>(kernel(static_cast<double>(i) / kPhases - kHalf));
}

}  // namespace bankplay::mixer
