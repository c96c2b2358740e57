#include "platform/linux/console/sys.h"

#include <unistd.h>

namespace bankplay::console {

const SysCalls kSystemCalls{
    .read = ::read,
    .write = ::write,
    .poll = ::poll,
    .tcsetattr = ::tcsetattr,
    .clockGettime = ::clock_gettime,
};

}  // namespace bankplay::console
