// Ending a batch on Ctrl-C, a scheduler's SIGTERM, a closed terminal or any other signal that
// would end the process, without leaving anything half-written.
#pragma once

namespace quorvel {

// SIGPIPE and SIGXFSZ are ignored from now on, so that a write to a closed pipe or beyond the
// file-size limit fails (EPIPE, EFBIG) and is reported by whoever wrote, instead of ending the
// process in the middle of its outputs. The system sends both to the thread that wrote, so no
// thread waiting for signals could take them in its place. (Windows has neither.)
void IgnoreSignalsOfFailedWrites();

// From now on every other signal that would end the process ends it cleanly: SIGINT, SIGTERM,
// SIGHUP, SIGALRM, SIGUSR1, SIGUSR2, SIGXCPU, SIGVTALRM and SIGPROF (on Windows: Ctrl-C,
// Ctrl-Break, the console being closed, the user logging off and the system shutting down). The
// temporaries of every output still being written are removed, the outputs already in place
// stay, one line on standard error says so, and the exit status is 128 + the signal's number
// (129 for the Windows events beyond Ctrl-C and Ctrl-Break). A signal that was ignored when the
// program started (nohup) stays ignored. Call before any thread is started, so that every thread
// leaves the signals to the one that waits for them.
void EndOnInterrupt();

}  // namespace quorvel
