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

// The boot-setup message of two interfaces that the worked examples use.
inline constexpr const char* kTwoInterfaceMessage = R"({
  "Conf": [
    {"Bridge": "br0", "MacAddress": "52:54:00:12:34:56", "Ipaddr": "192.0.2.10",
     "Netmask": "255.255.255.0", "Gateway": "192.0.2.1", "IsMgmt": true, "IsDefRoute": true},
    {"Bridge": "br1", "MacAddress": "52:54:00:65:43:21", "Ipaddr": "198.51.100.20",
     "Netmask": "255.255.255.0", "Gateway": "198.51.100.1", "IsMgmt": false, "IsDefRoute": false}
  ],
  "DNS": ["192.0.2.53", "  "],
  "ChronyServers": ["192.0.2.123", "198.51.100.123"],
  "ConsoleProxyOverriddenIP": "203.0.113.7"
})";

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
