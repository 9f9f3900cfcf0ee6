#pragma once

// Addresses the hosts editor refuses, with the error it gives for each: the
// editor's own tests and the hosts update of the network operation share them.

#include <string>
#include <vector>

namespace tolvi::testing {

struct InvalidAddress {
    const char* name;
    std::string address;
    std::string error;
};

inline const std::vector<InvalidAddress> kInvalidAddresses = {
    {"trailing blank", "192.0.2.10 ", "\"192.0.2.10 \" is an invalid IP address."},
    {"a second mapping behind the zone", "fe80::1%x\n203.0.113.66 db.example.com",
     "\"fe80::1%x\\n203.0.113.66 db.example.com\" is an invalid IP address."},
};

}  // namespace tolvi::testing
