// SIGINT, SIGTERM and SIGHUP stop the tool between steps rather than in the
// middle of one: the handlers only note the signal, the commands look at it
// after each library call and unwind, so every temporary is removed by its
// owner and every output written is whole. A second signal of the same kind
// ends the process at once, as a user pressing Ctrl-C twice expects; what
// that leaves, a later run removes (its temporaries carry the process id).
#pragma once

namespace timbre::cli {

// Installs the handlers; the first thing main() does.
void install_interrupt_handlers();

// The signal that arrived, or 0.
int interrupt_signal();

// The exit status of a run stopped by interrupt_signal(): 128 + the signal,
// as a shell reports a process the signal ended; with a line saying so.
int interrupted_exit();

} // namespace timbre::cli
