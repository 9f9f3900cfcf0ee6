/*
 * Runs agent mode: after logging the version, setting the host name and applying the kernel IO
 * settings, it opens the virtio port, starts a detached watchdog thread and keeps asking the host
 * for its setup reply. The two atomic flags are the only state that bootSetup and the watchdog
 * share: bootSetup sets them in order, and the watchdog reads each one at its deadline. Once setup
 * has finished, the broker is started, then the management service, and the thread idles for ever.
 */
#include "tolvi/agent.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>

#include "configuration/components.hpp"
#include "logging/logger.hpp"
#include "op/install/buildinfo.hpp"
#include "op/network/network_op.hpp"
#include "tolvi/modes.hpp"
#include "utils/shell.hpp"

namespace tolvi {

std::atomic<bool> receivedBootSetupInfo{false};
std::atomic<bool> finishBootSetup{false};

namespace {

constexpr auto kRequestPause = std::chrono::seconds(1);
constexpr auto kFirstCheck = std::chrono::seconds(10);
// kFirstCheck plus kSecondCheck gives the 60 seconds named by the second watchdog message: 10 +
// 50.
constexpr auto kSecondCheck = std::chrono::seconds(50);
constexpr auto kServicePause = std::chrono::seconds(5);
constexpr auto kIdleTick = std::chrono::seconds(1);

constexpr const char* kRequest = "request";

// The system's reason, written as the program writes every other one.
std::string ThreadErrorText(const std::system_error& e) {
    // Errors in the generic and system categories carry errno values, so they go through ErrnoText
    // like every other system reason; any other category falls back to what().
    if (e.code().category() == std::generic_category() ||
        e.code().category() == std::system_category()) {
        return ErrnoText(e.code().value());
    }
    return e.what();
}

}  // namespace

void doIoSettings() {
    ExecCmdWithoutLog("/sbin/sysctl -w vm.dirty_ratio=10");
    ExecCmdWithoutLog("/sbin/sysctl -w vm.dirty_background_ratio=5");
}

// The detached thread sleeps through both deadlines and checks each flag once, so a flag set after
// its deadline has no effect.
void bootSetupWatchdog() {
    std::this_thread::sleep_for(kFirstCheck);
    if (!receivedBootSetupInfo.load()) {
        ConsoleFatal("Can't receive boot setup info after 10s, exit for retry.");
    }
    std::this_thread::sleep_for(kSecondCheck);
    if (!finishBootSetup.load()) {
        ConsoleFatal("Can't finish boot setup after 60s, exit for retry.");
    }
}

void bootSetup(VirtioInOp& channel) {
    Log->info("Boot Setup Start...");
    // Only finishBootSetup ends the loop, and this loop sets it after the first reply it decodes
    // and applies; an empty reply (EOF or read error) waits kRequestPause and sends the request
    // again.
    while (!finishBootSetup.load()) {
        channel.Write(kRequest);
        std::string reply = channel.Read();
        if (reply.empty()) {
            std::this_thread::sleep_for(kRequestPause);
            continue;
        }
        // Set before decoding, so a reply that fails to decode passes the 10-second check and ends
        // the process through fatal instead.
        receivedBootSetupInfo.store(true);
        std::optional<NetworkOp> network = FromString(reply);
        if (!network) {
            // Nothing can be applied without a record; a fresh start asks
            // the host again on a clean port.
            Log->fatal("Can't decode boot setup info, exit for retry.");
        }
        if (Error e = network->SetNetwork()) {
            Log->fatal(e);
        }
        // A hosts update failure is only logged, and finishBootSetup is still set after it.
        if (Error e = network->UpdateHosts(components::kManagementHostname)) {
            Log->error(e);
        }
        finishBootSetup.store(true);
    }
    Log->info("Boot Setup Finished");
}

void startListen(const std::string& port) {
    int fd = ::open(port.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        ConsoleFatal(SysError("open", port, errno));
    }
    try {
        std::thread(bootSetupWatchdog).detach();
    } catch (const std::system_error& e) {
        // Without the watchdog a host that never answers would hold the
        // boot for ever; a fresh start may find the resources.
        Log->fatal("Can't start boot setup watchdog: " + ThreadErrorText(e));
    }
    VirtioInOp channel(fd, port);
    bootSetup(channel);
    ExecCmd(std::string("systemctl start ") + components::kBrokerUnit);
    std::this_thread::sleep_for(kServicePause);
    ExecCmd(std::string("systemctl start ") + components::kManagementUnit);
    // Keeps startListen from returning, as its [[noreturn]] declaration requires.
    for (;;) {
        std::this_thread::sleep_for(kIdleTick);
    }
}

void doRunAgent() {
    Log->info(getVersionInfo(StartupInfo().exePath));
    doSetHostname();
    doIoSettings();
    startListen();
}

}  // namespace tolvi
