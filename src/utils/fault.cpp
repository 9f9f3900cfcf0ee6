/*
 * Ends the process after an optional message. Fault and Assert both funnel into Terminate, which
 * exits with status 2 after writing to standard error.
 */
#include "utils/fault.hpp"

#include <unistd.h>

#include <string>

#include "utils/fileio.hpp"

namespace tolvi {

void Terminate(int status, int fd, std::string_view text) {
    if (!text.empty()) {
        WriteAll(fd, text);
    }
    ::_exit(status);
}

void Fault(std::string_view message) {
    std::string line(message);
    line += '\n';
    Terminate(kExitFault, STDERR_FILENO, line);
}

void Assert(bool condition, std::string_view message) {
    if (!condition) {
        Fault(message);
    }
}

}  // namespace tolvi
