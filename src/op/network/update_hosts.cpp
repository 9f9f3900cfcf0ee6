#include "hostsfile/hosts.hpp"
#include "logging/logger.hpp"
#include "op/network/network_op.hpp"

namespace tolvi {

Error NetworkOp::UpdateHosts(const std::string& hostname) const {
    Log->info("UpdateHosts");
    // Hosts files of a million lines exist; the file is edited in passes
    // over it rather than held as records.
    auto [hosts, err] = HostsFile::Open(HostsPath());
    if (err) {
        return err;
    }
    std::string address = getPublicIp();
    if (address.empty()) {
        return Error("no public ip found");
    }
    // The message names the default file even when HOSTS_PATH points elsewhere.
    Log->info("Updating /etc/hosts with", address, hostname);
    return hosts.Update(address, {hostname});
}

}  // namespace tolvi
