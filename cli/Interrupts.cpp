#include "cli/Interrupts.h"

#include "os/OutputFile.h"

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#ifdef _WIN32
#include "os/WindowsApi.h"

#include <io.h>
#else
#include <csignal>
#include <cstring>
#include <pthread.h>
#include <unistd.h>
#endif

namespace quorvel {

namespace {

[[noreturn]] void EndBecauseOf(int signalNumber, const char* name) {
    OutputFile::AbandonAllForExit();
    // On a terminal the progress bar may stand on the current line.
#ifdef _WIN32
    const bool terminal = _isatty(_fileno(stderr));
#else
    const bool terminal = isatty(STDERR_FILENO);
#endif
    std::fprintf(stderr, "%squorvel-convert: stopped by %s; outputs still being written were removed\n",
                 terminal ? "\n" : "", name);
    std::fflush(stderr);
    std::_Exit(128 + signalNumber);
}

#ifdef _WIN32
BOOL WINAPI OnConsoleEvent(DWORD event) {
    // Windows runs this on a thread of its own, so it may lock and remove files like any other.
    // (Logoff and shutdown reach a console program that loads no user-interface library, as this
    // one.)
    switch (event) {
    case CTRL_C_EVENT: EndBecauseOf(2, "Ctrl-C");
    case CTRL_BREAK_EVENT: EndBecauseOf(21, "Ctrl-Break");
    case CTRL_LOGOFF_EVENT: EndBecauseOf(1, "the user logging off");
    case CTRL_SHUTDOWN_EVENT: EndBecauseOf(1, "the system shutting down");
    default: EndBecauseOf(1, "the console closing");
    }
}
#else
struct EndingSignal {
    int number;
    const char* name;
};

// Every signal whose default action ends the process and that a program may be sent for other
// reasons than a fault of its own (SIGSEGV and the like stay fatal as they are).
constexpr EndingSignal kEndingSignals[] = {
    {SIGINT, "SIGINT"},   {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"},       {SIGALRM, "SIGALRM"}, {SIGUSR1, "SIGUSR1"},
    {SIGUSR2, "SIGUSR2"}, {SIGXCPU, "SIGXCPU"}, {SIGVTALRM, "SIGVTALRM"}, {SIGPROF, "SIGPROF"},
};
#endif

}  // namespace

void IgnoreSignalsOfFailedWrites() {
#ifndef _WIN32
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
#endif
}

void EndOnInterrupt() {
#ifdef _WIN32
    SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
#else
    // The signals are blocked in every thread and taken by one that waits for them, so that the
    // work done on them is ordinary code, not a signal handler's.
    sigset_t signals;
    sigemptyset(&signals);
    for (const EndingSignal& ending : kEndingSignals) {
        struct sigaction current;
        if (sigaction(ending.number, nullptr, &current) == 0 && current.sa_handler != SIG_IGN)
            sigaddset(&signals, ending.number);
    }
    if (pthread_sigmask(SIG_BLOCK, &signals, nullptr) != 0) return;
    try {
        std::thread([signals] {
            int signalNumber = 0;
            while (sigwait(&signals, &signalNumber) != 0) {}
            const char* name = "a signal";
            for (const EndingSignal& ending : kEndingSignals)
                if (ending.number == signalNumber) name = ending.name;
            EndBecauseOf(signalNumber, name);
        }).detach();
    } catch (const std::system_error&) {
        // No thread to take them: let the signals end the process as they would have.
        pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
    }
#endif
}

}  // namespace quorvel
