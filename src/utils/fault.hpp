#pragma once

#include <string_view>

namespace tolvi {

// Exit statuses of the program.
inline constexpr int kExitOk = 0;
inline constexpr int kExitRetry = 1;  // exit for retry, fatal log entry, log directory failure
inline constexpr int kExitFault = 2;  // option parse error or unrecoverable fault

// The one place where the process ends. Writes text to fd (nothing when text
// is empty) and ends the process at once with status: no destructors and no
// atexit handlers run, so a thread may call it while others are busy.
[[noreturn]] void Terminate(int status, int fd, std::string_view text);

// An unrecoverable fault: text and a line end on standard error, status 2.
[[noreturn]] void Fault(std::string_view message);

// Stops the process through Fault(message) when condition is false.
void Assert(bool condition, std::string_view message);

}  // namespace tolvi
