#pragma once

namespace tolvi {

// The process entry: start-up steps, then entry(). Returns the exit status
// of a one-shot mode; k mode never returns.
int Main(int argc, char** argv);

}  // namespace tolvi
