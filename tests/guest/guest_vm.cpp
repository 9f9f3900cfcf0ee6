/*
 * Drives a QEMU guest from the host side. HostEnd is one Unix stream socket client that buffers
 * received bytes until Take empties them. GuestVm::Boot spawns QEMU with a QMP monitor and two
 * virtio serial ports backed by sockets, connects the control port, and waits for the init's
 * "ready" line. Run sends each script as "length\nscript" and expects a "status length\n" head
 * followed by exactly that many bytes of output. Check, Put, Get, Exists and WaitHostConnected all
 * go through Run, so control calls must not overlap; a timed-out script disconnects the control
 * port, and every later call then throws.
 */
#include "guest_vm.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <thread>
#include <vector>

#include "utils/quote.hpp"

extern char** environ;

namespace tolvi::guest {

namespace {

using Clock = std::chrono::steady_clock;

// Must be called straight after the failing call, before anything else can overwrite errno.
std::string Errno(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

// Clamps at zero because a negative timeout passed to poll means wait forever; an expired deadline
// therefore gives a single non-blocking check.
milliseconds Left(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? left : milliseconds(0);
}

// Waits for pid up to timeout; true (and the status) when it ended.
bool WaitFor(pid_t pid, milliseconds timeout, int& status) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        // An error other than EINTR, such as ECHILD for a pid already reaped, counts as ended so
        // callers never wait forever; status is then left as it was.
        if (r == pid || (r < 0 && errno != EINTR)) {
            return true;
        }
        if (Clock::now() >= deadline) {
            return false;
        }
        // WNOHANG never blocks, so the deadline is checked by polling every 20 ms.
        std::this_thread::sleep_for(milliseconds(20));
    }
}

}  // namespace

HostEnd::~HostEnd() {
    Disconnect();
}

void HostEnd::Connect() {
    // Drops any earlier connection first, so a second Connect replaces the descriptor instead of
    // leaking it.
    Disconnect();
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        throw GuestError(Errno("socket"));
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // sun_path must also hold the terminating null, hence >=; the memcpy below copies size + 1
    // bytes to include it.
    if (path_.size() >= sizeof addr.sun_path) {
        ::close(fd);
        throw GuestError("socket path too long: " + path_);
    }
    std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        // The message is built before close, which could change errno.
        std::string e = Errno("connect " + path_);
        ::close(fd);
        throw GuestError(e);
    }
    fd_ = fd;
}

void HostEnd::Disconnect() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

void HostEnd::Send(std::string_view bytes) {
    if (fd_ < 0) {
        throw GuestError("send on a disconnected host end");
    }
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE
        // that would end the test process; the loop resends what a partial send left over.
        ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw GuestError(Errno("send " + path_));
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
}

// True when bytes were appended or recv was interrupted; false on a timeout, on a disconnected
// end, or when the peer closed (recv gives 0), which callers cannot tell apart.
bool HostEnd::receiveSome(milliseconds timeout) {
    if (fd_ < 0) {
        return false;
    }
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(timeout.count()));
    if (r < 0 && errno != EINTR) {
        throw GuestError(Errno("poll " + path_));
    }
    if (r <= 0) {
        return false;
    }
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) {
            return true;
        }
        throw GuestError(Errno("recv " + path_));
    }
    if (n == 0) {
        return false;
    }
    // Bytes accumulate across calls; only Take clears them.
    received_.append(buf, static_cast<size_t>(n));
    return true;
}

// The search covers everything buffered, including bytes left from earlier reads, so text already
// present returns true without reading. On a timeout or close the buffer is checked once more, so
// a final read that brought the text still counts.
bool HostEnd::ReceiveUntil(std::string_view text, milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    while (received_.find(text) == std::string::npos) {
        if (Clock::now() >= deadline || !receiveSome(Left(deadline))) {
            return received_.find(text) != std::string::npos;
        }
    }
    return true;
}

// count is compared with the whole buffer, including bytes received before this call.
bool HostEnd::ReceiveAtLeast(size_t count, milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    while (received_.size() < count) {
        if (Clock::now() >= deadline || !receiveSome(Left(deadline))) {
            return received_.size() >= count;
        }
    }
    return true;
}

void HostEnd::ReceiveFor(milliseconds time) {
    auto deadline = Clock::now() + time;
    while (Clock::now() < deadline) {
        if (!receiveSome(Left(deadline)) && fd_ >= 0 && Clock::now() < deadline) {
            // The peer closed: nothing more can come.
            return;
        }
    }
}

// The swap leaves received_ empty, so the next wait starts from nothing.
std::string HostEnd::Take() {
    std::string out;
    out.swap(received_);
    return out;
}

// Standard input comes from /dev/null, standard output goes to outPath (or /dev/null when empty),
// and standard error is duplicated onto it; append chooses O_APPEND over truncation. posix_spawnp
// searches PATH and returns its error instead of setting errno, hence the copy into errno before
// returning -1.
pid_t Spawn(const std::vector<std::string>& argv, const std::string& outPath, bool append) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.empty() ? "/dev/null" : outPath.c_str(),
                                     O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC), 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) {
        // The exec interface takes char*; the strings in argv outlive the spawn call.
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        errno = rc;
        return -1;
    }
    return pid;
}

// getline drops each newline and yields no empty last entry: "a\nb\n" gives {"a", "b"}, and "a\nb"
// gives the same.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        lines.push_back(line);
    }
    return lines;
}

// The QEMU check runs before the environment factory is called, so a skipped run never builds or
// boots a guest.
int RunGuestTier(int argc, char** argv,
                 const std::function<::testing::Environment*()>& environment) {
    ::testing::InitGoogleTest(&argc, argv);
    std::string why;
    if (!QemuRuns("qemu-system-x86_64", why)) {
        std::printf("SKIPPED: QEMU cannot run here: %s\n", why.c_str());
        return kSkipStatus;
    }
    ::testing::AddGlobalTestEnvironment(environment());
    return RUN_ALL_TESTS();
}

bool QemuRuns(const std::string& qemu, std::string& why) {
    // Output is discarded; only the exit status matters, with 30 s allowed before the process is
    // killed and reaped.
    pid_t pid = Spawn({qemu, "-version"}, "");
    if (pid < 0) {
        why = Errno("cannot start " + qemu);
        return false;
    }
    int status = 0;
    if (!WaitFor(pid, seconds(30), status)) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        why = qemu + " -version did not end";
        return false;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        why = qemu + " -version failed";
        return false;
    }
    return true;
}

std::unique_ptr<GuestVm> GuestVm::Boot(const Config& config, seconds timeout) {
    std::unique_ptr<GuestVm> vm(new GuestVm());
    vm->config_ = config;
    // Unix socket paths are short; the build folder may not be.
    std::string tmpl = "/tmp/tolvi-guest-XXXXXX";
    // A given runDir is kept afterwards; otherwise mkdtemp makes a fresh folder under /tmp that
    // the destructor removes.
    if (!config.runDir.empty()) {
        vm->runDir_ = config.runDir;
        vm->keepRunDir_ = true;
    } else if (::mkdtemp(tmpl.data()) == nullptr) {
        throw GuestError(Errno("mkdtemp"));
    } else {
        vm->runDir_ = tmpl;
    }

    const std::string control = vm->runDir_ + "/control.sock";
    std::vector<std::string> argv = {
        config.qemu,
        "-nodefaults",
        "-no-user-config",
        "-machine",
        "pc,accel=tcg",
        // Lets a binary built for a newer x86-64 level run under TCG.
        "-cpu",
        "max",
        "-smp",
        "1",
        "-m",
        std::to_string(config.memoryMiB),
        "-display",
        "none",
        "-no-reboot",
        // The monitor, through which Reboot lets one guest reset restart the machine.
        "-qmp",
        "unix:" + vm->qmpSocket() + ",server=on,wait=off",
        "-kernel",
        config.kernel,
        "-initrd",
        config.initrd,
        "-append",
        config.append,
        "-serial",
        "file:" + config.consoleLog,
        "-device",
        "virtio-serial-pci,id=vs0",
        "-chardev",
        "socket,id=agent,path=" + vm->agentSocket() + ",server=on,wait=off",
        "-device",
        std::string("virtserialport,bus=vs0.0,chardev=agent,name=") + kAgentPortName,
        "-chardev",
        "socket,id=control,path=" + control + ",server=on,wait=off",
        "-device",
        std::string("virtserialport,bus=vs0.0,chardev=control,name=") + kControlPortName,
    };
    // Extra arguments come last, after all the built ones.
    argv.insert(argv.end(), config.extraArgs.begin(), config.extraArgs.end());
    auto start = Clock::now();
    // QEMU's own output goes to qemuLog, truncated at each boot.
    vm->qemu_ = Spawn(argv, config.qemuLog);
    if (vm->qemu_ < 0) {
        throw GuestError(Errno("cannot start " + config.qemu));
    }

    // QEMU makes the socket a moment after it starts.
    auto deadline = start + timeout;
    // One deadline bounds both this connect loop and the wait for the ready line. Each failed
    // connect checks whether QEMU already ended, then retries every 50 ms, rethrowing the last
    // connect error at the deadline.
    vm->control_ = std::make_unique<HostEnd>(control);
    for (;;) {
        try {
            vm->control_->Connect();
            break;
        } catch (const GuestError&) {
            int status = 0;
            // A zero timeout makes WaitFor a single non-blocking check that also reaps QEMU if it
            // ended.
            if (WaitFor(vm->qemu_, milliseconds(0), status)) {
                vm->qemu_ = -1;
                throw GuestError("QEMU ended before the guest started; see " + config.qemuLog);
            }
            if (Clock::now() >= deadline) {
                throw;
            }
            std::this_thread::sleep_for(milliseconds(50));
        }
    }
    if (!vm->control_->ReceiveUntil("\n", Left(deadline))) {
        throw GuestError("the guest's init did not become ready; see " + config.consoleLog);
    }
    vm->bootSeconds_ = std::chrono::duration<double>(Clock::now() - start).count();
    std::string ready = vm->control_->Take();
    long readyCs = 0;
    long startCs = 0;
    // The init's first line carries two guest uptimes in hundredths of a second: "ready 412 387"
    // gives readySeconds 4.12 and initStartSeconds 3.87. bootSeconds, by contrast, is host time
    // since QEMU was spawned.
    if (std::sscanf(ready.c_str(), "ready %ld %ld", &readyCs, &startCs) != 2) {
        throw GuestError("unexpected first line from the guest: " + ready);
    }
    vm->ready_ = static_cast<double>(readyCs) / 100.0;
    vm->initStart_ = static_cast<double>(startCs) / 100.0;
    return vm;
}

GuestVm::~GuestVm() {
    powerOff();
    if (!runDir_.empty() && !keepRunDir_) {
        std::error_code ec;
        std::filesystem::remove_all(runDir_, ec);
    }
}

// Asks the init to run "poweroff -f", framed the same way as a Run script, without waiting for an
// answer; if QEMU has not ended 10 s later it is killed and reaped.
void GuestVm::powerOff() {
    if (qemu_ < 0) {
        return;
    }
    try {
        if (control_ && control_->connected()) {
            const std::string script = "poweroff -f";
            control_->Send(std::to_string(script.size()) + "\n" + script);
        }
    } catch (const GuestError&) {
        // QEMU is killed below all the same.
    }
    int status = 0;
    if (!WaitFor(qemu_, seconds(10), status)) {
        ::kill(qemu_, SIGKILL);
        ::waitpid(qemu_, &status, 0);
    }
    qemu_ = -1;
}

// Each command opens its own monitor connection, and each step needs a reply containing "return"
// within 10 s; a reply carrying "error" instead makes it throw.
void GuestVm::qmp(const std::string& command) {
    HostEnd monitor(qmpSocket());
    monitor.Connect();
    // The greeting, then the capabilities handshake that opens command mode.
    if (!monitor.ReceiveUntil("\n", seconds(10))) {
        throw GuestError("no greeting on QEMU's monitor: " + monitor.received());
    }
    monitor.Take();
    for (const std::string& c : {std::string(R"({"execute":"qmp_capabilities"})"), command}) {
        monitor.Send(c + "\n");
        if (!monitor.ReceiveUntil("\"return\"", seconds(10))) {
            throw GuestError("QEMU's monitor refused " + c + ": " + monitor.received());
        }
        monitor.Take();
    }
}

double GuestVm::Reboot(seconds timeout) {
    if (!control_ || !control_->connected()) {
        throw GuestError("the control port is closed");
    }
    // With the action set to reset, the guest's reboot restarts the machine instead of ending QEMU
    // under -no-reboot; the control socket connection stays open across the reset.
    qmp(R"({"execute":"set-action","arguments":{"reboot":"reset"}})");
    auto start = Clock::now();
    // The init never answers this script: the next line on the control port
    // is the new init's "ready".
    const std::string script = "busybox reboot -f";
    control_->Send(std::to_string(script.size()) + "\n" + script);
    // took runs from sending the script to the new init's ready line, not from the reset itself.
    bool ready = control_->ReceiveUntil("\n", timeout);
    double took = std::chrono::duration<double>(Clock::now() - start).count();
    // The shutdown action is restored before the ready line is checked, so later poweroffs end
    // QEMU again even when this reboot failed.
    qmp(R"({"execute":"set-action","arguments":{"reboot":"shutdown"}})");
    std::string line = control_->Take();
    long readyCs = 0;
    long startCs = 0;
    if (!ready || std::sscanf(line.c_str(), "ready %ld %ld", &readyCs, &startCs) != 2) {
        control_->Disconnect();
        throw GuestError("the guest's init did not become ready again after the reboot (" + line +
                         "); see " + config_.consoleLog);
    }
    ready_ = static_cast<double>(readyCs) / 100.0;
    initStart_ = static_cast<double>(startCs) / 100.0;
    return took;
}

// Setting qemu_ to -1 after a successful wait keeps powerOff and Kill from waiting on or
// signalling a reaped pid.
bool GuestVm::WaitEnded(seconds timeout) {
    if (qemu_ < 0) {
        return true;
    }
    int status = 0;
    if (!WaitFor(qemu_, timeout, status)) {
        return false;
    }
    qemu_ = -1;
    return true;
}

void GuestVm::Kill() {
    if (qemu_ < 0) {
        return;
    }
    ::kill(qemu_, SIGKILL);
    int status = 0;
    ::waitpid(qemu_, &status, 0);
    qemu_ = -1;
}

RunResult GuestVm::Run(std::string_view script, seconds timeout) {
    if (!control_ || !control_->connected()) {
        throw GuestError("the control port is closed");
    }
    // Framing example: the script "ls /" goes out as "4\nls /". An answer such as "0 4\nbin\n"
    // gives status 0 and output "bin\n".
    control_->Send(std::to_string(script.size()) + "\n" + std::string(script));
    auto deadline = Clock::now() + timeout;
    if (!control_->ReceiveUntil("\n", Left(deadline))) {
        // The init is stuck in this script: nothing later can be trusted.
        control_->Disconnect();
        throw GuestError("no answer from the guest within " + std::to_string(timeout.count()) +
                         " s to: " + std::string(script));
    }
    // head keeps its newline, so head.size() is exactly where the output starts.
    std::string head = control_->received().substr(0, control_->received().find('\n') + 1);
    RunResult result;
    size_t length = 0;
    if (std::sscanf(head.c_str(), "%d %zu", &result.status, &length) != 2) {
        throw GuestError("bad answer head from the guest: " + head);
    }
    // The output may itself contain newlines, so its length comes from the head, not from line
    // ends.
    if (!control_->ReceiveAtLeast(head.size() + length, Left(deadline))) {
        control_->Disconnect();
        throw GuestError("short answer from the guest to: " + std::string(script));
    }
    std::string all = control_->Take();
    result.output = all.substr(head.size(), length);
    // Extra bytes would mean answers are out of step with scripts, leaving every later reply
    // misread.
    if (all.size() > head.size() + length) {
        throw GuestError("the guest said more than it was asked: " +
                         all.substr(head.size() + length));
    }
    return result;
}

std::string GuestVm::Check(std::string_view script, seconds timeout) {
    RunResult r = Run(script, timeout);
    if (r.status != 0) {
        throw GuestError("guest script failed with status " + std::to_string(r.status) + ": " +
                         std::string(script) + "\n" + r.output);
    }
    return r.output;
}

void GuestVm::Put(const std::string& path, std::string_view content) {
    // The content becomes a printf format: plain characters stand as they
    // are, every other byte as an octal escape, so the script is one line of
    // ASCII and the file gets exactly the bytes.
    std::string escaped;
    char buf[8];
    for (char ch : content) {
        auto c = static_cast<unsigned char>(ch);
        // Single quotes, percent signs and backslashes all take the octal path, so the content can
        // neither end the single-quoted shell string early nor act as a printf conversion: "a'b\n"
        // becomes a\047b\012.
        if (c != 0 && (std::isalnum(c) || std::strchr(" .,:_=-/", c) != nullptr)) {
            escaped += static_cast<char>(c);
        } else {
            std::snprintf(buf, sizeof buf, "\\%03o", c);
            escaped += buf;
        }
    }
    std::string dir = std::filesystem::path(path).parent_path().string();
    Check("mkdir -p " + ShellQuote(dir) + " && printf '" + escaped + "' >" + ShellQuote(path));
}

std::string GuestVm::Get(const std::string& path) {
    // Uses Run rather than Check so the error names the path; a missing file throws.
    RunResult r = Run("cat " + ShellQuote(path));
    if (r.status != 0) {
        throw GuestError("cannot read " + path + " in the guest: " + r.output);
    }
    return r.output;
}

bool GuestVm::Exists(const std::string& path) {
    // Only the exit status of the test is used; no output is expected.
    return Run("[ -e " + ShellQuote(path) + " ]").status == 0;
}

void GuestVm::WaitHostConnected(bool connected, seconds timeout) {
    // The host waits 10 s longer than the guest's own limit, so the guest's host_connected reports
    // the timeout first.
    Check("host_connected " + std::string(connected ? "1" : "0") + " " +
              std::to_string(timeout.count()),
          timeout + seconds(10));
}

}  // namespace tolvi::guest
