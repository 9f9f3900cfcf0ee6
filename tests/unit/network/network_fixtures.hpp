#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <utility>
#include <vector>

#include "logging/logger.hpp"
#include "op/network/network_op.hpp"
#include "support/environment.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/worked_example.hpp"

namespace tolvi {

// Readable records in test failures.
inline void PrintTo(const NetworkInterface& e, std::ostream* os) {
    *os << "{Bridge=" << ::testing::PrintToString(e.Bridge)
        << " MacAddress=" << ::testing::PrintToString(e.MacAddress)
        << " Ipaddr=" << ::testing::PrintToString(e.Ipaddr)
        << " Netmask=" << ::testing::PrintToString(e.Netmask)
        << " Gateway=" << ::testing::PrintToString(e.Gateway) << " IsMgmt=" << e.IsMgmt
        << " IsDefRoute=" << e.IsDefRoute << "}";
}

inline void PrintTo(const NetworkOp& op, std::ostream* os) {
    *os << "{Conf=" << ::testing::PrintToString(op.Conf)
        << " DNS=" << ::testing::PrintToString(op.DNS)
        << " ChronyServers=" << ::testing::PrintToString(op.ChronyServers)
        << " ConsoleProxyOverriddenIP=" << ::testing::PrintToString(op.ConsoleProxyOverriddenIP)
        << "}";
}

}  // namespace tolvi

namespace tolvi::testing {

// A fake systemctl first on PATH for the scope of one test. Each call appends
// its arguments as one line to calls(), prints "ok" and exits with status.
class FakeSystemctl {
public:
    explicit FakeSystemctl(int status)
        : program_(dir_, "systemctl",
                   "#!/bin/sh\necho \"$@\" >> '" + dir_.path() + "/calls'\nprintf ok\nexit " +
                       std::to_string(status) + "\n") {}
    FakeSystemctl(const FakeSystemctl&) = delete;
    FakeSystemctl& operator=(const FakeSystemctl&) = delete;

    // The recorded argument lines; empty when it was never called.
    std::string calls() const { return dir_.exists("calls") ? dir_.read("calls") : std::string(); }

private:
    TempDir dir_;
    FakeProgram program_;
};

}  // namespace tolvi::testing
