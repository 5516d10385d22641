#include "interrupt.h"

#include <signal.h>

#include <cstdio>
#include <initializer_list>

namespace timbre::cli {
namespace {

volatile sig_atomic_t g_signal = 0;

void note(int signal_number) { g_signal = signal_number; }

} // namespace

void install_interrupt_handlers() {
    struct sigaction action {};
    action.sa_handler = note;
    sigemptyset(&action.sa_mask);
    // Reads and writes in progress go on; the handler is reset after the first
    // signal, so the second one ends the process.
    action.sa_flags = SA_RESTART | SA_RESETHAND;
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction previous {};
        // A signal the shell ignores (nohup, a background job's SIGINT) stays ignored.
        if (sigaction(signal_number, nullptr, &previous) == 0 && previous.sa_handler != SIG_IGN) {
            sigaction(signal_number, &action, nullptr);
        }
    }
}

int interrupt_signal() { return g_signal; }

int interrupted_exit() {
    const int signal_number = g_signal;
    const char* name = signal_number == SIGINT ? "SIGINT" : signal_number == SIGTERM ? "SIGTERM" : "SIGHUP";
    std::fprintf(stderr, "timbre: stopped by %s; the outputs written are whole, and a rerun does the rest\n", name);
    return 128 + signal_number;
}

} // namespace timbre::cli
