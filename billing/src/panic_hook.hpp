#pragma once
// The panic hook of a running program: every panic, in any thread, is logged
// as "Panic" and then reported as before, and the process ends with status 1.

namespace zelnar_billing {

// Wraps the hook installed now (the default report) and installs the wrapper.
void install_panic_hook();

}  // namespace zelnar_billing
