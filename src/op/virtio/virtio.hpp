#pragma once

#include <string>
#include <string_view>

#include "utils/paths.hpp"

namespace tolvi {

// The host channel: a virtio serial port opened by the agent. The object does
// not own the descriptor; the port stays open for the life of the process.
class VirtioInOp {
public:
    // The largest reply the host may send.
    static constexpr size_t kMaxReply = 20480;
    // How long Read waits for the next piece of a reply that arrives in parts.
    static constexpr int kQuietMillis = 100;

    explicit VirtioInOp(int fd, std::string path = paths::kVirtioPort)
        : file(fd), path_(std::move(path)) {}

    // One reply from the host, or empty text when nothing usable came
    // ("Read EOF" / "Read ERR:" logged). The port's driver hands over at most
    // one receive buffer per read call, so after a first read that returns
    // bytes this goes on reading while more bytes arrive within kQuietMillis,
    // up to kMaxReply bytes in all; whatever is beyond stays in the device.
    // A reply that is a JSON object (or array) ends as soon as its closing
    // bracket has come: nothing more belongs to it, and the quiet interval
    // would only delay every boot. A read error while the rest is gathered
    // is logged as for the first read, and what came before it is the
    // reply. Logs "Read:" followed by the reply.
    std::string Read();

    // Writes all of text, going on after partial writes and interruptions.
    // A failure is logged ("Write ERR:" and the reason), never returned.
    // Logs "Write:" followed by what was written.
    void Write(std::string_view text);

    int file;

private:
    std::string path_;
};

}  // namespace tolvi
