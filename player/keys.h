// The two questions the player asks of a key through GetAsyncKeyState.
#pragma once

#include "platform/console/console.h"

namespace bankplay {

// Pressed since the last time this key was asked about; asking clears it.
inline bool pressed(int key) { return (GetAsyncKeyState(key) & 1) != 0; }

// Held down now.
inline bool down(int key) { return (GetAsyncKeyState(key) & 0x8000) != 0; }

}  // namespace bankplay
