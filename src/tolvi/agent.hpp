#pragma once

#include <atomic>
#include <string>

#include "op/virtio/virtio.hpp"
#include "utils/paths.hpp"

namespace tolvi {

// Set once, when the first non-empty reply has been read (before decoding).
extern std::atomic<bool> receivedBootSetupInfo;
// Set once, after the reply was applied and the hosts update attempted.
extern std::atomic<bool> finishBootSetup;

// The two kernel IO settings.
void doIoSettings();

// Opens the host channel, starts the watchdog, runs bootSetup, starts the
// broker and the management service, and idles. An open failure ends the
// process through the console logger with status 1; a watchdog thread that
// cannot be started, through Log's fatal ("Can't start boot setup watchdog:
// REASON").
[[noreturn]] void startListen(const std::string& port = paths::kVirtioPort);

// Asks the host until a reply comes and applies it. A reply that does not
// decode, or an apply sequence that fails, ends the process for retry.
void bootSetup(VirtioInOp& channel);

// The watchdog thread's body: ends the process when no reply has come 10
// seconds after the open, or boot setup has not finished after 60.
void bootSetupWatchdog();

}  // namespace tolvi
