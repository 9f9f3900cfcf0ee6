#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "guest_vm.hpp"

namespace tolvi::guest {

// The one guest that all cases of a run share: booting it takes most of the
// tier's time, so it boots once, and each case starts from fresh() inside it.
// Null when the boot failed; BootFailure() then says why.
GuestVm* SharedGuest();
const std::string& BootFailure();

// A case in the shared guest: the agent's files put back, no agent running,
// and the host end of the agent's port disconnected.
class GuestTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    GuestVm& vm() { return *vm_; }
    HostEnd& host() { return *host_; }

    // Starts the port probe in the background on the agent's port with ops;
    // its output goes to /tmp/probe.out.
    void StartProbe(const std::string& ops);
    // Waits until the probe has printed text.
    void WaitProbe(const std::string& text, int limit = 20);
    // Waits for the probe to end; its whole output.
    std::string FinishProbe(int limit = 20);
    // Runs the probe to its end in the foreground; its output.
    std::string RunProbe(const std::string& ops, int limit = 20);
    std::string ProbeOutput();

    // A counter from the driver's debugfs record of the agent's port.
    long PortCounter(const std::string& name);

private:
    GuestVm* vm_ = nullptr;
    std::unique_ptr<HostEnd> host_;
};

}  // namespace tolvi::guest
