#include "utils/fault.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace tolvi {

int WriteAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return 0;
}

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
