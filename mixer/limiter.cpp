#include "mixer/limiter.h"

#include <algorithm>
#include <cmath>

namespace bankplay::mixer {

void Limiter::setRate(std::uint32_t rate) noexcept {
    // Back to full gain over about 50 ms.
    release_ = 20.0f / static_cast<float>(std::max<std::uint32_t>(rate, 1000));
}

void Limiter::reset() noexcept {
    const float release = release_;
    *this = Limiter{};
    release_ = release;
}

float Limiter::needed(float left, float right) const noexcept {
    const float peak = std::max(std::fabs(left), std::fabs(right));
    // A hair under the exact inverse, so rounding can never land a sample
    // above full scale.
    return peak > 1.0f ? 0.99999f / peak : 1.0f;
}

void Limiter::process(float* stereo, std::uint32_t frames) noexcept {
    for (std::uint32_t i = 0; i < frames; ++i) {
        float* const frame = stereo + 2 * i;
        const float need = needed(frame[0], frame[1]);

        // Sliding minimum over the last kLookahead frames.
        if (minCount_ > 0 && minTime_[minHead_] + kLookahead <= time_) {
            minHead_ = (minHead_ + 1) % kLookahead;
            --minCount_;
        }
        while (minCount_ > 0 && minGain_[(minHead_ + minCount_ - 1) % kLookahead] >= need) --minCount_;
        minTime_[(minHead_ + minCount_) % kLookahead] = time_;
        minGain_[(minHead_ + minCount_) % kLookahead] = need;
        ++minCount_;
        const float windowMin = minGain_[minHead_];

        // Moving average of the minima, exactly 1 while all of them are.
        const std::uint32_t slot = static_cast<std::uint32_t>(time_ % kLookahead);
        const float old = box_[slot];
        box_[slot] = windowMin;
        boxBelowOne_ += (windowMin < 1.0f ? 1u : 0u) - (old < 1.0f ? 1u : 0u);
        boxSum_ += static_cast<double>(windowMin) - static_cast<double>(old);
        float smooth = 1.0f;
        if (boxBelowOne_ != 0) {
            smooth = static_cast<float>(boxSum_ / kLookahead);
            // The average of values that each allow the frame leaving now
            // allows it too; rounding of the running sum must not raise it.
            smooth = std::min(smooth, 1.0f);
        } else {
            boxSum_ = kLookahead;  // no drift carried from one loud passage to the next
        }
        gain_ = std::min(smooth, gain_ + release_);

        // The frame leaving the delay line is the one kLookahead-1 frames old.
        const std::uint32_t d = static_cast<std::uint32_t>((time_ + 1) % kLookahead);
        const float outLeft = delay_[2 * d];
        const float outRight = delay_[2 * d + 1];
        delay_[2 * slot] = frame[0];
        delay_[2 * slot + 1] = frame[1];
        if (gain_ >= 1.0f) {
            gain_ = 1.0f;
            frame[0] = outLeft;
            frame[1] = outRight;
        } else {
            frame[0] = outLeft * gain_;
            frame[1] = outRight * gain_;
        }
        ++time_;
    }
}

}  // namespace bankplay::mixer
