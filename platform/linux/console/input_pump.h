// Reads what standard input holds, without blocking, into the key state.
//
// A terminal in raw modes has VMIN = VTIME = 0; a pipe or a file is polled
// before each read, so neither blocks. A read interrupted by a signal is made
// again (the Sys policy); one that would block means nothing more is there for
// now. The end of a pipe or file (a read of 0), a terminal that is gone (EIO
// after a hang-up, or a poll that reports no input but a hang-up or an error)
// end the input: the key state then counts Esc as held from the next pump.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "platform/linux/console/key_state.h"
#include "platform/linux/console/sys.h"

namespace bankplay::console {

class InputPump {
public:
    // Carries out the KeyRequest bits raised by what was just read, before
    // the next read.
    using RequestHandler = void (*)(unsigned requests);

    static constexpr int kMaxReadsPerPump = 8;

    explicit InputPump(int fd, Sys sys = Sys{}) : fd_(fd), sys_(sys) {}

    // One pump: everything available now, at most kMaxReadsPerPump reads.
    void pump(RequestHandler carryOut);
    // Reads until the terminal has answered the device attributes query, the
    // input ends, or wait has passed; the keys read meanwhile count as usual,
    // their requests are dropped.
    void drainAnswers(std::chrono::milliseconds wait);

    bool everPumped() const { return everPumped_; }
    KeyState& keys() { return keys_; }

private:
    enum class ReadResult { Data, Nothing, Ended };
    // One read into buffer_, after waiting up to waitMs for input.
    ReadResult readAvailable(std::size_t& count, int waitMs);

    int fd_;
    Sys sys_;
    bool everPumped_ = false;
    KeyState keys_;
    std::uint8_t buffer_[512];
};

}  // namespace bankplay::console
