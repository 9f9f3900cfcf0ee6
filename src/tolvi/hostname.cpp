#include "tolvi/hostname.hpp"

#include <string_view>

#include "configuration/components.hpp"
#include "tolvi/modes.hpp"
#include "utils/quote.hpp"
#include "utils/shell.hpp"

namespace tolvi {

namespace {

// The line goes onto a fresh copy that then replaces the file whole: an
// append in place that runs out of space leaves half a line behind. The
// "[ -z ... ] || echo" part puts a line end after a last line that lacks one;
// a plain append would glue the entry onto that line. A missing file is
// made.
constexpr std::string_view kHostsLineTemplate =
    "/bin/grep -q -F 'HOSTNAME' FILEPATH || { /bin/rm -f FILEPATH.bak && "
    "{ [ ! -e FILEPATH ] || /bin/cp -p FILEPATH FILEPATH.bak; } && "
    "{ [ -z \"$(tail -c 1 FILEPATH.bak 2>/dev/null)\" ] || echo; echo '127.0.0.1 HOSTNAME'; } "
    ">> FILEPATH.bak && /bin/mv -f FILEPATH.bak FILEPATH; }";

void replaceAll(std::string& text, std::string_view from, std::string_view to) {
    for (size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

}  // namespace

std::string hostnameCommand() {
    return std::string(components::kHostnamectl) + " set-hostname " +
           components::kManagementHostname + " --static --transient";
}

std::string hostsLineCommand(const std::string& hostsPath) {
    std::string line(kHostsLineTemplate);
    replaceAll(line, "HOSTNAME", components::kManagementHostname);
    replaceAll(line, "FILEPATH", ShellQuoteIfNeeded(hostsPath, "/._-"));
    return line;
}

void setHostname(const std::string& hostsPath) {
    ExecCmd(hostnameCommand());
    ExecCmd(hostsLineCommand(hostsPath));
}

void doSetHostname() {
    setHostname();
}

}  // namespace tolvi
