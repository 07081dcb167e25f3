// Ending a batch on Ctrl-C, a scheduler's SIGTERM or a closed terminal without leaving anything
// half-written.
#pragma once

namespace quorvel {

// From now on SIGINT, SIGTERM and SIGHUP (on Windows: Ctrl-C, Ctrl-Break and the console being
// closed) end the process: the temporaries of every output still being written are removed,
// the outputs already in place stay, one line on standard error says so, and the exit status
// is 128 + the signal's number. A signal that was ignored when the program started (nohup)
// stays ignored. Call before any thread is started, so that every thread leaves the signals to
// the one that waits for them.
void EndOnInterrupt();

}  // namespace quorvel
