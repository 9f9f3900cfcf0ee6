/*
 * Picks entries out of Conf by flag, in Conf order, so when several entries carry a flag the first
 * one wins.
 */
#include "op/network/network_op.hpp"

namespace tolvi {

std::optional<NetworkInterface> NetworkOp::getMgmtNw() const {
    for (const NetworkInterface& nic : Conf) {
        if (nic.IsMgmt) {
            return nic;
        }
    }
    return std::nullopt;
}

std::string NetworkOp::getMgmtIp() const {
    std::optional<NetworkInterface> mgmt = getMgmtNw();
    return mgmt ? mgmt->Ipaddr : std::string();
}

std::string NetworkOp::getPublicIp() const {
    // IsDefRoute is judged apart from IsMgmt, so the same entry can give both addresses.
    for (const NetworkInterface& nic : Conf) {
        if (nic.IsDefRoute) {
            return nic.Ipaddr;
        }
    }
    return "";
}

}  // namespace tolvi
