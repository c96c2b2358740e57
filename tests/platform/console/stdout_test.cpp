// Standard output as the console layer leaves it: the player's prints must
// neither stall its loop on a full pipe nor change the pipe for the other
// processes that write to it. key_echo (the player's loop over the real
// console layer) runs with its output on a pipe or socket the test holds too.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "tests/support/process.h"

namespace {

using namespace std::chrono_literals;

// Long enough for a loaded machine; the wait ends as soon as the program does.
constexpr auto kPatience = 20s;

// Runs key_echo with input that has already ended, so that it quits on its
// own, and output on out. Returns its wait status, or -1 if it is still
// running after kPatience (it is then killed).
int runKeyEcho(int out) {
    int keys[2];
    if (::pipe2(keys, O_CLOEXEC) != 0) return -1;
    ::close(keys[1]);
    bankplay_test::ChildOptions options;
    options.argv = {KEY_ECHO_PATH};
    options.in = bankplay_test::Redirect::descriptor(keys[0]);
    options.out = bankplay_test::Redirect::descriptor(out);
    bankplay_test::Child child(options);
    ::close(keys[0]);
    // A child still running when the patience ends is killed as it goes.
    return child.waitFor(kPatience).value_or(-1);
}

std::string readAvailable(int fd) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
    return text;
}

bool nonBlocking(int fd) { return (::fcntl(fd, F_GETFL) & O_NONBLOCK) != 0; }

class Descriptors {
public:
    ~Descriptors() {
        for (int fd : fds)
            if (fd >= 0) ::close(fd);
    }
    int fds[2] = {-1, -1};
};

// `{ bankplay ...; dd ...; } | slow-reader`: the writer after the player
// shares the pipe's open file description with it, and failed with EAGAIN
// once the player had made that description non-blocking.
TEST(ConsoleStdout, ASharedPipeOrSocketIsLeftBlockingAndStillGetsTheOutput) {
    for (const bool socket : {false, true}) {
        SCOPED_TRACE(socket ? "socket" : "pipe");
        Descriptors out;
        ASSERT_EQ(socket ? ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, out.fds) : ::pipe2(out.fds, O_CLOEXEC),
                  0);
        const int status = runKeyEcho(out.fds[1]);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
        EXPECT_FALSE(nonBlocking(out.fds[1]));
        EXPECT_EQ(readAvailable(out.fds[0]), "ready\nbye 2\n");
    }
}

TEST(ConsoleStdout, AFullPipeNobodyReadsDoesNotStallTheProgram) {
    Descriptors out;
    ASSERT_EQ(::pipe2(out.fds, O_CLOEXEC), 0);
    ::fcntl(out.fds[1], F_SETPIPE_SZ, 4096);
    {
        // Filled through a description of the test's own, so the one
        // key_echo is given stays blocking.
        const int filler = ::open(("/proc/self/fd/" + std::to_string(out.fds[1])).c_str(), O_WRONLY | O_NONBLOCK);
        ASSERT_GE(filler, 0) << std::strerror(errno);
        const std::string block(4096, 'x');
        while (::write(filler, block.data(), block.size()) > 0) {
        }
        EXPECT_EQ(errno, EAGAIN);
        ::close(filler);
    }
    const int status = runKeyEcho(out.fds[1]);
    ASSERT_NE(status, -1) << "key_echo blocked on its output";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
    EXPECT_FALSE(nonBlocking(out.fds[1]));
}

}  // namespace
