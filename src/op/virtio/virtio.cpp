#include "op/virtio/virtio.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "logging/logger.hpp"

namespace tolvi {

namespace {

// One read call; retried only when a signal interrupted it before any byte.
ssize_t ReadOnce(int fd, char* buf, size_t size) {
    for (;;) {
        ssize_t n = ::read(fd, buf, size);
        if (n >= 0 || errno != EINTR) {
            return n;
        }
    }
}

// Whether bytes (or an end) are ready within the quiet interval.
bool MoreWithin(int fd, int millis) {
    struct pollfd p {
        fd, POLLIN, 0
    };
    for (;;) {
        int rc = ::poll(&p, 1, millis);
        if (rc < 0 && errno == EINTR) {
            continue;
        }
        // A hang-up or an error is ready too: the read that follows tells
        // which (end of input, or the error to log).
        return rc > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
    }
}

// Whether text begins with a JSON object or array that is closed by the end
// of text, as its brackets and strings tell. The host's reply is one object,
// so once it is closed nothing more belongs to it.
bool HoldsAClosedValue(std::string_view text) {
    size_t i = text.find_first_not_of(" \t\n\r");
    if (i == std::string_view::npos || (text[i] != '{' && text[i] != '[')) {
        return false;
    }
    size_t depth = 0;
    bool inString = false;
    bool escaped = false;
    for (; i < text.size(); ++i) {
        char c = text[i];
        if (inString) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == '{' || c == '[') {
            ++depth;
        } else if ((c == '}' || c == ']') && --depth == 0) {
            return true;
        }
    }
    return false;
}

}  // namespace

std::string VirtioInOp::Read() {
    std::string reply(kMaxReply, '\0');
    ssize_t n = ReadOnce(file, reply.data(), reply.size());
    if (n == 0) {
        Log->info("Read EOF");
        return {};
    }
    if (n < 0) {
        Error e = SysError("read", path_, errno);
        Log->error("Read ERR:");
        Log->error(e);
        return {};
    }
    auto got = static_cast<size_t>(n);
    while (got < kMaxReply && !HoldsAClosedValue(std::string_view(reply.data(), got)) &&
           MoreWithin(file, kQuietMillis)) {
        ssize_t more = ReadOnce(file, reply.data() + got, kMaxReply - got);
        if (more < 0) {
            Error e = SysError("read", path_, errno);
            Log->error("Read ERR:");
            Log->error(e);
        }
        if (more <= 0) {
            // The host went away or the port failed mid-reply: the bytes
            // gathered so far are the reply.
            break;
        }
        got += static_cast<size_t>(more);
    }
    reply.resize(got);
    Log->info("Read:" + reply);
    return reply;
}

void VirtioInOp::Write(std::string_view text) {
    size_t written = 0;
    while (written < text.size()) {
        ssize_t n = ::write(file, text.data() + written, text.size() - written);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            Error e = SysError("write", path_, errno);
            Log->error("Write ERR:");
            Log->error(e);
            break;
        }
        written += static_cast<size_t>(n);
    }
    Log->info("Write:" + std::string(text.substr(0, written)));
}

}  // namespace tolvi
