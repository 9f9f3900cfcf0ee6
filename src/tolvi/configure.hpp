#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "utils/paths.hpp"

namespace tolvi {

// What the HA preparation touches. The defaults are the live system's; tests
// point the files at a temporary folder.
struct HaSettings {
    std::string properties = paths::kProperties;
    std::string brokerData = paths::kRabbitMnesia;  // its entries are wiped, the folder stays
    std::string hosts = paths::kHosts;
};

// The value of one "key = value" line found by a key search: the text trimmed
// of white space, split at "="; the second part trimmed when there are exactly
// two parts, else the empty text (nothing found, no "=", several "=", or two
// matching lines).
std::string TrimAndGetValue(const std::string& found);

// The two sed edits, in order: DB.url to the local database and the bus
// address to the loopback address.
std::vector<std::string> propertiesEditCommands(const std::string& properties = paths::kProperties);

// "/bin/grep -q -F 'management.server.ip' FILE || echo 'management.server.ip ='
// >> FILE": the empty management address line, appended when the file holds
// that key's text nowhere (appendLineCommand; lineEndFirst as there).
std::string managementLineCommand(const std::string& properties = paths::kProperties,
                                  bool lineEndFirst = false);

// The three property edits through ExecCmd: the two sed edits, then the
// management line through execLineAppend, so a last line without a line end
// gets one first and a failed append leaves no half line.
void editProperties(const std::string& properties = paths::kProperties);

// "/bin/grep KEY PROPERTIES": every line holding the key, taken as a pattern.
std::string keySearchCommand(std::string_view key,
                             const std::string& properties = paths::kProperties);

// The argument lists of the account's three rabbitmqctl calls, in order: add
// the user, tag it administrator, grant ".*" for configuration, writing and
// reading on "/". Each name and the password is one argument holding exactly
// its characters.
std::vector<std::vector<std::string>> brokerAccountCalls(const std::string& user,
                                                         const std::string& password);

// Starts rabbitmqctl directly with each argument list, one after the other
// whatever the previous one gave: no shell, so the password sits on no
// command line but the tool's own. Nothing reaches the log. An empty user
// name or password runs nothing and logs which of the two was empty at error
// level, never a value.
void createBrokerAccount(const std::string& user, const std::string& password);

// The whole preparation, every step whatever the earlier ones gave; ends with
// the broker's user list and one more line end on standard output.
void configurateSystem(const HaSettings& settings);

}  // namespace tolvi
