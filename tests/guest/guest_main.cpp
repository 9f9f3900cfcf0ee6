// The real-guest tier: boots Debian's kernel under QEMU (TCG) with an
// initramfs holding the static tolvi, and plays the hypervisor host on the
// agent's virtio serial port.
//
// Exit status 77 (a skip for ctest) only where QEMU cannot run at all; a
// guest that cannot be built or booted fails every case.

#include <gtest/gtest.h>

#include <cstdio>
#include <iostream>
#include <sstream>

#include "guest_fixture.hpp"
#include "utils/quote.hpp"

namespace tolvi::guest {

namespace {

// Reset in the environment's TearDown, which powers the guest off once every case has run; stays
// null when Boot threw.
std::unique_ptr<GuestVm> shared;
// Holds the GuestError text from a failed boot; empty when the boot worked.
std::string bootFailure;

class SharedGuestEnvironment : public ::testing::Environment {
public:
    // A failed boot is caught rather than propagated, so every case still runs and fails in its
    // own SetUp, printing this reason.
    void SetUp() override {
        GuestVm::Config config;
        config.kernel = TOLVI_GUEST_KERNEL;
        config.initrd = TOLVI_GUEST_INITRD;
        config.consoleLog = std::string(TOLVI_GUEST_OUT) + "/console.log";
        config.qemuLog = std::string(TOLVI_GUEST_OUT) + "/qemu.log";
        try {
            shared = GuestVm::Boot(config, seconds(120));
            std::printf(
                "guest: ready %.1f s after QEMU started; the init started at guest uptime %.2f s "
                "and was ready at %.2f s\n",
                shared->bootSeconds(), shared->initStartSeconds(), shared->readySeconds());
        } catch (const GuestError& e) {
            bootFailure = e.what();
        }
    }
    void TearDown() override { shared.reset(); }
};

}  // namespace

GuestVm* SharedGuest() {
    return shared.get();
}
const std::string& BootFailure() {
    return bootFailure;
}

// fresh resets the guest, and the wait then confirms the guest's driver no longer sees a host end
// left open by an earlier case.
void GuestTest::SetUp() {
    vm_ = SharedGuest();
    // A failed ASSERT returns from SetUp early, leaving host_ null, which TearDown checks before
    // disconnecting.
    ASSERT_NE(vm_, nullptr) << "the guest did not boot: " << BootFailure();
    host_ = std::make_unique<HostEnd>(vm_->agentSocket());
    vm_->Check("fresh");
    vm_->WaitHostConnected(false);
}

void GuestTest::TearDown() {
    if (host_) {
        host_->Disconnect();
    }
    if (HasFailure() && vm_ != nullptr) {
        std::cerr << "guest console: " << vm_->config().consoleLog << "\n";
    }
}

// The background pid is kept in the guest shell variable probe, which FinishProbe later passes to
// waitpid_for.
void GuestTest::StartProbe(const std::string& ops) {
    vm().Check(std::string("vprobe /dev/virtio-ports/") + kAgentPortName + " " + ops +
               " >/tmp/probe.out 2>&1 & probe=$!");
}

void GuestTest::WaitProbe(const std::string& text, int limit) {
    // The host allows 10 s beyond limit, so the guest's waitfor fails first and reports.
    vm().Check("waitfor /tmp/probe.out " + ShellQuote(text) + " " + std::to_string(limit),
               seconds(limit + 10));
}

std::string GuestTest::FinishProbe(int limit) {
    vm().Check("waitpid_for $probe " + std::to_string(limit), seconds(limit + 10));
    return ProbeOutput();
}

std::string GuestTest::RunProbe(const std::string& ops, int limit) {
    StartProbe(ops);
    return FinishProbe(limit);
}

std::string GuestTest::ProbeOutput() {
    return vm().Get("/tmp/probe.out");
}

// The rfind at position 0 tests for a prefix: for name bytes_discarded, the line "bytes_discarded:
// 42" gives 42. A missing name throws.
long GuestTest::PortCounter(const std::string& name) {
    std::string out = vm().Check("agent_port_record");
    for (const auto& line : Lines(out)) {
        if (line.rfind(name + ": ", 0) == 0) {
            return std::stol(line.substr(name.size() + 2));
        }
    }
    throw GuestError("no " + name + " in the port record:\n" + out);
}

}  // namespace tolvi::guest

// RunGuestTier may return the skip status before this factory is ever called.
int main(int argc, char** argv) {
    return tolvi::guest::RunGuestTier(argc, argv,
                                      [] { return new tolvi::guest::SharedGuestEnvironment; });
}
