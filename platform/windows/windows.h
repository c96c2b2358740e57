// The Windows side of the platform: the system's own headers. Only the parts
// of <windows.h> the program uses are pulled in, and without the min and max
// macros that would break std::min and std::max.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// WAVEFORMATEX, which <dsound.h> takes and the lean <windows.h> leaves out.
#include <mmsystem.h>
