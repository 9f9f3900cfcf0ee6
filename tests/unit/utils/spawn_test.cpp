/*
 * Checks Spawn, which runs an argument vector directly and fills a SpawnResult with stdout, stderr
 * and wait status, and DescribeWaitStatus, which turns that status into text. The tests cover
 * argument passing without a shell, the child's standard input and signal state, a missing
 * program, and the wording for exits and signals.
 */
#include "utils/spawn.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdio>

namespace tolvi {
namespace {

TEST(Spawn, PassesArgumentsWithoutAShell) {
    SpawnResult r;
    // Each element is one argument, so "$(id)" stays literal and the empty string still yields [].
    ASSERT_FALSE(Spawn({"printf", "[%s]", "a b", "$(id)", ""}, r));
    EXPECT_EQ(r.out, "[a b][$(id)][]");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(DescribeWaitStatus(r.waitStatus), "");
}

TEST(Spawn, StandardInputIsTheNullDevice) {
    SpawnResult r;
    // readlink reports its own fd 0, which shows where Spawn points the child's standard input.
    ASSERT_FALSE(Spawn({"readlink", "/proc/self/fd/0"}, r));
    EXPECT_EQ(r.out, "/dev/null\n");
}

TEST(Spawn, ChildStartsWithNoSignalBlockedOrIgnored) {
    sigset_t usr1;
    sigset_t oldMask;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    // SIGUSR1 is blocked and SIGTERM ignored in the parent only around the call, and both are
    // restored before any assertion so a failure cannot leave them changed. The spawned grep then
    // reads its own masks.
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &usr1, &oldMask), 0);
    struct sigaction ignore {};
    struct sigaction oldTerm {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGTERM, &ignore, &oldTerm), 0);

    SpawnResult r;
    Error e = Spawn({"grep", "-E", "^Sig(Blk|Ign):", "/proc/self/status"}, r);

    sigaction(SIGTERM, &oldTerm, nullptr);
    pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
    ASSERT_FALSE(e) << e.text();
    unsigned long long blocked = 1;
    unsigned long long ignored = 1;
    ASSERT_EQ(std::sscanf(r.out.c_str(), "SigBlk:%llx SigIgn:%llx", &blocked, &ignored), 2)
        << r.out;
    EXPECT_EQ(blocked, 0u);
    // glibc leaves its two internal signals (32 and 33, which no program may
    // use) ignored in every child of posix_spawn; all others must be default.
    const unsigned long long glibcInternal = (1ull << 31) | (1ull << 32);
    EXPECT_EQ(ignored & ~glibcInternal, 0u);
}

TEST(Spawn, MissingProgramIsAnErrorNamingIt) {
    SpawnResult r;
    Error e = Spawn({"tolvi-no-such-program", "x"}, r);
    EXPECT_EQ(e.text(), "start tolvi-no-such-program: no such file or directory");
}

TEST(Spawn, DescribesWaitStatus) {
    struct Case {
        const char* name;
        std::vector<std::string> argv;
        std::string want;
    };
    const Case cases[] = {
        {"success is empty", {"true"}, ""},
        {"exit status", {"sh", "-c", "exit 3"}, "exit status 3"},
        {"signal by name", {"sh", "-c", "kill -9 $$"}, "signal: killed"},
        {"terminated", {"sh", "-c", "kill -TERM $$"}, "signal: terminated"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SpawnResult r;
        // Spawn reports no error for a non-zero exit or a kill; only DescribeWaitStatus tells the
        // outcomes apart.
        ASSERT_FALSE(Spawn(c.argv, r));
        EXPECT_EQ(DescribeWaitStatus(r.waitStatus), c.want);
    }
}

}  // namespace
}  // namespace tolvi
