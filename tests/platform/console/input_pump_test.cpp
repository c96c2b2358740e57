// The input pump over a scripted system: what each poll and read returns is
// set by the test, so interrupted calls, input that would block and input
// that ends are driven without a pseudo-terminal.
#include "platform/linux/console/input_pump.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "platform/linux/console/virtual_keys.h"

namespace bankplay::console {
namespace {

using std::chrono::milliseconds;

constexpr int kInputFd = 0;
constexpr SHORT kDown = KeyState::kDown;
constexpr SHORT kPressed = KeyState::kPressed;

// One read's outcome: bytes, or a failure with its errno (0 stands for end
// of file: the read returns 0).
struct ReadStep {
    std::string bytes;
    int error = 0;
};

ReadStep bytes(std::string text) { return {std::move(text), 0}; }
ReadStep failure(int error) { return {{}, error}; }
ReadStep endOfFile() { return {{}, 0}; }

// One poll's outcome, when a test sets it: the result, the events reported,
// and errno for a failure.
struct PollStep {
    int result;
    short revents;
    int error;
};

// The system the pump sees. Without a scripted poll, a poll reports input
// while reads are scripted, and otherwise waits its timeout out on the
// scripted clock and reports nothing. Without a scripted read, a read would
// block.
struct ScriptedSystem {
    std::deque<PollStep> polls;
    std::deque<ReadStep> reads;
    long long nowMs = 1000;
    int pollCalls = 0;
    int readCalls = 0;
    std::vector<int> pollTimeouts;
};

ScriptedSystem* gSystem = nullptr;

int scriptedPoll(pollfd* fds, nfds_t, int timeoutMs) {
    ++gSystem->pollCalls;
    gSystem->pollTimeouts.push_back(timeoutMs);
    if (!gSystem->polls.empty()) {
        const PollStep step = gSystem->polls.front();
        gSystem->polls.pop_front();
        fds[0].revents = step.revents;
        errno = step.error;
        return step.result;
    }
    if (!gSystem->reads.empty()) {
        fds[0].revents = POLLIN;
        return 1;
    }
    gSystem->nowMs += timeoutMs;
    fds[0].revents = 0;
    return 0;
}

ssize_t scriptedRead(int fd, void* buffer, std::size_t size) {
    ++gSystem->readCalls;
    EXPECT_EQ(fd, kInputFd);
    if (gSystem->reads.empty()) {
        errno = EAGAIN;
        return -1;
    }
    const ReadStep step = gSystem->reads.front();
    gSystem->reads.pop_front();
    if (step.error != 0) {
        errno = step.error;
        return -1;
    }
    EXPECT_LE(step.bytes.size(), size);
    step.bytes.copy(static_cast<char*>(buffer), size);
    return static_cast<ssize_t>(step.bytes.size());
}

ssize_t unexpectedWrite(int, const void*, std::size_t) {
    ADD_FAILURE() << "the pump writes nothing";
    errno = EBADF;
    return -1;
}

int unexpectedSetModes(int, int, const termios*) {
    ADD_FAILURE() << "the pump leaves the terminal's modes alone";
    errno = EBADF;
    return -1;
}

int scriptedClock(clockid_t, timespec* now) {
    now->tv_sec = static_cast<time_t>(gSystem->nowMs / 1000);
    now->tv_nsec = static_cast<long>(gSystem->nowMs % 1000) * 1'000'000;
    return 0;
}

// The pump neither opens nor inspects descriptors, nor sleeps: those calls
// are left null.
constexpr SysCalls kScriptedCalls{
    .read = scriptedRead,
    .write = unexpectedWrite,
    .poll = scriptedPoll,
    .tcsetattr = unexpectedSetModes,
    .tcgetattr = nullptr,
    .ttynameR = nullptr,
    .open = nullptr,
    .close = nullptr,
    .fstat = nullptr,
    .fcntl = nullptr,
    .dup2 = nullptr,
    .clockGettime = scriptedClock,
    .clockNanosleep = nullptr,
};

unsigned gRequests = 0;
void recordRequests(unsigned requests) { gRequests |= requests; }

class InputPumpTest : public testing::Test {
protected:
    InputPumpTest() {
        gSystem = &system_;
        gRequests = 0;
    }
    ~InputPumpTest() override { gSystem = nullptr; }

    void pump() { input_.pump(recordRequests); }
    SHORT query(int key) { return input_.keys().query(key); }

    ScriptedSystem system_;
    InputPump input_{kInputFd, Sys{kScriptedCalls}};
};

struct InterruptedCase {
    const char* name;
    std::deque<PollStep> polls;
    std::deque<ReadStep> reads;
};

void PrintTo(const InterruptedCase& c, std::ostream* out) { *out << c.name; }

class InputPumpInterrupted : public InputPumpTest, public testing::WithParamInterface<InterruptedCase> {};

TEST_P(InputPumpInterrupted, CallIsMadeAgainAndNoKeyIsLost) {
    system_.polls = GetParam().polls;
    system_.reads = GetParam().reads;
    pump();
    EXPECT_TRUE(system_.reads.empty()) << "every scripted read was made";
    EXPECT_EQ(query('W') & kPressed, kPressed);
    EXPECT_EQ(query('S') & kPressed, kPressed);
    pump();
    EXPECT_EQ(query(VK_ESCAPE), 0) << "an interrupted call does not end the input";
}

const InterruptedCase kInterruptedCases[] = {
    {"read", {}, {failure(EINTR), bytes("w"), failure(EINTR), failure(EINTR), bytes("s")}},
    {"poll", {{-1, 0, EINTR}, {1, POLLIN, 0}, {-1, 0, EINTR}}, {bytes("w"), bytes("s")}},
};

INSTANTIATE_TEST_SUITE_P(Eintr, InputPumpInterrupted, testing::ValuesIn(kInterruptedCases),
                         [](const testing::TestParamInfo<InterruptedCase>& p) { return std::string(p.param.name); });

TEST_F(InputPumpTest, ReadThatWouldBlockEndsThisPumpAndTheRestComesWithTheNext) {
    system_.reads = {bytes("a"), failure(EAGAIN), bytes("s")};
    pump();
    EXPECT_EQ(system_.readCalls, 2) << "no read after the one that would block";
    EXPECT_EQ(query('A') & kPressed, kPressed);
    EXPECT_EQ(query('S'), 0);

    pump();
    EXPECT_EQ(query('S') & kPressed, kPressed);
    EXPECT_EQ(query(VK_ESCAPE), 0) << "input that would block has not ended";
}

TEST_F(InputPumpTest, FloodingInputIsReadAFixedNumberOfTimesPerPump) {
    system_.reads.assign(3 * InputPump::kMaxReadsPerPump, bytes("a"));
    pump();
    EXPECT_EQ(system_.readCalls, InputPump::kMaxReadsPerPump);
    pump();
    EXPECT_EQ(system_.readCalls, 2 * InputPump::kMaxReadsPerPump);
}

TEST_F(InputPumpTest, RequestsAreCarriedOutBeforeTheNextRead) {
    // Ctrl+C as the keyboard protocol reports it, then a letter.
    system_.reads = {bytes("\x1b[99;5u"), bytes("w")};
    int readsWhenCarriedOut = -1;
    static int* seen = nullptr;
    seen = &readsWhenCarriedOut;
    input_.pump([](unsigned requests) {
        if (requests & kRequestInterrupt) *seen = gSystem->readCalls;
    });
    EXPECT_EQ(readsWhenCarriedOut, 1);
    EXPECT_EQ(query('W') & kPressed, kPressed);
}

struct EndCase {
    const char* name;
    std::deque<PollStep> polls;  // after the poll for the first read
    ReadStep last;               // the read after the keys, when the poll allows one
};

void PrintTo(const EndCase& c, std::ostream* out) { *out << c.name; }

class InputPumpEnd : public InputPumpTest, public testing::WithParamInterface<EndCase> {};

// As with a pipe or a closed terminal end to end: the keys read with the end
// are seen by one round of queries first, then Esc counts as held, and the
// input is not read again.
TEST_P(InputPumpEnd, KeysReadBeforeAreSeenFirstThenEscIsHeldAndNothingMoreIsRead) {
    system_.polls = {{1, POLLIN, 0}};
    system_.polls.insert(system_.polls.end(), GetParam().polls.begin(), GetParam().polls.end());
    system_.reads = {bytes("as"), GetParam().last, bytes("d")};
    pump();
    EXPECT_EQ(query('A') & kPressed, kPressed);
    EXPECT_EQ(query('S') & kPressed, kPressed);
    EXPECT_EQ(query(VK_ESCAPE) & kDown, 0) << "not yet in the pump that found the end";

    const int polls = system_.pollCalls;
    const int reads = system_.readCalls;
    pump();
    EXPECT_TRUE(input_.keys().inputEnded());
    EXPECT_EQ(query(VK_ESCAPE) & kDown, kDown);
    EXPECT_EQ(query('D'), 0);
    EXPECT_EQ(system_.pollCalls, polls);
    EXPECT_EQ(system_.readCalls, reads);
}

const EndCase kEndCases[] = {
    {"end_of_file", {}, endOfFile()},
    {"eio_after_hangup", {}, failure(EIO)},
    {"poll_hangup_without_input", {{1, POLLHUP, 0}}, {}},
    {"poll_error_without_input", {{1, POLLERR, 0}}, {}},
    {"poll_invalid_descriptor", {{1, POLLNVAL, 0}}, {}},
    {"poll_fails", {{-1, 0, EBADF}}, {}},
};

INSTANTIATE_TEST_SUITE_P(Ends, InputPumpEnd, testing::ValuesIn(kEndCases),
                         [](const testing::TestParamInfo<EndCase>& p) { return std::string(p.param.name); });

TEST_F(InputPumpTest, DrainReadsUpToTheDeviceAttributesAnswerAndNoFurther) {
    system_.reads = {failure(EINTR), bytes("\x1b[?0u"), bytes("\x1b[?62;22c"), bytes("w")};
    input_.drainAnswers(milliseconds{150});
    EXPECT_TRUE(input_.keys().deviceAttributesAnswered());
    ASSERT_EQ(system_.reads.size(), 1u) << "the key after the answer stays unread";
}

TEST_F(InputPumpTest, DrainGivesUpWhenNoAnswerComesInTime) {
    input_.drainAnswers(milliseconds{150});
    EXPECT_FALSE(input_.keys().deviceAttributesAnswered());
    EXPECT_EQ(system_.nowMs, 1150) << "waited the whole time and no longer";
    ASSERT_FALSE(system_.pollTimeouts.empty());
    EXPECT_EQ(system_.pollTimeouts.front(), 150);
}

}  // namespace
}  // namespace bankplay::console
