/*
 * Prepares the system for the HA environment. It stops and disables several units, edits the
 * properties file with sed and an append, and sets the host name. It then wipes the broker's data
 * while the broker is stopped, reads the broker credentials back from the properties file, and
 * creates the account. Commands are built as shell text through the quoting helpers and run by
 * ExecCmd, except the account calls, which are spawned from argument lists. HaSettings carries
 * every path, so the same sequence can run against test files.
 */
#include "tolvi/configure.hpp"

#include <unistd.h>

#include "configuration/components.hpp"
#include "logging/logger.hpp"
#include "tolvi/hostname.hpp"
#include "tolvi/modes.hpp"
#include "utils/fault.hpp"
#include "utils/fileio.hpp"
#include "utils/quote.hpp"
#include "utils/shell.hpp"
#include "utils/spawn.hpp"
#include "utils/text.hpp"

namespace tolvi {

namespace {

// "s/^KEY.*$/KEY = VALUE/" inside double quotes: key and value are fixed texts
// holding nothing that bash expands there.
std::string setPropertyExpression(std::string_view key, std::string_view value) {
    // The replacement is the whole line (key, kPropertySeparator, value), so every line that
    // begins with the key is rewritten in full; key and line are escaped for the '/' delimiter, so
    // a dot in DB.url matches only a dot.
    std::string line = std::string(key) + components::kPropertySeparator + std::string(value);
    return "\"s/^" + SedLiteralRegex(key, '/') + ".*$/" + SedReplacement(line, '/') + "/\"";
}

std::string systemctl(std::string_view verb, std::string_view unit) {
    return std::string(components::kSystemctl) + " " + std::string(verb) + " " + std::string(unit);
}

}  // namespace

std::string TrimAndGetValue(const std::string& found) {
    std::string_view text = TrimSpace(found);
    if (text.empty()) {
        return {};
    }
    size_t eq = text.find('=');
    // Rejects both a missing '=' and a second '=': two matching lines such as "user = a" and "user
    // = b" contain two '=' signs, so the result is empty rather than a merged value.
    if (eq == std::string_view::npos || text.find('=', eq + 1) != std::string_view::npos) {
        return {};
    }
    return std::string(TrimSpace(text.substr(eq + 1)));
}

std::vector<std::string> propertiesEditCommands(const std::string& properties) {
    const std::string file = ShellWordForPath(properties);
    return {
        "/bin/sed -i " + setPropertyExpression(components::kKeyDbUrl, components::kLocalDbUrl) +
            " " + file,
        "/bin/sed -i  " +
            setPropertyExpression(components::kKeyBusServerIp, components::kLoopbackAddress) + " " +
            file,
    };
}

std::string managementLineCommand(const std::string& properties, bool lineEndFirst) {
    const std::string key = components::kKeyManagementIp;
    // The needle is the bare key searched as fixed text, so the key appearing anywhere in the
    // file, even inside another line, counts as present and nothing is appended.
    return appendLineCommand(key, key + " =", properties, lineEndFirst);
}

void editProperties(const std::string& properties) {
    for (const std::string& edit : propertiesEditCommands(properties)) {
        ExecCmd(edit);
    }
    // The lambda receives whether the file lacked its final line end before the append, as
    // measured by execLineAppend, so the new line never joins the last one.
    execLineAppend(properties, [&](bool lineEndFirst) {
        return managementLineCommand(properties, lineEndFirst);
    });
}

std::string keySearchCommand(std::string_view key, const std::string& properties) {
    return "/bin/grep " + ShellQuoteIfNeeded(key, "._-") + " " + ShellWordForPath(properties);
}

std::vector<std::vector<std::string>> brokerAccountCalls(const std::string& user,
                                                         const std::string& password) {
    const std::string ctl = components::kRabbitmqctl;
    return {
        {ctl, "add_user", user, password},
        {ctl, "set_user_tags", user, components::kBrokerAdminTag},
        {ctl, "set_permissions", "-p", "/", user, ".*", ".*", ".*"},
    };
}

void createBrokerAccount(const std::string& user, const std::string& password) {
    // Both checks run before returning, so each empty value gets its own log line.
    bool missing = false;
    if (user.empty()) {
        Log->error("broker user name is empty, account not created");
        missing = true;
    }
    if (password.empty()) {
        Log->error("broker password is empty, account not created");
        missing = true;
    }
    if (missing) {
        return;
    }
    for (const std::vector<std::string>& call : brokerAccountCalls(user, password)) {
        // As for a command run without log: the outcome shows in the user list.
        SpawnResult result;
        (void)Spawn(call, result);
    }
}

void configurateSystem(const HaSettings& settings) {
    using namespace components;
    // Joined with &&, so the disable runs only if the stop succeeded; the management and broker
    // steps are separate commands that run regardless.
    ExecCmd(systemctl("stop", kNetworkManagerUnit) + " && " +
            systemctl("disable", kNetworkManagerUnit));
    ExecCmd(systemctl("stop", kManagementUnit));
    ExecCmd(systemctl("disable", kManagementUnit));
    ExecCmd(systemctl("disable", kBrokerUnit));
    editProperties(settings.properties);
    ExecCmd(systemctl("enable", kSerialConsoleUnit) + " && " +
            systemctl("start", kSerialConsoleUnit));
    setHostname(settings.hosts);
    // The broker's database is wiped after the host name has changed and
    // while the broker is stopped: it is bound to the node's name.
    ExecCmd(systemctl("stop", kBrokerUnit));
    // The '*' sits outside the quoted path word, so the shell expands it to the folder's entries.
    ExecCmd("/bin/rm -rf " + ShellWordForPath(settings.brokerData) + "*");
    ExecCmd(systemctl("start", kBrokerUnit));
    std::string user =
        TrimAndGetValue(ExecCmd(keySearchCommand(kKeyRabbitUser, settings.properties)));
    // The password never goes near the log.
    std::string password = TrimAndGetValue(
        ExecCmdWithoutLog(keySearchCommand(kKeyRabbitPassword, settings.properties)));
    createBrokerAccount(user, password);
    // The list is printed whatever the account calls gave, so it shows their outcome.
    std::string users = ExecCmd(std::string(kRabbitmqctl) + " list_users");
    WriteAll(STDOUT_FILENO, users + "\n");
}

void doConfigurateSystem() {
    // Default HaSettings, which hold the live system's paths.
    configurateSystem(HaSettings{});
}

}  // namespace tolvi
