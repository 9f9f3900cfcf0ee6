#include "tolvi/modes.hpp"

namespace tolvi {

void doConfigurateSystem() {}
void doSetHostname() {}

}  // namespace tolvi
