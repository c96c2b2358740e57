/*
 * Reads standard input's descriptor into a fixed buffer and feeds each chunk to the key state.
 * pump brackets up to kMaxReadsPerPump non-waiting reads with beginPump and endPump, while
 * drainAnswers instead waits in poll, up to a deadline, for the device attributes reply.
 */
#include "platform/linux/console/input_pump.h"

#include <poll.h>

#include <cerrno>

namespace bankplay::console {

InputPump::ReadResult InputPump::readAvailable(std::size_t& count, int waitMs) {
    pollfd request{fd_, POLLIN, 0};
    const int ready = sys_.poll(&request, 1, waitMs);
    // A failed poll is treated as the end of input.
    if (ready < 0) return ReadResult::Ended;
    if (ready == 0) return ReadResult::Nothing;
    // POLLNVAL means the descriptor is not open.
    if (request.revents & POLLNVAL) return ReadResult::Ended;
    if ((request.revents & POLLIN) == 0) return ReadResult::Ended;  // POLLHUP or POLLERR alone
    const ssize_t n = sys_.read(fd_, buffer_, sizeof buffer_);
    if (n > 0) {
        count = static_cast<std::size_t>(n);
        return ReadResult::Data;
    }
    // On a non-blocking descriptor, EAGAIN means nothing is there yet.
    if (n < 0 && errno == EAGAIN) return ReadResult::Nothing;
    // End of file, or a terminal that is gone (0 or EIO after a hang-up).
    return ReadResult::Ended;
}

void InputPump::pump(RequestHandler carryOut) {
    everPumped_ = true;
    keys_.beginPump();
    if (!keys_.inputEnded()) {
        for (int i = 0; i < kMaxReadsPerPump; ++i) {
            std::size_t count = 0;
            const ReadResult result = readAvailable(count, 0);
            if (result == ReadResult::Nothing) break;
            if (result == ReadResult::Ended) {
                keys_.endOfInput();
                break;
            }
            carryOut(keys_.feed({buffer_, count}, sys_.now()));
        }
    }
    // This runs even after the input has ended, so a pending ESC older than the timeout is still
    // settled.
    keys_.endPump(sys_.now());
}

void InputPump::drainAnswers(std::chrono::milliseconds wait) {
    const auto deadline = sys_.now() + wait;
    while (!keys_.deviceAttributesAnswered() && !keys_.inputEnded()) {
        const auto left = deadline - sys_.now();
        if (left.count() <= 0) return;
        std::size_t count = 0;
        // Polls for only the time left: with a wait of 200 ms and 150 ms already gone, it waits at
        // most 50 ms.
        const ReadResult result = readAvailable(count, static_cast<int>(left.count()));
        if (result == ReadResult::Ended) return;
        if (result == ReadResult::Data) keys_.feed({buffer_, count}, sys_.now());
    }
}

}  // namespace bankplay::console
