// The log-rotation rules for the program's log file.
#include "logging/logrotate.hpp"

#include "utils/fault.hpp"
#include "utils/fileio.hpp"

namespace tolvi {

// Appends the rules block to the path, e.g. "/l/app" gives "/l/app {" followed by the directives
// and a closing brace.
std::string LogrotateRules(std::string_view logPath) {
    std::string out(logPath);
    out +=
        " {\n    su root root\n    rotate 500\n    daily\n    size=250M\n    dateext\n"
        "    compress\n\tdelaycompress\n    missingok\n    notifempty\n    copytruncate\n}\n";
    return out;
}

void GenerateLogrotateScript(std::string_view name, const std::string& logDir,
                             const std::string& rotateDir) {
    // Both paths are plain concatenations, so logDir and rotateDir have to end with a separator.
    std::string rules = LogrotateRules(logDir + std::string(name));
    if (Error e = WriteFileIfChanged(rotateDir + std::string(name), rules, 0644)) {
        Fault(e.text());
    }
}

}  // namespace tolvi
