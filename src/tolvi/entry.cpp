#include "tolvi/entry.hpp"

#include "logging/logger.hpp"

namespace tolvi {

int Main(int /*argc*/, char** /*argv*/) {
    StartLogging();
    NewLogger(paths::kLogName);
    GenerateLogrotateScript(paths::kLogName);
    return 0;
}

}  // namespace tolvi
