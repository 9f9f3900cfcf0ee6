#include "tolvi/modes.hpp"

namespace tolvi {

void doInstall() {}
void doUninstall() {}

}  // namespace tolvi
