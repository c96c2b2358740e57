// The runner every end-to-end test and benchmark starts its programs with:
// what the child sees (environment, streams, descriptors), and that nothing
// it started outlives the test.
#include "tests/support/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>

#include "tests/support/clock.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), {}};
}

TEST(Child, EnvironmentEntriesSetAndRemoveVariables) {
    ::setenv("BANKPLAY_TEST_KEPT", "kept", 1);
    ::setenv("BANKPLAY_TEST_GONE", "here", 1);
    bankplay_test::Options options;
    options.env = {"BANKPLAY_TEST_SET=set", "BANKPLAY_TEST_GONE", "BANKPLAY_TEST_KEPT=replaced"};
    const auto r = bankplay_test::run({"/bin/sh", "-c",
                                       "echo \"$BANKPLAY_TEST_SET|${BANKPLAY_TEST_GONE-unset}|$BANKPLAY_TEST_KEPT\""},
                                      options);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "set|unset|replaced\n");
}

TEST(Child, StreamsGoWhereTheyAreSentAndNoOtherDescriptorIsInherited) {
    const bankplay_test::TempDir dir("process_test");
    std::ofstream(dir / "in") << "typed\n";
    // A descriptor of this process that a careless runner would pass on.
    const int stray = ::open((dir / "in").c_str(), O_RDONLY);
    ASSERT_GE(stray, 3);
    bankplay_test::ChildOptions options;
    options.argv = {"/bin/sh", "-c", "cat; echo said >&2; ls /proc/self/fd"};
    options.in = bankplay_test::Redirect::readFrom(dir / "in");
    options.out = bankplay_test::Redirect::capture();
    options.err = bankplay_test::Redirect::writeTo(dir / "err");
    bankplay_test::Child child(options);
    std::string out;
    ASSERT_TRUE(child.readCaptured(&out, nullptr, 20s));
    const int status = child.wait();
    ::close(stray);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << bankplay_test::describeStatus(status);
    // ls lists its own descriptors: the standard streams and the directory
    // it reads, the lowest free number.
    EXPECT_EQ(out, "typed\n0\n1\n2\n3\n");
    EXPECT_EQ(readFile(dir / "err"), "said\n");
}

TEST(Child, ARunPastItsTimeoutIsKilledAndSaysSo) {
    bankplay_test::Options options;
    options.timeoutMs = 100;
    const auto r = bankplay_test::run({"/bin/sleep", "1000"}, options);
    EXPECT_TRUE(r.timedOut);
    EXPECT_EQ(r.signal, SIGKILL);
}

// Whether a process has ended: gone, or a zombie nobody has reaped yet.
bool ended(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    const std::size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

TEST(Child, GoingAwayEndsTheGroupItLeadsWithWhatItStarted) {
    pid_t grandchild = -1;
    {
        bankplay_test::ChildOptions options;
        options.argv = {"/bin/sh", "-c", "sleep 1000 & echo $!; wait"};
        options.out = bankplay_test::Redirect::capture();
        options.processGroup = 0;
        bankplay_test::Child child(options);
        std::string out;
        ASSERT_TRUE(bankplay_test::waitUntil(
            [&] {
                char buf[64];
                const ssize_t n = ::read(child.outFd(), buf, sizeof buf);
                if (n > 0) out.append(buf, static_cast<std::size_t>(n));
                return out.find('\n') != std::string::npos;
            },
            20s));
        grandchild = std::stoi(out);
        ASSERT_FALSE(ended(grandchild));
    }
    EXPECT_TRUE(bankplay_test::waitUntil([&] { return ended(grandchild); }, 20s));
}

}  // namespace
