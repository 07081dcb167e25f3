// Standard input, output and error as the command line relies on them, whatever state the
// caller left them in.
#pragma once

#include <string>

namespace quorvel {

// Opens each of descriptors 0, 1 and 2 that is closed on the null device, so that no file the
// program opens later can become one of them (and receive its messages). Each is opened for the
// direction it is not used in, so that a stream that was closed still behaves as closed: writing
// to it fails with "Bad file descriptor", as does reading a closed standard input. On Windows the
// runtime already keeps a missing standard handle's descriptor from being given to a file; a
// descriptor it does not know at all is opened on NUL the same way. False when the null device
// cannot be opened.
bool TakeClosedStandardStreams();

// Writes `text` to standard output; nothing once a write to it has failed. False when this or
// an earlier write failed.
bool WriteStandardOutput(const std::string& text);

// What a program that printed to standard output must do before it reports success: flushes and
// closes it, and tells whether everything written reached it. When it did not, says so on
// standard error ("quorvel-convert: write error: No space left on device") and returns false.
bool CloseStandardOutput();

// Whether every message written to standard error reached it (a full disk, a closed pipe or a
// descriptor that was closed at start loses them).
bool StandardErrorIntact();

}  // namespace quorvel
