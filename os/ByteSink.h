// Where an encoder's bytes go.
#pragma once

#include <cstddef>
#include <string>

namespace quorvel {

// Where an encoder's bytes go: a file that is written completely or not at all.
class ByteSink {
public:
    virtual ~ByteSink() = default;
    virtual void Write(const void* data, std::size_t size) = 0;
    virtual bool ok() const = 0;
    // Why the output failed; empty while it has not.
    virtual std::string error() const = 0;
    // Completes the output; false, and the earlier file of that name untouched, when any part
    // of it failed.
    virtual bool Close() = 0;
    // Abandons the output: the earlier file of that name stays as it was.
    virtual void Discard() = 0;
};

}  // namespace quorvel
