// The debug-output channel: progress lines for whoever is listening, never shown to the user.
#pragma once

namespace quorvel {

// Receives one narrow, zero-terminated message per call, exactly as the caller formatted it.
// Nothing depends on anyone receiving it.
class DebugOutput {
public:
    virtual ~DebugOutput() = default;
    virtual void Write(const char* message) = 0;
};

// Discards every message.
class NullDebugOutput final : public DebugOutput {
public:
    void Write(const char*) override {}
};

// Standard error, one line per message: a trailing CR LF or LF is folded into a single LF, and
// a message without one gets it, so that consecutive messages do not run together. Any other
// control byte is escaped (see EscapeControlBytes).
class StandardErrorDebugOutput final : public DebugOutput {
public:
    void Write(const char* message) override;
};

// The platform's own channel: the debugger on Windows, standard error elsewhere. On standard
// error each message becomes one line: a trailing CR LF or LF is folded into a single LF, and a
// message without one gets it, so that consecutive messages do not run together. Either way a
// control byte before the trailing line end is escaped (see EscapeControlBytes).
class PlatformDebugOutput final : public DebugOutput {
public:
    void Write(const char* message) override;
};

}  // namespace quorvel
