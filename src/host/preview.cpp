/*
 * Runs a boot-setup message through the agent's own decoder, value checks and file generators, and
 * gathers what the agent would do into a Preview without writing any file. PreviewMessage refuses
 * in three stages (size, then decoding, then checkWritableValues), and only an accepted message
 * gets interface files, resolver text, properties lines, selected addresses and a hosts line.
 * While it runs, RecordedLog points the global logger at a recorder, so the agent code's log lines
 * are captured in memory; this is how the decoder's reason for a refusal is recovered.
 * FormatPreview turns a Preview into check's report text.
 */
#include "host/preview.hpp"

#include <optional>

#include "configuration/components.hpp"
#include "hostsfile/hosts.hpp"
#include "logging/logger.hpp"
#include "op/network/network_op.hpp"
#include "op/network/set_network.hpp"
#include "op/network/system_change_ip.hpp"
#include "op/virtio/virtio.hpp"
#include "utils/paths.hpp"

namespace tolvi::host {

namespace {

// Points the program logger at a recorder for as long as it lives: the
// agent's steps log what they do, which is no part of the report, and the
// decoder logs its reason for a refusal, which is.
class RecordedLog {
public:
    // Log is saved before it is replaced and the destructor puts it back, so the swap lasts
    // exactly one PreviewMessage call, early returns included.
    RecordedLog() : saved_(Log), recorder_(-1, Level::Debug) {
        // Every message is appended to lines_ whatever its level; the level is dropped.
        recorder_.setRecorder([this](Level, const std::string& msg) { lines_.push_back(msg); });
        Log = &recorder_;
    }
    ~RecordedLog() { Log = saved_; }
    // Copies are deleted because a copy would restore Log a second time, and the lambda holds
    // this.
    RecordedLog(const RecordedLog&) = delete;
    RecordedLog& operator=(const RecordedLog&) = delete;

    const std::vector<std::string>& lines() const { return lines_; }
    void clear() { lines_.clear(); }

private:
    Logger* saved_;
    Logger recorder_;
    std::vector<std::string> lines_;
};

// Pairs the op-wide address with the index of the first interface whose flag member is true. For
// example, flags false, true, true give index 1. With no such interface the default Selected has
// index -1, and the address is dropped.
Selected FirstWith(const NetworkOp& op, bool NetworkInterface::*flag, const std::string& address) {
    for (std::size_t i = 0; i < op.Conf.size(); ++i) {
        if (op.Conf[i].*flag) {
            return {address, static_cast<long>(i)};
        }
    }
    return {};
}

std::string Property(const char* key, const std::string& value) {
    return std::string(key) + components::kPropertySeparator + value;
}

// The text of a file, headed by its path and size, starting on a line of its
// own after it.
std::string FileSection(const FileText& file) {
    std::string out =
        "==> " + file.path + " (" + std::to_string(file.text.size()) + " bytes) <==\n" + file.text;
    // A line end is added only to non-empty text that lacks one. Empty text adds nothing, so the
    // next header follows this header directly.
    if (!file.text.empty() && file.text.back() != '\n') {
        out += '\n';
    }
    return out;
}

std::string SelectedText(const Selected& s) {
    // Index -1 prints "none". An empty address on a selected interface prints "(empty)", followed
    // by the getEtherName of the interface in parentheses.
    if (s.index < 0) {
        return "none";
    }
    return (s.address.empty() ? std::string("(empty)") : s.address) + " (" +
           getEtherName(static_cast<std::size_t>(s.index)) + ")";
}

}  // namespace

// The limit is the agent's own reply cap, so a message longer than the agent would read is refused
// here.
std::size_t MaxMessageSize() {
    return VirtioInOp::kMaxReply;
}

Preview PreviewMessage(std::string_view message) {
    Preview preview;
    // Size is checked before decoding, so an oversized message never reaches FromString; the
    // refusal gives both byte counts.
    if (message.size() > MaxMessageSize()) {
        preview.refusal =
            Error("the message is " + std::to_string(message.size()) +
                  " bytes; the agent reads at most " + std::to_string(MaxMessageSize()));
        return preview;
    }
    // The recorder must be in place before FromString runs, or the decoder's reason would not be
    // captured.
    RecordedLog log;
    std::optional<NetworkOp> op = FromString(message);
    if (!op) {
        // The decoder logs its reason last, after its own name.
        std::string reason = "the message does not decode";
        // The last recorded line other than "FromString" becomes the reason; with no such line the
        // generic text stands.
        for (const std::string& line : log.lines()) {
            if (line != "FromString") {
                reason = line;
            }
        }
        preview.refusal = Error(reason);
        return preview;
    }
    // A message that decodes but whose values fail the agent's checks is refused with
    // checkWritableValues's own error.
    if (Error err = checkWritableValues(*op)) {
        preview.refusal = err;
        return preview;
    }

    // One file per Conf entry, named by position: entry i becomes ifcfg- followed by
    // getEtherName(i) under the network scripts directory.
    for (std::size_t i = 0; i < op->Conf.size(); ++i) {
        const std::string name = getEtherName(i);
        preview.interfaces.push_back({std::string(paths::kNetworkScriptsDir) + "ifcfg-" + name,
                                      generateNetworkScript(op->Conf[i], name)});
    }
    // The resolver text is always worked out, but it is only reported as written when there is at
    // least one interface.
    preview.writesResolver = !op->Conf.empty();
    preview.resolver = {paths::kResolvConf, ResolverText(op->DNS)};

    preview.propertiesPath = paths::kProperties;
    preview.replacedProperties = {
        Property(components::kKeyManagementIp, op->getMgmtIp()),
        Property(components::kKeyConsoleProxy, op->ConsoleProxyOverriddenIP)};
    // Time servers are numbered from 0 in list order, so the keys are the prefix followed by 0,
    // then 1, and so on.
    for (std::size_t i = 0; i < op->ChronyServers.size(); ++i) {
        preview.appendedProperties.push_back(Property(
            (components::kKeyChronyPrefix + std::to_string(i)).c_str(), op->ChronyServers[i]));
    }

    preview.management = FirstWith(*op, &NetworkInterface::IsMgmt, op->getMgmtIp());
    preview.publicAddress = FirstWith(*op, &NetworkInterface::IsDefRoute, op->getPublicIp());

    const std::string address = op->getPublicIp();
    if (address.empty()) {
        preview.hostsError = Error("no public ip found");
    } else {
        // The hosts editor's own rules, on a file that has no line yet.
        Hosts hosts;
        if (Error err = hosts.Add(address, {components::kManagementHostname})) {
            preview.hostsError = err;
        } else {
            preview.hostsLine = hosts.Lines.back().Raw;
        }
    }
    return preview;
}

std::string FormatPreview(const Preview& p) {
    std::string out;
    out += "management address: " + SelectedText(p.management) + "\n";
    out += "public address: " + SelectedText(p.publicAddress) + "\n";
    if (p.interfaces.empty()) {
        out +=
            "no interface: the interface files, the resolver file and the network are left "
            "alone\n";
    } else {
        out += "interface files (every other ifcfg- file but ifcfg-lo is removed):\n";
    }
    for (const FileText& file : p.interfaces) {
        out += FileSection(file);
    }
    if (p.writesResolver) {
        out += FileSection(p.resolver);
    }
    out += "properties file " + p.propertiesPath + ":\n";
    out += "  each line that begins with the key becomes:\n";
    for (const std::string& line : p.replacedProperties) {
        out += "    " + line + "\n";
    }
    // The removal of time-server lines is always reported; the appended list is shown only when it
    // has lines.
    out += std::string("  every line that begins with ") + components::kKeyChronyPrefix +
           " is removed";
    out += p.appendedProperties.empty() ? "\n" : ", then these are appended:\n";
    for (const std::string& line : p.appendedProperties) {
        out += "    " + line + "\n";
    }
    out += std::string("hosts file ") + paths::kHosts + ":\n";
    if (p.hostsError) {
        out += "  left alone: " + p.hostsError.text() +
               " (the agent logs this as an error and goes on)\n";
    } else {
        out += "  maps the public address: " + p.hostsLine +
               " (or adds the name to a line that has the address)\n";
    }
    return out;
}

}  // namespace tolvi::host
