#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "utils/error.hpp"

// What the agent would make of one boot-setup message, worked out with the
// agent's own decoder, value checks and file texts, without touching a file.
namespace tolvi::host {

struct FileText {
    std::string path;
    std::string text;
};

// One address the agent selects, and the interface it comes from; index is
// -1 when no interface is selected.
struct Selected {
    std::string address;
    long index = -1;
};

struct Preview {
    // Empty when the agent would apply the message; otherwise its reason, in
    // the agent's words.
    Error refusal;
    // With no interface at all the agent finds nothing to change and leaves
    // the interface files, the resolver file and the network alone.
    std::vector<FileText> interfaces;
    FileText resolver;
    bool writesResolver = false;
    std::string propertiesPath;
    // The lines put in the properties file: each replaces every line that
    // begins with its key, in the order given.
    std::vector<std::string> replacedProperties;
    // The lines appended after every time-server line has been removed.
    std::vector<std::string> appendedProperties;
    Selected management;
    Selected publicAddress;
    // The line the hosts file gets (on a file that does not map the address
    // yet), or empty with hostsError saying why the agent leaves the file
    // alone. Either way the agent goes on.
    std::string hostsLine;
    Error hostsError;
};

// The agent reads at most this many bytes of a reply.
std::size_t MaxMessageSize();

// Works out what the agent would do with message. Logs nothing.
Preview PreviewMessage(std::string_view message);

// The report of check: the addresses, every file and the properties and
// hosts lines, as text. A file's text follows a header line that gives its
// path and size, "==> PATH (N bytes) <==", byte for byte; a line end is added
// after it only when the text does not end with one, so that the next header
// starts a line.
std::string FormatPreview(const Preview& preview);

}  // namespace tolvi::host
