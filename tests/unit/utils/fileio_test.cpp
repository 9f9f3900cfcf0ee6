/*
 * Tests WriteFileAtomic, WriteFileAtomicStream, WriteFileIfChanged and RemoveStaleTemporaries
 * against real files in a TempDir. Each test checks content, permission bits, inode numbers and
 * the exact set of directory entries left behind. A fresh inode after a write shows the target was
 * replaced by a rename; an unchanged one shows it was left alone or rewritten in place. Pipes,
 * directories, symbolic links, extended attributes and a bind-mounted target cover targets that
 * cannot simply be renamed over. The bind mount case runs in a forked child with its own mount
 * namespace and is skipped where none can be made.
 */
#include "utils/fileio.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <vector>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace tolvi {
namespace {

using testing::EndedProcess;
using testing::TempDir;

// Uses EXPECT rather than ASSERT because it returns a value; on failure the test is marked failed
// and a zeroed stat comes back, so later checks fail too.
struct stat Stat(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st;
}

// Counts every entry, hidden names included (directory_iterator skips only . and ..), so a count
// of 1 after a write proves no temporary file was left next to the target.
size_t Entries(const std::string& dir) {
    size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir)) {
        ++n;
    }
    return n;
}

TEST(WriteFileAtomicStream, WritesThePiecesInOrder) {
    // Small pieces are gathered, big ones go out as they are.
    const std::string big(size_t{200} * 1024, 'b');
    TempDir dir;
    dir.write("f", "old", 0600);
    // The producer gets a put callable and stops as soon as it returns false. The empty piece must
    // add nothing, so the file ends as "a", 200 KiB of 'b', then "c\n", with the old mode 0600
    // kept.
    Error err = WriteFileAtomicStream(dir / "f", [&](const auto& put) {
        for (std::string_view piece : {std::string_view("a"), std::string_view(big),
                                       std::string_view(""), std::string_view("c\n")}) {
            if (!put(piece)) {
                break;
            }
        }
        return Error();
    });
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(dir.read("f"), "a" + big + "c\n");
    EXPECT_EQ(Stat(dir / "f").st_mode & 07777, 0600u);
    EXPECT_EQ(Entries(dir.path()), 1u);
}

TEST(WriteFileAtomicStream, ProducerErrorLeavesTheFileAsItWas) {
    TempDir dir;
    dir.write("f", "old");
    // The 100 KiB already handed to put must not reach the target. The producer's error is
    // returned unchanged, "old" stays, and the single entry shows the temporary was removed.
    Error err = WriteFileAtomicStream(dir / "f", [](const auto& put) {
        put(std::string(size_t{100} * 1024, 'x'));
        return Error("read f: line too long");
    });
    EXPECT_EQ(err.text(), "read f: line too long");
    EXPECT_EQ(dir.read("f"), "old");
    EXPECT_EQ(Entries(dir.path()), 1u);
}

TEST(WriteFileIfChanged, LeavesAFileThatAlreadyHoldsTheContent) {
    TempDir dir;
    dir.write("f", "same\n", 0600);
    // An unchanged inode afterwards shows the file was neither replaced nor created anew when its
    // content already matches.
    ino_t before = Stat(dir / "f").st_ino;
    ASSERT_FALSE(WriteFileIfChanged(dir / "f", "same\n"));
    EXPECT_EQ(Stat(dir / "f").st_ino, before);
    EXPECT_EQ(dir.read("f"), "same\n");
}

TEST(WriteFileIfChanged, ReplacesOrCreatesOtherwise) {
    struct Case {
        const char* name;
        std::optional<std::string> before;  // none: no file
        int mode;
        int wantMode;
    };
    // The second case has the same length as "same\n", so a size check alone cannot tell the
    // contents apart. The creation mode 0644 applies only to the missing file; an existing file
    // keeps its own mode, and mode is unused when before is empty.
    const Case cases[] = {
        {"other content keeps its mode", "old\n", 0600, 0600},
        {"same size, other content", "sane\n", 0640, 0640},
        {"missing file gets the creation mode", std::nullopt, 0, 0644},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        if (c.before) {
            dir.write("f", *c.before, c.mode);
        }
        ASSERT_FALSE(WriteFileIfChanged(dir / "f", "same\n", 0644));
        EXPECT_EQ(dir.read("f"), "same\n");
        EXPECT_EQ(Stat(dir / "f").st_mode & 07777, static_cast<unsigned>(c.wantMode));
    }
}

TEST(WriteFileIfChanged, FollowsASymbolicLink) {
    TempDir dir;
    dir.write("real/f", "same\n");
    ASSERT_EQ(::symlink("real/f", (dir / "f").c_str()), 0);
    // The unchanged write must keep real/f's inode, and the changed one must write through to
    // real/f. f itself must stay a symbolic link rather than become a regular file.
    ino_t before = Stat(dir / "real/f").st_ino;
    ASSERT_FALSE(WriteFileIfChanged(dir / "f", "same\n"));
    EXPECT_EQ(Stat(dir / "real/f").st_ino, before);
    ASSERT_FALSE(WriteFileIfChanged(dir / "f", "other\n"));
    EXPECT_EQ(dir.read("real/f"), "other\n");
    struct stat st {};
    ASSERT_EQ(::lstat((dir / "f").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
}

// Unlike Stat, does not follow a final symbolic link, so a link or a pipe is seen as itself.
struct stat Lstat(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
}

// Returns the directory's file names as a set so tests can compare the whole listing regardless of
// order.
std::set<std::string> Names(const std::string& dir) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

using Writer = std::function<Error(const std::string& path, std::string_view content)>;

// Adapters giving the three write functions one signature, so one table of cases can run the same
// checks through each; kWriteStream hands the whole content to put in a single call.
const Writer kWriteAtomic = [](const std::string& path, std::string_view content) {
    return WriteFileAtomic(path, content);
};
const Writer kWriteIfChanged = [](const std::string& path, std::string_view content) {
    return WriteFileIfChanged(path, content);
};
const Writer kWriteStream = [](const std::string& path, std::string_view content) {
    return WriteFileAtomicStream(path, [content](const auto& put) {
        put(content);
        return Error();
    });
};

TEST(WriteFileAtomic, WritesATargetThatIsNoRegularFileAsItStands) {
    // A link to something other than a regular file (the usual way to disable
    // a file is a link to /dev/null) stays as it is; so does what it leads to.
    struct Case {
        const char* name;
        Writer write;
        bool viaLink;
        bool reader;      // a pipe with a reader takes the content
        const char* err;  // "" for success; PATH stands for the path written
    };
    const Case cases[] = {
        {"pipe with a reader", kWriteAtomic, false, true, ""},
        {"link to a pipe with a reader", kWriteAtomic, true, true, ""},
        {"link to a pipe, only if changed", kWriteIfChanged, true, true, ""},
        {"link to a pipe, content in pieces", kWriteStream, true, true, ""},
        {"pipe without a reader fails instead of blocking", kWriteAtomic, true, false,
         "open PATH: no such device or address"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // Each case makes a fresh FIFO with mode 0640, so the checks at the end can show the write
        // neither replaced it nor changed its mode.
        ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0640), 0);
        std::string path = dir / "pipe";
        if (c.viaLink) {
            ASSERT_EQ(::symlink("pipe", (dir / "f").c_str()), 0);
            path = dir / "f";
        }
        // O_NONBLOCK lets the read end open before any writer exists. Without a reader the
        // expected error is the text for ENXIO, which opening a FIFO for writing in non-blocking
        // mode gives when nothing reads it; a blocking open would hang instead.
        int reader = c.reader ? ::open((dir / "pipe").c_str(), O_RDONLY | O_NONBLOCK) : -1;
        Error err = c.write(path, "new\n");
        std::string want = c.err;
        // Replaces the PATH placeholder with the path actually written, so through a link the
        // message names f, e.g. "open <dir>/f: no such device or address".
        if (size_t at = want.find("PATH"); at != std::string::npos) {
            want.replace(at, 4, path);
        }
        EXPECT_EQ(err ? err.text() : "", want);
        if (reader >= 0) {
            // The zeroed 16-byte buffer keeps the 4 bytes read NUL-terminated for EXPECT_STREQ.
            char buf[16] = {};
            EXPECT_EQ(::read(reader, buf, sizeof buf), 4);
            EXPECT_STREQ(buf, "new\n");
            ::close(reader);
        }
        EXPECT_TRUE(S_ISFIFO(Lstat(dir / "pipe").st_mode));
        EXPECT_EQ(Lstat(dir / "pipe").st_mode & 07777, 0640u);
        if (c.viaLink) {
            EXPECT_TRUE(S_ISLNK(Lstat(dir / "f").st_mode));
        }
        // Only the pipe may remain, plus the link when one was made; any extra entry would be a
        // leftover temporary.
        EXPECT_EQ(Entries(dir.path()), c.viaLink ? 2u : 1u);
    }
}

TEST(WriteFileAtomic, LeavesADirectoryAlone) {
    TempDir dir;
    dir.write("d/inside", "kept\n");
    Error err = WriteFileAtomic(dir / "d", "new\n");
    // Renaming over a non-empty directory fails with EISDIR, and the error names the target. The
    // directory's content stays, and the single entry shows the temporary was cleaned up.
    EXPECT_EQ(err.text(), "rename " + (dir / "d") + ": is a directory");
    EXPECT_EQ(dir.read("d/inside"), "kept\n");
    EXPECT_EQ(Entries(dir.path()), 1u);
}

// Runs body in a child process with a mount namespace of its own and gives
// what it wrote to its pipe; nothing when such a namespace cannot be made
// here (no privilege).
std::optional<std::string> InOwnMountNamespace(const std::function<std::string()>& body) {
    int fds[2];
    if (::pipe(fds) != 0) {
        ADD_FAILURE() << "pipe";
        return std::nullopt;
    }
    pid_t child = ::fork();
    // Exit status 3 signals that unshare or making / recursively private failed, and the parent
    // turns it into nullopt. The private propagation keeps mounts made by body from reaching the
    // parent's namespace.
    if (child == 0) {
        ::close(fds[0]);
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            ::_exit(3);
        }
        // body's result goes back through the pipe. Leaving with _exit skips atexit handlers and
        // stdio flushing inherited from the test process, so the child cannot run the test
        // framework's teardown or repeat buffered output.
        std::string out = body();
        (void)!::write(fds[1], out.data(), out.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    // The parent has already closed its write end, so read returns 0 once the child exits and its
    // copy closes; with that end still open here, the loop would never finish.
    std::string out;
    char buf[512];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) {
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    // Only exit 3 means no namespace. Any other non-zero exit or a signal is reported as a
    // failure, and out is still returned.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 3) {
        return std::nullopt;
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    return out;
}

TEST(WriteFileAtomic, RewritesAFileBoundOverTheTargetInPlace) {
    // As containers provide the resolver file: the target is a mount point,
    // which cannot be renamed over.
    TempDir dir;
    // The bind mount exists only in the child's namespace. Afterwards the parent must see the new
    // content in outside/resolv.conf with its 0640 mode kept, "hidden" still in etc/resolv.conf,
    // and no temporary left in etc.
    dir.write("outside/resolv.conf", "nameserver 192.0.2.1\n", 0640);
    dir.write("etc/resolv.conf", "hidden\n");
    std::optional<std::string> result = InOwnMountNamespace([&]() -> std::string {
        // errno is returned as text so a failed bind shows up in the parent's comparison instead
        // of being lost with the child.
        if (::mount((dir / "outside/resolv.conf").c_str(), (dir / "etc/resolv.conf").c_str(),
                    nullptr, MS_BIND, nullptr) != 0) {
            return "bind: " + std::to_string(errno);
        }
        // The read-back happens inside the namespace, through the mount, and is joined to the
        // outcome as "ok|content" or "error text|content".
        Error err = WriteFileAtomic(dir / "etc/resolv.conf", "nameserver 192.0.2.53\n");
        std::string seen;
        (void)ReadFile(dir / "etc/resolv.conf", seen);
        return (err ? err.text() : "ok") + "|" + seen;
    });
    if (!result) {
        GTEST_SKIP() << "no mount namespace here";
    }
    EXPECT_EQ(*result, "ok|nameserver 192.0.2.53\n");
    EXPECT_EQ(dir.read("outside/resolv.conf"), "nameserver 192.0.2.53\n");
    EXPECT_EQ(Stat(dir / "outside/resolv.conf").st_mode & 07777, 0640u);
    EXPECT_EQ(dir.read("etc/resolv.conf"), "hidden\n");
    EXPECT_EQ(Names(dir / "etc"), std::set<std::string>{"resolv.conf"});
}

// An access list in the file system's own form: the owner may read and
// write, user 4321, the group and others may read.
std::string AccessList() {
    std::string out;
    // Appends v with its lowest byte first.
    auto put32 = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i) {
            out += static_cast<char>((v >> (8 * i)) & 0xff);
        }
    };
    // Each entry is two 32-bit words: the first holds the tag in its low 16 bits and the
    // permission in its high 16 bits, the second holds the id.
    auto entry = [&](uint16_t tag, uint16_t perm, uint32_t id) {
        put32(static_cast<uint32_t>(tag) | static_cast<uint32_t>(perm) << 16);
        put32(id);
    };
    put32(2);                    // version
    entry(0x01, 6, UINT32_MAX);  // owner
    entry(0x02, 4, 4321);        // user 4321
    entry(0x04, 4, UINT32_MAX);  // group
    entry(0x10, 4, UINT32_MAX);  // mask
    entry(0x20, 4, UINT32_MAX);  // others
    return out;
}

// Returns nullopt when getxattr fails, for example when the attribute is absent or its value does
// not fit in the 1024-byte buffer.
std::optional<std::string> Attribute(const std::string& path, const char* name) {
    char buf[1024];
    ssize_t n = ::getxattr(path.c_str(), name, buf, sizeof buf);
    return n < 0 ? std::nullopt
                 : std::optional<std::string>(std::string(buf, static_cast<size_t>(n)));
}

TEST(WriteFileAtomic, CarriesTheExtendedAttributesOver) {
    struct Case {
        const char* name;
        const char* attribute;
        std::string value;
    };
    const Case cases[] = {
        {"a user attribute", "user.origin", "operator"},
        {"an access list", "system.posix_acl_access", AccessList()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each attribute goes through both the whole-content writer and the streaming writer. The
        // write goes via a link to real/hosts, so the attributes must be taken from the link's
        // target.
        for (const Writer& write : {kWriteAtomic, kWriteStream}) {
            TempDir dir;
            dir.write("real/hosts", "old\n", 0644);
            ASSERT_EQ(::symlink("real/hosts", (dir / "hosts").c_str()), 0);
            if (::setxattr((dir / "real/hosts").c_str(), c.attribute, c.value.data(),
                           c.value.size(), 0) != 0) {
                // File systems without extended attribute support make the test skip rather than
                // fail.
                if (errno == ENOTSUP || errno == EOPNOTSUPP) {
                    GTEST_SKIP() << "the temporary folder keeps no " << c.attribute;
                }
                FAIL() << "setxattr " << c.attribute << ": " << errno;
            }
            // The value the file system reports after setting it is the reference, so the later
            // check compares before and after on the same terms.
            std::optional<std::string> before = Attribute(dir / "real/hosts", c.attribute);
            ino_t inode = Stat(dir / "real/hosts").st_ino;
            ASSERT_FALSE(write(dir / "hosts", "new\n"));
            EXPECT_NE(Stat(dir / "real/hosts").st_ino, inode);  // replaced, not rewritten
            EXPECT_EQ(dir.read("real/hosts"), "new\n");
            EXPECT_EQ(Attribute(dir / "real/hosts", c.attribute), before);
            EXPECT_EQ(Stat(dir / "real/hosts").st_mode & 07777, 0644u);
        }
    }
}

TEST(WriteFileAtomic, RemovesStaleTemporariesOfTheTargetOnly) {
    const std::string dead = std::to_string(EndedProcess());
    const std::string self = std::to_string(::getpid());
    // stale has the exact form .<base>.tmp<pid>.<counter>, with the id from EndedProcess, and is
    // expected to be removed.
    const std::string stale = ".hosts.tmp" + dead + ".0";
    TempDir dir;
    dir.write("hosts", "old\n");
    // Everything here must survive. .hosts.tmp1.0 carries pid 1; the others break the form by a
    // missing leading dot, a leading zero in the id or counter, a missing or non-numeric counter,
    // an extra suffix or another base name, or are not regular files.
    std::set<std::string> kept = {
        "hosts",
        ".hosts.tmp1.0",  // a writer that still runs
        ".hosts.tmp",     // names a writer never makes
        ".hosts.tmp12.x",
        "hosts.tmp" + dead + ".2",
        ".hosts.tmp0" + dead + ".0",
        ".hosts.tmp" + dead + ".01",
        ".hosts.tmp" + dead,
        ".hosts.tmp" + dead + ".0.1",
        ".hosts.conf.tmp" + dead + ".0",  // another file's
        ".hosts.tmp" + dead + ".3",       // a folder
        ".hosts.tmp" + dead + ".4",       // a link
    };
    // hosts already exists, and the directory and the link are made separately below.
    for (const std::string& name : kept) {
        if (name != "hosts" && name != ".hosts.tmp" + dead + ".3" &&
            name != ".hosts.tmp" + dead + ".4") {
            dir.write(name, "user data\n");
        }
    }
    ASSERT_EQ(::mkdir((dir / (".hosts.tmp" + dead + ".3")).c_str(), 0755), 0);
    ASSERT_EQ(::symlink("hosts", (dir / (".hosts.tmp" + dead + ".4")).c_str()), 0);
    dir.write(stale, "half a hos");
    // An empty stale temporary with a two-digit counter must be removed as well, as must the one
    // below with this process's own id. The listing must then equal kept exactly, so the write's
    // own temporary is gone too.
    dir.write(".hosts.tmp" + dead + ".15", "");
    // Left by an earlier process that had this one's id, as a service
    // started at every boot often has.
    dir.write(".hosts.tmp" + self + ".7", "half a hos");

    ASSERT_FALSE(WriteFileAtomic(dir / "hosts", "new\n"));
    EXPECT_EQ(Names(dir.path()), kept);
    EXPECT_EQ(dir.read("hosts"), "new\n");
    EXPECT_EQ(dir.read(".hosts.tmp1.0"), "user data\n");
}

TEST(RemoveStaleTemporaries, KeepsTheTemporaryThisProcessIsWriting) {
    TempDir dir;
    dir.write("hosts", "old\n");
    std::set<std::string> during;
    Error err = WriteFileAtomicStream(dir / "hosts", [&](const auto& put) {
        put("new\n");
        // This runs while the stream's temporary is open, with a predicate accepting every base.
        // The listing taken then must still hold two names, hosts and that temporary, and
        // afterwards only hosts remains.
        RemoveStaleTemporaries(dir.path(), [](std::string_view) { return true; });
        during = Names(dir.path());
        return Error();
    });
    EXPECT_FALSE(err);
    EXPECT_EQ(during.size(), 2u);
    EXPECT_EQ(dir.read("hosts"), "new\n");
    EXPECT_EQ(Names(dir.path()), std::set<std::string>{"hosts"});
}

TEST(RemoveStaleTemporaries, RemovesThoseOfEveryBaseAccepted) {
    const std::string dead = std::to_string(EndedProcess());
    TempDir dir;
    const std::vector<std::string> names = {".ifcfg-eth0.tmp" + dead + ".0",
                                            ".ifcfg-eth7.tmp" + dead + ".12", ".ifcfg-eth7.tmp1.3",
                                            ".route-eth0.tmp" + dead + ".0", "ifcfg-eth0"};
    for (const std::string& name : names) {
        dir.write(name, "x\n");
    }
    // The predicate decides by base name, so the route temporary stays. .ifcfg-eth7.tmp1.3 also
    // stays for its pid 1, and the plain ifcfg-eth0 is not in temporary form at all.
    RemoveStaleTemporaries(dir.path(),
                           [](std::string_view base) { return base.starts_with("ifcfg-"); });
    EXPECT_EQ(Names(dir.path()),
              (std::set<std::string>{".ifcfg-eth7.tmp1.3", ".route-eth0.tmp" + dead + ".0",
                                     "ifcfg-eth0"}));
    // The directory does not exist; there is nothing to check except that the call returns.
    RemoveStaleTemporaries(dir / "missing", [](std::string_view) { return true; });
}

}  // namespace
}  // namespace tolvi
