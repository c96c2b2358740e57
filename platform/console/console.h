// The console interface the player is written against: the console window,
// the asynchronous key state and a millisecond sleep. On Windows it is the
// system's own; on Linux the keys come from the terminal the player runs in.
#pragma once

#if defined(_WIN32)
#include "platform/windows/windows.h"
#else
#include "platform/linux/console/console.h"
#endif
