// The audio interface the bank and the voice keys are written against: the
// DirectSound 8 device, sound buffers and their duplicates. On Windows it is
// the system's own; on Linux it is ours, over our own mixer.
#pragma once

#if defined(_WIN32)
#include "platform/windows/windows.h"
#include <dsound.h>
#else
#include "platform/linux/audio/dsound.h"
#endif
