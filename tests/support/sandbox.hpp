#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/fakes.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace tolvi::testing {

// Settings of one run inside a sandbox. The with* setters chain:
// RunOptions().withUmask(077).withEnv("TZ", "UTC").
struct RunOptions {
    // Added to the otherwise empty environment, in order; PATH is preset to
    // Sandbox::kPath and a PATH given here replaces it.
    std::vector<std::pair<std::string, std::string>> env;
    std::string cwd = "/";
    // run(): the program word, resolved inside as execvp does (a relative
    // path against cwd, a bare name through PATH). Empty: Sandbox::program().
    std::string argv0;
    mode_t umask = 022;
    // Standard error is a pseudo-terminal (raw mode) instead of a pipe.
    bool stderrTerminal = false;
    // run() and exec() kill the run after this long and fail the test.
    std::chrono::milliseconds timeout{20000};

    RunOptions& withEnv(std::string name, std::string value);
    RunOptions& withCwd(std::string dir);
    RunOptions& withArgv0(std::string word);
    RunOptions& withUmask(mode_t mask);
    RunOptions& withStderrTerminal();
    RunOptions& withTimeout(std::chrono::milliseconds limit);
};

enum class BindMode { ReadWrite, ReadOnly, Device, Tmpfs };

// A program running in a sandbox, started by Sandbox::start. The destructor
// kills the whole sandbox if it still runs and returns once every process in
// it has ended.
class SandboxProcess {
public:
    explicit SandboxProcess(std::unique_ptr<Process> process);
    ~SandboxProcess();
    SandboxProcess(const SandboxProcess&) = delete;
    SandboxProcess& operator=(const SandboxProcess&) = delete;

    // The program's process id as the test sees it; waits up to 5 seconds
    // for the program to appear and gives -1 if it has already ended.
    pid_t pid();
    // Sends signal to the program (not to the sandbox's init); false when it
    // has already ended.
    bool kill(int signal);
    // The exit status once the program has ended (128 + N for signal N);
    // nothing if it still runs after timeout.
    std::optional<int> wait(std::chrono::milliseconds timeout) { return process_->wait(timeout); }
    bool running() const { return process_->running(); }
    // Standard output and standard error so far.
    std::string out() const { return process_->out(); }
    std::string err() const { return process_->err(); }
    // Waits for the end and gives the result. A run still going after
    // timeout is killed, with every process in the sandbox, and reported as
    // timedOut.
    RunResult finish(std::chrono::milliseconds timeout = std::chrono::milliseconds(20000));

private:
    // Kills the sandbox's init, which ends every process in it; the
    // bubblewrap monitor then exits once they are all gone.
    void killSandbox();

    std::unique_ptr<Process> process_;
    int initFd_ = -1;     // pidfd of the sandbox's init
    int programFd_ = -1;  // pidfd of the program, once looked up
    pid_t programPid_ = -1;
};

// A fresh root tree for one test, and runs of the built tolvi binary inside it
// under bubblewrap: own mount, UTS, PID, IPC, network and user namespaces (the
// user being root mapped to the caller), the host's /usr read-only with the
// tree's own /usr/local over it, /bin, /lib and /lib64 as links into /usr, a
// fresh /proc with /proc/sys read-only, and a private /dev holding an empty
// /dev/virtio-ports. The environment is empty but for PATH and what the test
// adds. Recording fakes stand in for systemctl, hostnamectl, rabbitmqctl,
// grub2-mkconfig (first on PATH) and /sbin/sysctl.
//
// Paths called "inside" are absolute paths as the sandboxed program sees
// them; host(inside) is where the test finds them.
//
// The tree holds: /etc with logrotate.d, sysconfig/network-scripts and
// systemd/system; /var/log; /var/lib; /usr/local/bin and /usr/local/sbin;
// /boot/grub2; /tmp (mode 1777); /sbin (the fake sysctl); /opt/tolvi. No
// /etc/hosts, no properties file, no /etc/default/grub: tests add what they
// need.
class Sandbox {
public:
    // Where the built binary is bound, read-only, unless a test moves it.
    static constexpr const char* kProgram = "/opt/tolvi/tolvi";
    static constexpr const char* kPath =
        "/fakebin:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

    // The host path of the built tolvi binary.
    static std::string BuiltBinary();
    // Empty when sandboxes can be made here; otherwise why not (tried once).
    static const std::string& Unavailable();

    Sandbox();
    ~Sandbox();
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;

    // The tree on the host.
    const std::string& root() const { return root_; }
    std::string host(const std::string& inside) const;

    // Files in the tree. Failures fail the test.
    // Writes content with exactly these permission bits, making parent folders.
    void write(const std::string& inside, const std::string& content, int mode = 0644) const;
    std::string read(const std::string& inside) const;
    bool exists(const std::string& inside) const;  // lstat: a dangling link exists
    bool isDirectory(const std::string& inside) const;
    // The permission bits (07777 mask), or -1 when there is no such file.
    int mode(const std::string& inside) const;
    // Makes the folder and its parents; the folder itself gets exactly mode.
    void mkdir(const std::string& inside, int mode = 0755) const;
    void chmod(const std::string& inside, int mode) const;
    void remove(const std::string& inside) const;  // recursive; no error if missing
    void symlink(const std::string& target, const std::string& inside) const;
    // Names in a folder, sorted.
    std::vector<std::string> list(const std::string& insideDir) const;

    // Binds a host path over inside for the runs that follow (after the tree
    // and /dev are set up, in the order given). Device binds let the program
    // open device nodes, for instance a Pty slave at the channel path.
    void bind(const std::string& hostPath, const std::string& inside,
              BindMode mode = BindMode::ReadWrite);
    // Binds the tree's own inside path over itself read-only: even root gets
    // "read-only file system" there.
    void makeReadOnly(const std::string& inside);
    // Mounts an empty tmpfs of at most bytes (a whole number of pages) over
    // inside for the runs that follow, in order with the binds: what the tree
    // holds there is hidden, so the command run inside fills it.
    void mountTmpfs(const std::string& inside, size_t bytes);

    // The program run() starts.
    const std::string& program() const { return program_; }
    // Binds the built binary read-only at inside and makes it the program.
    void setProgram(const std::string& inside);
    // Copies a binary (the built one by default) into the tree as a real file
    // with mode 0755 and makes it the program; the test may then change it
    // through host(inside).
    void copyBinary(const std::string& inside, const std::string& hostSource = BuiltBinary());

    // Runs the program with these words after the program word and waits for
    // the end.
    RunResult run(const std::vector<std::string>& args, const RunOptions& options = {});
    // Runs any command inside the sandbox; argv[0] is looked up inside.
    RunResult exec(const std::vector<std::string>& argv, const RunOptions& options = {});
    // Starts the program (or any command) and returns at once.
    std::unique_ptr<SandboxProcess> start(const std::vector<std::string>& args,
                                          const RunOptions& options = {});
    std::unique_ptr<SandboxProcess> startCommand(const std::vector<std::string>& argv,
                                                 const RunOptions& options = {});

    // Fakes. A reply for exact arguments comes before one for any arguments;
    // setting a reply again replaces it. program is the name without folder
    // ("systemctl", "sysctl").
    void fake(const std::string& program, const FakeReply& reply);
    void fake(const std::string& program, const std::vector<std::string>& args,
              const FakeReply& reply);
    // Puts one more recording fake at inside (for instance "/fakebin/logrotate").
    void addFake(const std::string& inside) const;
    // Every fake's calls so far, in order.
    std::vector<FakeCall> calls() const;
    void clearCalls() const;

    // The full bubblewrap command line for argv (for diagnostics).
    std::vector<std::string> bwrapCommand(const std::vector<std::string>& argv,
                                          const RunOptions& options) const;

private:
    struct Bind {
        std::string source;
        std::string target;
        BindMode mode;
        size_t size = 0;  // Tmpfs only
    };
    void writeReply(const std::string& dir, const FakeReply& reply) const;

    TempDir dir_;
    std::string root_;
    std::string program_ = kProgram;
    std::string programSource_;  // bound at program_; empty when copied in
    std::vector<Bind> binds_;
    std::map<std::string, std::string> exactReplies_;  // program + key -> folder
};

// Every path of the box's tree that skip does not pass over (all when skip
// is empty), as seen inside ("/etc/hosts"), with its content, its link
// target ("link TARGET") or "dir".
std::map<std::string, std::string> TreeSnapshot(
    const Sandbox& box, const std::function<bool(const std::string& inside)>& skip = {});

// A fixture base that skips its tests, reported as skipped, where bubblewrap
// cannot make namespaces, and otherwise gives each test a fresh box.
class SandboxTest : public ::testing::Test {
protected:
    void SetUp() override;
    Sandbox box;
};

// Polls condition every 10 ms until it holds (true) or timeout passes (false).
bool Eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));

}  // namespace tolvi::testing
