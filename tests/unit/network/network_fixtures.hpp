#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "logging/logger.hpp"
#include "op/network/network_op.hpp"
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

// Makes Log a recording logger for the scope of one test.
class LogCapture {
public:
    LogCapture() : saved_(Log) {
        logger_.setRecorder(
            [this](Level level, const std::string& msg) { lines_.emplace_back(level, msg); });
        Log = &logger_;
    }
    ~LogCapture() { Log = saved_; }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // The messages in order, levels dropped.
    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        for (const auto& line : lines_) {
            out.push_back(line.second);
        }
        return out;
    }
    const std::vector<std::pair<Level, std::string>>& lines() const { return lines_; }
    bool has(const std::string& msg) const {
        for (const auto& line : lines_) {
            if (line.second == msg) {
                return true;
            }
        }
        return false;
    }
    void clear() { lines_.clear(); }

private:
    Logger logger_{2, Level::Debug};
    Logger* saved_;
    std::vector<std::pair<Level, std::string>> lines_;
};

// A fake systemctl first on PATH for the scope of one test. Each call appends
// its arguments as one line to calls(), prints "ok" and exits with status.
class FakeSystemctl {
public:
    explicit FakeSystemctl(int status) {
        dir_.write("bin/systemctl",
                   "#!/bin/sh\necho \"$@\" >> '" + dir_.path() + "/calls'\nprintf ok\nexit " +
                       std::to_string(status) + "\n",
                   0755);
        const char* old = std::getenv("PATH");
        hadPath_ = old != nullptr;
        oldPath_ = old ? old : "";
        std::string path = dir_ / "bin";
        if (hadPath_) {
            path += ":" + oldPath_;
        }
        ::setenv("PATH", path.c_str(), 1);
    }
    ~FakeSystemctl() {
        if (hadPath_) {
            ::setenv("PATH", oldPath_.c_str(), 1);
        } else {
            ::unsetenv("PATH");
        }
    }
    FakeSystemctl(const FakeSystemctl&) = delete;
    FakeSystemctl& operator=(const FakeSystemctl&) = delete;

    // The recorded argument lines; empty when it was never called.
    std::string calls() const { return dir_.exists("calls") ? dir_.read("calls") : std::string(); }

private:
    TempDir dir_;
    bool hadPath_ = false;
    std::string oldPath_;
};

}  // namespace tolvi::testing
