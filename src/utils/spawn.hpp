#pragma once

#include <string>
#include <vector>

#include "utils/error.hpp"

namespace tolvi {

// What one finished child left behind.
struct SpawnResult {
    int waitStatus = 0;  // as from waitpid
    std::string out;     // standard output, byte for byte
    std::string err;     // standard error, byte for byte
};

// Runs argv[0] (found through PATH) with argv, standard input from the null
// device, standard output and standard error captured separately (read with
// poll on both pipes, so a noisy child never blocks), signal mask and
// dispositions reset in the child, and waits for it (waitpid retried on
// EINTR). The environment and working directory are the caller's. Returns an
// error when the child cannot be started ("start PROGRAM: reason"), when its
// output cannot be read or when it cannot be waited for; the text always names
// the program. A child that did start is always reaped.
Error Spawn(const std::vector<std::string>& argv, SpawnResult& result);

// "exit status N" or "signal: NAME" ("signal: killed") for a wait status that
// is not success, empty text for exit status 0.
std::string DescribeWaitStatus(int waitStatus);

}  // namespace tolvi
