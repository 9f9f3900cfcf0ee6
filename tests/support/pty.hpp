#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace tolvi::testing {

// A pseudo-terminal that stands in for the host channel device. The slave is
// in raw mode with VMIN=0 and VTIME=0, so a read on it with nothing to deliver
// returns 0 at once, as the real port does while no host is connected. The
// test plays the host on the master: it reads what the program wrote and
// writes the reply. Bind slavePath() over the device path inside a sandbox.
//
// Both descriptors are close-on-exec. The slave stays open here so that its
// settings hold and writes to the master never fail for want of a reader.
class Pty {
public:
    Pty();
    ~Pty();
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    int master() const { return master_; }
    // -1 after closeSlave().
    int slave() const { return slave_; }
    // "/dev/pts/N".
    const std::string& slavePath() const { return slavePath_; }
    // Closes this object's slave descriptor; once every other holder has
    // closed it too, reads on the master fail with EIO.
    void closeSlave();

    // Writes all of data to the master; fails the test on error.
    void write(std::string_view data) const;
    // What the master can read within timeout: empty when nothing came.
    std::string read(std::chrono::milliseconds timeout) const;
    // Reads from the master until n bytes have come or timeout has passed;
    // the result is shorter than n only on timeout or end of input.
    std::string readExactly(size_t n, std::chrono::milliseconds timeout) const;

private:
    int master_ = -1;
    int slave_ = -1;
    std::string slavePath_;
};

}  // namespace tolvi::testing
