// How banktool's steps report failure: each returns a result struct that holds
// what the step yields and, when it failed, why. The reason is a phrase that
// reads after "banktool: SUBJECT: " in the message the user sees; the command
// that took the step chooses the subject and the exit status.
#pragma once

#include <string>

namespace bankplay::banktool {

struct Result {
    std::string error;  // empty when the step succeeded

    bool ok() const { return error.empty(); }
};

}  // namespace bankplay::banktool
