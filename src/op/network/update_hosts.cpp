#include "hostsfile/hosts.hpp"
#include "logging/logger.hpp"
#include "op/network/network_op.hpp"

namespace tolvi {

Error NetworkOp::UpdateHosts(const std::string& hostname) const {
    Log->info("UpdateHosts");
    auto [hosts, err] = NewHosts();
    if (err) {
        return err;
    }
    std::string address = getPublicIp();
    if (address.empty()) {
        return Error("no public ip found");
    }
    // The message names the default file even when HOSTS_PATH points elsewhere.
    Log->info("Updating /etc/hosts with", address, hostname);
    if (Error added = hosts.Add(address, {hostname})) {
        return added;
    }
    return hosts.Flush();
}

}  // namespace tolvi
