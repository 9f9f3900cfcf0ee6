#pragma once

#include <string>

namespace tolvi {

// One network interface of the guest, as the host describes it.
struct NetworkInterface {
    std::string Bridge;
    std::string MacAddress;
    std::string Ipaddr;
    std::string Netmask;
    std::string Gateway;
    bool IsMgmt = false;
    bool IsDefRoute = false;

    bool operator==(const NetworkInterface&) const = default;
};

}  // namespace tolvi
