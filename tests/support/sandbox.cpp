/*
 * Builds and runs a bubblewrap sandbox for end-to-end tests. Sandbox lays out a root tree under
 * dir_ with fake programs whose calls and replies live in the fake state directory, and host()
 * maps paths inside the sandbox to host paths. bwrapCommand turns the tree, the recorded binds and
 * the run options into a bwrap command line. startCommand runs that as a Process with an info pipe
 * and wraps it in a SandboxProcess, which uses pidfds from the info to signal the sandbox's init
 * and the program. run, exec and start differ only in whether the program path is put in front and
 * whether they wait.
 */
#include "support/sandbox.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace tolvi::testing {

namespace fs = std::filesystem;

namespace {

// Strips leading slashes so the path joins root_; "/" and "" give an empty string, which host maps
// to root_ itself.
std::string Relative(const std::string& inside) {
    size_t start = inside.find_first_not_of('/');
    return start == std::string::npos ? std::string() : inside.substr(start);
}

void WriteExactly(const std::string& path, const std::string& content, int mode) {
    std::error_code ec;
    // Parent directories are made first; if that fails, the open below reports it.
    fs::create_directories(fs::path(path).parent_path(), ec);
    // Created as 0600 and then set with fchmod, so the final mode is exact whatever the umask.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        ADD_FAILURE() << "open " << path << ": " << std::strerror(errno);
        return;
    }
    std::string_view rest = content;
    while (!rest.empty()) {
        ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            ADD_FAILURE() << "write " << path << ": " << std::strerror(errno);
            break;
        }
        rest.remove_prefix(static_cast<size_t>(n));
    }
    if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) {
        ADD_FAILURE() << "chmod " << path << ": " << std::strerror(errno);
    }
    ::close(fd);
}

// Lets the test user remove the tree even where the program left folders
// without search or write permission (root needs no such help).
void MakeRemovable(const std::string& top) {
    // The top is opened up first so the walk can enter it; an error just ends the walk, and
    // removal goes as far as it can.
    std::error_code ec;
    ::chmod(top.c_str(), 0700);
    for (auto it = fs::recursive_directory_iterator(top, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // Symlinks are passed over because chmod through them would change their targets.
        if (it->is_directory(ec) && !it->is_symlink(ec)) {
            ::chmod(it->path().c_str(), 0700);
        }
    }
}

// Through syscall(): glibc 2.36's <sys/pidfd.h> lacks C linkage for C++.
int PidfdOpen(pid_t pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

bool PidfdSignal(int fd, int signal) {
    return ::syscall(SYS_pidfd_send_signal, fd, signal, nullptr, 0) == 0;
}

// Example: info {"child-pid": 42} gives 42; without the key or a digit after it, the result is -1.
pid_t ParseChildPid(const std::string& info) {
    const std::string key = "\"child-pid\":";
    size_t at = info.find(key);
    if (at == std::string::npos) {
        return -1;
    }
    at = info.find_first_of("0123456789", at + key.size());
    if (at == std::string::npos) {
        return -1;
    }
    return static_cast<pid_t>(std::stol(info.substr(at)));
}

}  // namespace

// The with* setters return *this so calls chain; withEnv appends, keeping the order and any
// repeated names.
RunOptions& RunOptions::withEnv(std::string name, std::string value) {
    env.emplace_back(std::move(name), std::move(value));
    return *this;
}
RunOptions& RunOptions::withCwd(std::string dir) {
    cwd = std::move(dir);
    return *this;
}
RunOptions& RunOptions::withArgv0(std::string word) {
    argv0 = std::move(word);
    return *this;
}
RunOptions& RunOptions::withUmask(mode_t mask) {
    umask = mask;
    return *this;
}
RunOptions& RunOptions::withStderrTerminal() {
    stderrTerminal = true;
    return *this;
}
RunOptions& RunOptions::withTimeout(std::chrono::milliseconds limit) {
    timeout = limit;
    return *this;
}

SandboxProcess::SandboxProcess(std::unique_ptr<Process> process) : process_(std::move(process)) {
    // A pidfd keeps naming this very process even after its id is reused.
    if (pid_t init = ParseChildPid(process_->info()); init > 0) {
        initFd_ = PidfdOpen(init);
    }
}

SandboxProcess::~SandboxProcess() {
    if (process_->running()) {
        killSandbox();
        // Bubblewrap's monitor exits once its init is reaped, which is after
        // every process in the sandbox has ended.
        process_->wait(std::chrono::seconds(10));
    }
    // The Process is destroyed, joining its reader, before the pidfds are closed.
    process_.reset();
    for (int fd : {initFd_, programFd_}) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
}

void SandboxProcess::killSandbox() {
    // SIGKILL to the pid namespace's init ends every process in it; with no pidfd, or if that
    // signal fails, only the bubblewrap monitor is killed.
    if (initFd_ < 0 || !PidfdSignal(initFd_, SIGKILL)) {
        ::kill(process_->childPid(), SIGKILL);
    }
}

RunResult SandboxProcess::finish(std::chrono::milliseconds timeout) {
    // If the sandbox has already ended, finish with a zero timeout only collects the result.
    if (process_->wait(timeout)) {
        return process_->finish(std::chrono::milliseconds(0));
    }
    killSandbox();
    // Waits with no practical limit and relies on the kill to end the sandbox; the status of that
    // kill is replaced with -1.
    RunResult result = process_->finish(std::chrono::hours(1));
    result.status = -1;
    result.timedOut = true;
    return result;
}

pid_t SandboxProcess::pid() {
    // Once found, the id is cached; without an init pidfd there is no way to look it up, so the
    // stored value is returned as it is.
    if (programPid_ > 0 || initFd_ < 0) {
        return programPid_;
    }
    // The sandbox's init starts the program as its first child.
    const pid_t init = ParseChildPid(process_->info());
    // The procfs children file lists a task's child ids separated by spaces; the first number read
    // is taken as the program.
    const std::string children =
        "/proc/" + std::to_string(init) + "/task/" + std::to_string(init) + "/children";
    Eventually(
        [&] {
            std::ifstream in(children);
            pid_t first = -1;
            if (in >> first) {
                programPid_ = first;
                programFd_ = PidfdOpen(first);
                return true;
            }
            // Stops waiting early when the sandbox has ended, since no child will appear then.
            return !process_->running();
        },
        std::chrono::milliseconds(5000));
    return programPid_;
}

bool SandboxProcess::kill(int signal) {
    // Signals through the program's pidfd, so a reused id never receives it; false when the
    // program was not found or the signal failed.
    return pid() > 0 && programFd_ >= 0 && PidfdSignal(programFd_, signal);
}

std::string Sandbox::BuiltBinary() {
    return TOLVI_BINARY;
}

const std::string& Sandbox::Unavailable() {
    static const std::string reason = [] {
        Sandbox probe;
        // The function-local static runs this probe once per test binary; running /bin/true in a
        // fresh sandbox shows whether bwrap works on this host.
        RunResult r = probe.exec({"/bin/true"}, RunOptions().withTimeout(std::chrono::seconds(20)));
        if (r.status == 0) {
            return std::string();
        }
        std::string why =
            "bubblewrap cannot make the test sandbox (status " + std::to_string(r.status) + ")";
        if (!r.err.empty()) {
            why += ": " + r.err;
        }
        return why;
    }();
    return reason;
}

// The tree is built before any run: the standard directories, a sticky /tmp writable by all, the
// usr links, an empty calls log, the fake programs, and an empty executable at program_ that the
// built binary is mounted over.
Sandbox::Sandbox() : root_(dir_.path() + "/root"), programSource_(BuiltBinary()) {
    for (const char* d : {"etc/logrotate.d", "etc/sysconfig/network-scripts", "etc/systemd/system",
                          "var/log", "var/lib", "usr/local/bin", "usr/local/sbin", "boot/grub2",
                          "dev", "proc", "sbin", "opt/tolvi", "fakebin", "fakes/replies"}) {
        mkdir(std::string("/") + d);
    }
    mkdir("/tmp", 01777);
    // The links are relative, so inside the sandbox they resolve to the /usr that bwrap mounts
    // read-only from the host.
    symlink("usr/bin", "/bin");
    symlink("usr/lib", "/lib");
    symlink("usr/lib64", "/lib64");
    write("/fakes/calls", "");
    for (const std::string& name : FakedPrograms()) {
        addFake(std::string(kFakeBinDir) + "/" + name);
    }
    addFake(kFakeSysctl);
    write(program_, "", 0755);
}

Sandbox::~Sandbox() {
    MakeRemovable(dir_.path());
}

std::string Sandbox::host(const std::string& inside) const {
    std::string rel = Relative(inside);
    // Example: with root_ /t/root, "/etc/x" maps to /t/root/etc/x and "/" maps to /t/root.
    return rel.empty() ? root_ : root_ + "/" + rel;
}

void Sandbox::write(const std::string& inside, const std::string& content, int mode) const {
    WriteExactly(host(inside), content, mode);
}

std::string Sandbox::read(const std::string& inside) const {
    std::ifstream in(host(inside), std::ios::binary);
    if (!in) {
        ADD_FAILURE() << "cannot read " << inside << " in the sandbox";
        return {};
    }
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool Sandbox::exists(const std::string& inside) const {
    struct stat st {};
    // lstat does not follow a symlink, so a dangling link still counts as existing.
    return ::lstat(host(inside).c_str(), &st) == 0;
}

bool Sandbox::isDirectory(const std::string& inside) const {
    struct stat st {};
    return ::lstat(host(inside).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

int Sandbox::mode(const std::string& inside) const {
    struct stat st {};
    if (::lstat(host(inside).c_str(), &st) != 0) {
        return -1;
    }
    // Keeps the permission, setuid, setgid and sticky bits; -1 means the path is missing.
    return static_cast<int>(st.st_mode & 07777);
}

void Sandbox::mkdir(const std::string& inside, int mode) const {
    std::error_code ec;
    fs::create_directories(host(inside), ec);
    if (ec) {
        ADD_FAILURE() << "mkdir " << inside << ": " << ec.message();
        return;
    }
    // create_directories is subject to the umask, so the mode is set afterward, and only the last
    // directory gets it.
    chmod(inside, mode);
}

void Sandbox::chmod(const std::string& inside, int mode) const {
    if (::chmod(host(inside).c_str(), static_cast<mode_t>(mode)) != 0) {
        ADD_FAILURE() << "chmod " << inside << ": " << std::strerror(errno);
    }
}

void Sandbox::remove(const std::string& inside) const {
    std::error_code ec;
    fs::remove_all(host(inside), ec);
    if (ec) {
        ADD_FAILURE() << "remove " << inside << ": " << ec.message();
    }
}

void Sandbox::symlink(const std::string& target, const std::string& inside) const {
    std::error_code ec;
    fs::create_directories(fs::path(host(inside)).parent_path(), ec);
    if (::symlink(target.c_str(), host(inside).c_str()) != 0) {
        ADD_FAILURE() << "symlink " << inside << ": " << std::strerror(errno);
    }
}

std::vector<std::string> Sandbox::list(const std::string& insideDir) const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(host(insideDir), ec)) {
        names.push_back(entry.path().filename().string());
    }
    if (ec) {
        ADD_FAILURE() << "list " << insideDir << ": " << ec.message();
    }
    std::sort(names.begin(), names.end());
    return names;
}

void Sandbox::bind(const std::string& hostPath, const std::string& inside, BindMode mode) {
    // A bind is only recorded here; it takes effect at the next run, in the order added, after the
    // built-in mounts.
    binds_.push_back({hostPath, inside, mode});
}

void Sandbox::makeReadOnly(const std::string& inside) {
    // Binding the tree's own path onto itself read-only makes that subtree unwritable inside the
    // sandbox while the test can still write it from outside.
    bind(host(inside), inside, BindMode::ReadOnly);
}

void Sandbox::mountTmpfs(const std::string& inside, size_t bytes) {
    binds_.push_back({"", inside, BindMode::Tmpfs, bytes});
}

void Sandbox::setProgram(const std::string& inside) {
    program_ = inside;
    // The built binary is mounted over the new path; an empty file is made as the mount target
    // when none exists.
    programSource_ = BuiltBinary();
    if (!exists(inside)) {
        write(inside, "", 0755);
    }
}

void Sandbox::copyBinary(const std::string& inside, const std::string& hostSource) {
    std::error_code ec;
    fs::create_directories(fs::path(host(inside)).parent_path(), ec);
    fs::copy_file(hostSource, host(inside), fs::copy_options::overwrite_existing, ec);
    if (ec) {
        ADD_FAILURE() << "copy " << hostSource << " to " << inside << ": " << ec.message();
    }
    chmod(inside, 0755);
    program_ = inside;
    // An empty programSource_ stops bwrapCommand from mounting the built binary over the copy.
    programSource_.clear();
}

// Order matters because bwrap applies mounts left to right: the root bind comes first, then /usr
// and a writable /usr/local on top, then /proc with a read-only /proc/sys over it, and the test's
// binds last so they cover earlier ones.
std::vector<std::string> Sandbox::bwrapCommand(const std::vector<std::string>& argv,
                                               const RunOptions& options) const {
    std::vector<std::string> cmd = {
        "bwrap",
        // Mapped to the caller (root in CI), which keeps capabilities on host
        // objects out of reach.
        "--unshare-user", "--uid", "0", "--gid", "0", "--unshare-pid", "--unshare-uts",
        "--unshare-ipc", "--unshare-net", "--hostname", "localhost", "--die-with-parent",
        "--info-fd", "3", "--bind", root_, "/", "--ro-bind", "/usr", "/usr", "--bind",
        host("/usr/local"), "/usr/local", "--proc", "/proc",
        // A root mapped to the host's root may still write kernel settings.
        "--ro-bind", "/proc/sys", "/proc/sys", "--dev", "/dev", "--dir", "/dev/virtio-ports"};
    if (!programSource_.empty()) {
        cmd.insert(cmd.end(), {"--ro-bind", programSource_, program_});
    }
    for (const Bind& b : binds_) {
        if (b.mode == BindMode::Tmpfs) {
            // --size must come right before the --tmpfs it applies to.
            cmd.insert(cmd.end(), {"--size", std::to_string(b.size), "--tmpfs", b.target});
            continue;
        }
        const char* flag = b.mode == BindMode::ReadOnly ? "--ro-bind"
                           : b.mode == BindMode::Device ? "--dev-bind"
                                                        : "--bind";
        cmd.insert(cmd.end(), {flag, b.source, b.target});
    }
    // The environment is cleared, so only PATH and the test's variables reach the program.
    cmd.insert(cmd.end(), {"--clearenv", "--setenv", "PATH", kPath});
    for (const auto& [name, value] : options.env) {
        cmd.insert(cmd.end(), {"--setenv", name, value});
    }
    cmd.insert(cmd.end(), {"--chdir", options.cwd, "--"});
    cmd.insert(cmd.end(), argv.begin(), argv.end());
    return cmd;
}

RunResult Sandbox::run(const std::vector<std::string>& args, const RunOptions& options) {
    // When argv0 is set, it is the command bwrap runs, not only the name the program sees.
    std::vector<std::string> argv = {options.argv0.empty() ? program_ : options.argv0};
    argv.insert(argv.end(), args.begin(), args.end());
    return exec(argv, options);
}

RunResult Sandbox::exec(const std::vector<std::string>& argv, const RunOptions& options) {
    auto process = startCommand(argv, options);
    // On a timeout finish has already killed the whole sandbox; the test is then failed with the
    // standard error gathered so far.
    RunResult result = process->finish(options.timeout);
    if (result.timedOut) {
        ADD_FAILURE() << "the sandboxed run did not end within " << options.timeout.count()
                      << " ms and was killed; stderr so far:\n"
                      << result.err;
    }
    return result;
}

std::unique_ptr<SandboxProcess> Sandbox::start(const std::vector<std::string>& args,
                                               const RunOptions& options) {
    std::vector<std::string> argv = {options.argv0.empty() ? program_ : options.argv0};
    argv.insert(argv.end(), args.begin(), args.end());
    return startCommand(argv, options);
}

std::unique_ptr<SandboxProcess> Sandbox::startCommand(const std::vector<std::string>& argv,
                                                      const RunOptions& options) {
    ProcessSpec spec;
    spec.argv = bwrapCommand(argv, options);
    spec.umask = options.umask;
    spec.stderrTerminal = options.stderrTerminal;
    // The info pipe is always on because SandboxProcess needs the child pid it reports.
    spec.infoPipe = true;
    return std::make_unique<SandboxProcess>(std::make_unique<Process>(spec));
}

void Sandbox::writeReply(const std::string& dir, const FakeReply& reply) const {
    write(dir + "/out", reply.out);
    write(dir + "/err", reply.err);
    write(dir + "/status", std::to_string(reply.status) + "\n");
    // An empty script removes any earlier one, so setting a reply again replaces all of the last
    // one.
    if (reply.script.empty()) {
        remove(dir + "/script");
    } else {
        write(dir + "/script", reply.script);
    }
}

void Sandbox::fake(const std::string& program, const FakeReply& reply) {
    // This reply goes under replies/<program>/any; the exact variants below get their own
    // directories beside it.
    writeReply(std::string(kFakeStateDir) + "/replies/" + program + "/any", reply);
}

void Sandbox::fake(const std::string& program, const std::vector<std::string>& args,
                   const FakeReply& reply) {
    // The key is a tab followed by each escaped argument, so no arguments give an empty key.
    std::string key;
    for (const std::string& a : args) {
        key += '\t';
        key += EscapeFakeArg(a);
    }
    // The same program and arguments reuse their directory, so a second fake replaces the reply;
    // since operator[] has already inserted the new key, the first exact reply is named
    // exact-0001.
    std::string& dir = exactReplies_[program + key];
    if (dir.empty()) {
        char name[32];
        std::snprintf(name, sizeof name, "exact-%04zu", exactReplies_.size());
        dir = std::string(kFakeStateDir) + "/replies/" + program + "/" + name;
        write(dir + "/match", key);
    }
    writeReply(dir, reply);
}

void Sandbox::addFake(const std::string& inside) const {
    write(inside, FakeScript(kFakeStateDir), 0755);
}

std::vector<FakeCall> Sandbox::calls() const {
    return ParseFakeCalls(read(std::string(kFakeStateDir) + "/calls"));
}

void Sandbox::clearCalls() const {
    // Truncates the log so that a later calls() sees only what comes after.
    write(std::string(kFakeStateDir) + "/calls", "");
}

void SandboxTest::SetUp() {
    // Every sandbox test is skipped, not failed, when bwrap cannot run on this host.
    if (const std::string& why = Sandbox::Unavailable(); !why.empty()) {
        GTEST_SKIP() << why;
    }
}

// The condition is checked at least once, even with a zero timeout, and then every 10 ms until the
// deadline.
bool Eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (condition()) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::map<std::string, std::string> TreeSnapshot(
    const Sandbox& box, const std::function<bool(const std::string& inside)>& skip) {
    namespace fs = std::filesystem;
    std::map<std::string, std::string> files;
    const fs::path root = box.root();
    // The map keeps its keys sorted, so the walk order does not matter; the walk does not follow
    // directory symlinks, and any error throws.
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
        // Appended rather than "/" + ...: g++ 12 at -O2 and above warns of a
        // false overlap (-Wrestrict) in the insert that operator+ makes.
        std::string inside = "/";
        inside += fs::relative(it->path(), root).string();
        // continue does not stop the walk from going into a skipped directory, so skip must also
        // reject the entries under it.
        if (skip && skip(inside)) {
            continue;
        }
        if (it->is_symlink()) {
            files[inside] = "link " + fs::read_symlink(it->path()).string();
        } else if (it->is_directory()) {
            files[inside] = "dir";
        } else {
            // Regular files and any other kind of entry are read whole through the sandbox's read.
            files[inside] = box.read(inside);
        }
    }
    return files;
}

}  // namespace tolvi::testing
