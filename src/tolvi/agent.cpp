#include "tolvi/modes.hpp"
#include "utils/fault.hpp"

namespace tolvi {

void doRunAgent() { Terminate(kExitOk, 2, {}); }

}  // namespace tolvi
