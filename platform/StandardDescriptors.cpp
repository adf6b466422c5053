#include "StandardDescriptors.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace {

// True when the descriptor was closed.
bool Hold(int descriptor)
{
    if (fcntl(descriptor, F_GETFD) != -1 || errno != EBADF)
        return false;
    // The lowest free descriptor: this one, as the lower ones are open by now.
    const int null = open("/dev/null", O_RDWR);
    if (null >= 0 && null != descriptor) {
        dup2(null, descriptor);
        close(null);
    }
    return true;
}

} // namespace

bool HoldStandardDescriptors()
{
    Hold(STDIN_FILENO);
    const bool outputClosed = Hold(STDOUT_FILENO);
    Hold(STDERR_FILENO);
    return outputClosed;
}
