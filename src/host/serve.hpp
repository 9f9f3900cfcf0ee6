#pragma once

#include <string>

// The host's end of the agent's virtio serial port, through the unix socket
// of QEMU's chardev for the port.
namespace tolvi::host {

struct ServeOptions {
    std::string message;     // the bytes sent as the answer, checked before
    std::string socketPath;  // the chardev's unix socket
    bool listen = false;     // this end listens (QEMU connects) instead of connecting
    bool once = false;       // end after the first answer
};

// Answers every "request" that arrives on the socket with the message, in one
// write, for as long as it runs; it stays connected after answering.
// Requests are counted in the byte stream, so a request split over reads or
// several in one read are each answered. With listen false it connects to
// the socket, and while that fails (QEMU not started yet, or gone) it tries
// again every second; with listen true it makes the socket (replacing a
// stale one) and accepts QEMU again each time it goes away. Every event is
// one line on standard error, beginning with the local time. SIGTERM and
// SIGINT end it with status 0; so does the first answer with once, as soon
// as QEMU has taken the whole answer from the socket. Status 1 when the
// socket cannot be made.
int Serve(const ServeOptions& options);

}  // namespace tolvi::host
