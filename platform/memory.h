// Large zero-filled blocks straight from the system (VirtualAlloc and
// VirtualFree), for the bank image and sample memory.
#pragma once

#if defined(_WIN32)
#include "platform/windows/windows.h"
#else
#include "platform/linux/memory.h"
#endif
