#include "tolvi/hostname.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "configuration/components.hpp"
#include "logging/logger.hpp"
#include "tolvi/modes.hpp"
#include "utils/error.hpp"
#include "utils/fd.hpp"
#include "utils/fileio.hpp"
#include "utils/quote.hpp"
#include "utils/shell.hpp"

namespace tolvi {

namespace {

// What an append is measured against: the size of the regular file it goes
// to (0 when there is none yet) and whether the file ends without a line end.
struct FileEnd {
    bool appendable = false;  // a regular file, or none at all
    off_t size = 0;
    bool lacksLineEnd = false;
};

// The last byte of the open regular file fd of size bytes, or '\n' when it
// cannot be read or the file is empty.
char lastByte(int fd, off_t size) {
    char c = '\n';
    if (size > 0 && ::pread(fd, &c, 1, size - 1) != 1) {
        c = '\n';
    }
    return c;
}

FileEnd fileEnd(const std::string& target) {
    FileEnd end;
    struct stat st {};
    if (::lstat(target.c_str(), &st) != 0) {
        end.appendable = errno == ENOENT;
        return end;
    }
    if (!S_ISREG(st.st_mode)) {
        return end;
    }
    UniqueFd file(::open(target.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!file.valid()) {
        return end;
    }
    if (::fstat(file.get(), &st) == 0 && S_ISREG(st.st_mode)) {
        end.appendable = true;
        end.size = st.st_size;
        end.lacksLineEnd = lastByte(file.get(), st.st_size) != '\n';
    }
    return end;
}

// Cuts target back to size when it grew past it and lost its final line end.
Error cutBackHalfLine(const std::string& target, off_t size) {
    struct stat st {};
    if (::lstat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= size) {
        return {};
    }
    UniqueFd file(::open(target.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
    if (!file.valid()) {
        return SysError("open", target, errno);
    }
    const int fd = file.get();
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > size &&
        lastByte(fd, st.st_size) != '\n' && ::ftruncate(fd, size) != 0) {
        return SysError("truncate", target, errno);
    }
    return {};
}

// Makes what an append left durable at once. Unsynced, the grown size can
// reach the disk before the bytes (other files' syncs commit it), and a power
// cut then leaves a run of NULs where the line was, which every later run,
// not finding the line, appends after.
void syncAppended(const std::string& target) {
    UniqueFd file(::open(target.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (file.valid() && ::fstat(file.get(), &st) == 0 && S_ISREG(st.st_mode)) {
        ::fsync(file.get());
    }
    // A file the append made is durable only with its folder's entry.
    SyncDir(DirName(target));
}

}  // namespace

std::string hostnameCommand() {
    return std::string(components::kHostnamectl) + " set-hostname " +
           components::kManagementHostname + " --static --transient";
}

std::string appendLineCommand(std::string_view needle, std::string_view line,
                              const std::string& path, bool lineEndFirst) {
    const std::string file = ShellWordForPath(path);
    // The line end comes last, so a short write shows as a file that lacks
    // its final line end.
    const std::string append =
        lineEndFirst ? "printf '\\n%s\\n' " + ShellQuote(line) : "echo " + ShellQuote(line);
    return "/bin/grep -q -F " + ShellQuote(needle) + " " + file + " || " + append + " >> " + file;
}

std::string hostsLineCommand(const std::string& hostsPath, bool lineEndFirst) {
    return appendLineCommand(components::kManagementHostname,
                             std::string("127.0.0.1 ") + components::kManagementHostname, hostsPath,
                             lineEndFirst);
}

void execLineAppend(const std::string& path,
                    const std::function<std::string(bool lineEndFirst)>& command) {
    // The shell's >> follows links; the size is taken where it writes.
    const std::string target = ResolveFinalLink(path);
    const FileEnd before = fileEnd(target);
    ExecCmd(command(before.lacksLineEnd));
    if (!before.appendable) {
        return;
    }
    if (Error err = cutBackHalfLine(target, before.size)) {
        Log->error("cut " + path + " back after a failed append: " + err.text());
    }
    syncAppended(target);
}

void addHostsLine(const std::string& hostsPath) {
    execLineAppend(hostsPath,
                   [&](bool lineEndFirst) { return hostsLineCommand(hostsPath, lineEndFirst); });
}

void setHostname(const std::string& hostsPath) {
    ExecCmd(hostnameCommand());
    addHostsLine(hostsPath);
}

void doSetHostname() {
    setHostname();
}

}  // namespace tolvi
