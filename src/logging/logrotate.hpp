#pragma once

#include <string>
#include <string_view>

#include "utils/paths.hpp"

namespace tolvi {

// Writes the logrotate rules for logDir+name into rotateDir+name. A failure
// ends the process with the error's text on standard error and status 2.
void GenerateLogrotateScript(std::string_view name, const std::string& logDir = paths::kLogDir,
                             const std::string& rotateDir = paths::kLogrotateDir);
// The rules text for one log file path.
std::string LogrotateRules(std::string_view logPath);

}  // namespace tolvi
