// The private PipeWire session says in its first line what kept it from
// starting: a program the system lacks, or a daemon that ended, and how.
#include "tests/support/pipewire_session.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "tests/support/temp_dir.h"

namespace {

TEST(PipeWireSession, SaysWhatKeptItFromStartingInItsFirstLine) {
    const char* systemPath = std::getenv("PATH");
    const std::string path = systemPath != nullptr ? systemPath : "/usr/bin:/bin";
    const bankplay_test::TempDir empty("bankplay-nothing");
    // A pipewire that exits at once with the status bookworm's WirePlumber
    // gave without logind, before the system's own on PATH.
    const bankplay_test::TempDir fake("bankplay-fakebin");
    const std::string failing = (fake.path() / "pipewire").string();
    std::ofstream(failing) << "#!/bin/sh\nexit 70\n";
    chmod(failing.c_str(), 0755);

    struct Case {
        std::string path;
        std::string firstLine;
    };
    const Case cases[] = {
        {empty.path().string(), "dbus-daemon is not installed (scripts/install-deps installs it)"},
        {fake.path().string() + ":" + path, "pipewire ended while waiting for pipewire (exited with code 70)"},
    };
    for (const auto& c : cases) {
        setenv("PATH", c.path.c_str(), 1);
        const bankplay_test::PipeWireSession session;
        setenv("PATH", path.c_str(), 1);
        EXPECT_FALSE(session.ok());
        EXPECT_EQ(session.error().substr(0, session.error().find('\n')), c.firstLine) << session.error();
    }
}

}  // namespace
