#include "op/network/network_op.hpp"

namespace tolvi {

std::string NetworkOp::getPublicIp() const {
    for (const NetworkInterface& nic : Conf) {
        if (nic.IsDefRoute) {
            return nic.Ipaddr;
        }
    }
    return "";
}

}  // namespace tolvi
