// The console interface the player is written against: the window the audio
// device cooperates with, the asynchronous key state and a millisecond sleep.
// On Linux the keys come from the terminal (or the pipe) on standard input,
// never from a system-wide keyboard capture.
#pragma once

#include "platform/linux/console/virtual_keys.h"
#include "platform/linux/types.h"

// A handle for the console the program runs in. The first call (or the first
// GetAsyncKeyState) starts the console: standard output is set up so that
// prints can neither end nor stall the program, and the terminal is put into
// raw, non-echoing key mode; the terminal is restored on every way out of the
// process.
HWND GetConsoleWindow();

// Bit 15 (0x8000) is set while the key is held at the moment of the query;
// bit 0 is set when the key went down since the previous query of that key.
// Several presses between two queries count once.
SHORT GetAsyncKeyState(int virtualKey);

// Waits the given number of milliseconds, then pumps the keys and runs the
// audio layer's idle task (platform/linux/idle.h).
void Sleep(DWORD milliseconds);
