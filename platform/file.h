// The length of an open file in 64 bits, for files past 2 GiB on every
// system: the standard ftell gives a long, which is 32 bits on Windows.
#pragma once

#if defined(_WIN32)
#include "platform/windows/file.h"
#else
#include "platform/linux/file.h"
#endif
