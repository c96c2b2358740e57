/*
 * Fills the table that a default-constructed Sys calls through, with each entry bound directly to
 * the system's own function.
 */
#include "platform/linux/console/sys.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace bankplay::console {

// Designated initializers must keep the member order declared in SysCalls, or the table will not
// compile.
const SysCalls kSystemCalls{
    .read = ::read,
    .write = ::write,
    .poll = ::poll,
    .tcsetattr = ::tcsetattr,
    .tcgetattr = ::tcgetattr,
    .ttynameR = ::ttyname_r,
    .open = ::open,
    .close = ::close,
    .fstat = ::fstat,
    .fcntl = ::fcntl,
    .dup2 = ::dup2,
    .clockGettime = ::clock_gettime,
    .clockNanosleep = ::clock_nanosleep,
};

}  // namespace bankplay::console
