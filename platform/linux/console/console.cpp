// The three console entry points the player calls; the work is in session.h
// and the files it names.
#include "platform/linux/console/console.h"

#include <chrono>

#include "platform/linux/console/session.h"
#include "platform/linux/console/signals.h"
#include "platform/linux/console/sys.h"
#include "platform/linux/idle.h"

namespace {

using namespace bankplay::console;

struct {
} gConsoleToken;

}  // namespace

HWND GetConsoleWindow() {
    session::start();
    return reinterpret_cast<HWND>(&gConsoleToken);
}

SHORT GetAsyncKeyState(int virtualKey) {
    session::start();
    InputPump& input = session::input();
    // Input is pumped at the end of each Sleep, and here before the first query.
    if (!input.everPumped()) session::pumpInput();
    SHORT state = input.keys().query(virtualKey);
    if (virtualKey == VK_ESCAPE && signals::stopSignal() != 0) state = static_cast<SHORT>(state | KeyState::kDown);
    return state;
}

void Sleep(DWORD milliseconds) {
    constexpr Sys sys;
    // An absolute deadline, so a handled signal resumes the same pause rather
    // than starting a new one; a terminating signal ends it early.
    sys.sleepUntil(sys.clock() + std::chrono::milliseconds{milliseconds}, [] { return signals::stopSignal() != 0; });
    if (session::started()) session::pumpInput();
    // The one link between the console and the audio layer: the audio layer's
    // idle work runs here, on the program's own thread, once per pause.
    bankplay::platform::runIdleTask();
}
