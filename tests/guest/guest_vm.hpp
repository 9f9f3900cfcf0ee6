#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace testing {
class Environment;
}  // namespace testing

namespace tolvi::guest {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A broken guest or host channel. The harness throws it; GoogleTest reports
// it as the failure of the test that was running.
class GuestError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The name of the agent's port and of the harness's own control port.
inline constexpr const char* kAgentPortName = "orvane-ha-agent.vport";
inline constexpr const char* kControlPortName = "orvane-test.control";

// The hypervisor host's end of one virtio serial port: a client of the unix
// socket that QEMU listens on for that port. The port is open on the host side
// exactly while a HostEnd is connected.
class HostEnd {
public:
    explicit HostEnd(std::string socketPath) : path_(std::move(socketPath)) {}
    ~HostEnd();
    HostEnd(const HostEnd&) = delete;
    HostEnd& operator=(const HostEnd&) = delete;

    // Throws GuestError when QEMU does not accept the connection.
    void Connect();
    void Disconnect();
    bool connected() const { return fd_ >= 0; }

    // Sends all of bytes; throws GuestError on failure.
    void Send(std::string_view bytes);

    // Reads until the bytes received since the last Take hold text, or the
    // timeout passes, or the guest side is gone. Returns whether text came.
    bool ReceiveUntil(std::string_view text, milliseconds timeout);
    // Reads until at least count bytes are held; false when they did not come in time.
    bool ReceiveAtLeast(size_t count, milliseconds timeout);
    // Reads whatever arrives within the time given.
    void ReceiveFor(milliseconds time);
    // The bytes received since the last Take, which are then forgotten.
    std::string Take();
    const std::string& received() const { return received_; }

private:
    // One poll and read; false when the time ran out or the peer closed.
    bool receiveSome(milliseconds timeout);

    std::string path_;
    int fd_ = -1;
    std::string received_;
};

struct RunResult {
    int status = -1;
    std::string output;  // standard output and standard error of the script
};

// One booted test guest: QEMU under TCG with the Debian kernel and the
// tier's initramfs, a virtio-serial-pci device carrying the agent's port and
// the control port, each on a unix-socket chardev (server=on, wait=off).
// The guest's init runs the scripts sent over the control port.
class GuestVm {
public:
    struct Config {
        std::string qemu = "qemu-system-x86_64";
        std::string kernel;
        std::string initrd;
        std::string consoleLog;  // the guest's serial console is written here
        std::string qemuLog;     // QEMU's own output
        // Optional: the kernel command line, more QEMU options (a disk), and
        // the folder of the port sockets (a fresh one under /tmp when empty).
        std::string append = "console=ttyS0 panic=-1 quiet";
        std::vector<std::string> extraArgs;
        std::string runDir;
        int memoryMiB = 256;
    };

    // Starts QEMU and waits for the init's "ready". Throws GuestError.
    static std::unique_ptr<GuestVm> Boot(const Config& config, seconds timeout);
    // Powers the guest off; kills QEMU when it does not end by itself.
    ~GuestVm();
    GuestVm(const GuestVm&) = delete;
    GuestVm& operator=(const GuestVm&) = delete;

    // Runs script in the init's shell, so that shell functions and variables
    // persist between calls. Throws GuestError when no answer comes in time.
    RunResult Run(std::string_view script, seconds timeout = seconds(30));
    // Run, throwing GuestError unless the script ends with status 0; returns
    // its output.
    std::string Check(std::string_view script, seconds timeout = seconds(30));

    // Writes content to path in the guest, byte for byte.
    void Put(const std::string& path, std::string_view content);
    // The exact content of path in the guest; GuestError when it is missing.
    std::string Get(const std::string& path);
    bool Exists(const std::string& path);

    // Waits until the guest's driver knows whether the host side of the
    // agent's port is open, as its debugfs record says.
    void WaitHostConnected(bool connected, seconds timeout = seconds(10));

    std::string agentSocket() const { return runDir_ + "/agent.sock"; }

    // Reboots the guest from inside (its init runs reboot -f) while QEMU
    // stays up, so the same machine with the same ports boots again from the
    // same kernel and initramfs; waits for the new init's "ready" and returns
    // the seconds that took. Only for the reboot does a guest reset restart
    // the machine; at any other time QEMU ends on it. Throws GuestError.
    double Reboot(seconds timeout);

    // Waits up to timeout for QEMU to end by itself (the guest powered off or
    // rebooted under -no-reboot); true when it did.
    bool WaitEnded(seconds timeout);
    // Ends QEMU at once with SIGKILL, as a power cut would.
    void Kill();

    // Seconds from QEMU's start to the init's "ready", measured on the host.
    double bootSeconds() const { return bootSeconds_; }
    // The guest's uptime when its first program (the init) started, and when
    // the init became ready (modules loaded, ports linked).
    double initStartSeconds() const { return initStart_; }
    double readySeconds() const { return ready_; }
    const Config& config() const { return config_; }

private:
    GuestVm() = default;
    void powerOff();
    // Runs one QMP command (JSON) on QEMU's monitor socket; GuestError when
    // QEMU does not return success.
    void qmp(const std::string& command);
    std::string qmpSocket() const { return runDir_ + "/qmp.sock"; }

    Config config_;
    std::string runDir_;
    bool keepRunDir_ = false;
    pid_t qemu_ = -1;
    std::unique_ptr<HostEnd> control_;
    double bootSeconds_ = 0;
    double initStart_ = 0;
    double ready_ = 0;
};

// Whether QEMU can be started at all here; why not, when it cannot.
bool QemuRuns(const std::string& qemu, std::string& why);

// Spawns argv (a path, or a name looked up in PATH) with standard input from
// the null device and standard output and error to outPath (the null device
// when empty), which is emptied first unless append; -1 with errno set when
// it cannot be started.
pid_t Spawn(const std::vector<std::string>& argv, const std::string& outPath, bool append = false);

// The lines of text, without their line ends.
std::vector<std::string> Lines(const std::string& text);

// Status a guest tier ends with, for ctest, when QEMU cannot run here at all.
inline constexpr int kSkipStatus = 77;

// A guest tier's main: kSkipStatus (with a line saying why) where QEMU cannot
// run at all; otherwise the tests, with the environment that environment()
// makes for their guest.
int RunGuestTier(int argc, char** argv,
                 const std::function<::testing::Environment*()>& environment);

}  // namespace tolvi::guest
