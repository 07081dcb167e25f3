#include "cli/StandardStreams.h"

#include "os/SystemError.h"

#include <cerrno>
#include <cstdio>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace quorvel {

namespace {

int g_outputError = 0;  // the reason of the first failed write to standard output, or 0

void NoteOutputFailure() {
    if (g_outputError == 0) g_outputError = errno != 0 ? errno : EIO;
}

}  // namespace

bool TakeClosedStandardStreams() {
    for (int fd = 0; fd <= 2; ++fd) {
        // Input gets a descriptor that cannot be read, output and error ones that cannot be
        // written: only the number is taken.
#ifdef _WIN32
        if (_get_osfhandle(fd) != -1) continue;  // open, or known to have no handle (-2)
        const int opened = _open("NUL", fd == 0 ? _O_WRONLY : _O_RDONLY);
        if (opened < 0) return false;
        if (opened != fd) {
            const bool moved = _dup2(opened, fd) == 0;
            _close(opened);
            if (!moved) return false;
        }
#else
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lower descriptors are open, so the lowest free one is this one.
        const int opened = open("/dev/null", fd == 0 ? O_WRONLY : O_RDONLY);
        if (opened < 0) return false;
        if (opened != fd) {
            const bool moved = dup2(opened, fd) == fd;
            close(opened);
            if (!moved) return false;
        }
#endif
    }
    return true;
}

bool WriteStandardOutput(const std::string& text) {
    if (std::ferror(stdout)) return false;
    errno = 0;
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size()) {
        NoteOutputFailure();
        return false;
    }
    return true;
}

bool CloseStandardOutput() {
    errno = 0;
    if (std::fflush(stdout) != 0) NoteOutputFailure();
    bool written = !std::ferror(stdout) && g_outputError == 0;
    // The buffer is empty now, so nothing writes to the descriptor again; closing it reports
    // what a file system only finds out then (NFS). (The stream itself stays open for the C++
    // runtime's last flush at exit, which then has nothing to write.)
    if (written) {
        errno = 0;
#ifdef _WIN32
        const bool closed = _close(_fileno(stdout)) == 0;
#else
        const bool closed = close(STDOUT_FILENO) == 0 || errno == EINTR;
#endif
        if (!closed) {
            NoteOutputFailure();
            written = false;
        }
    }
    if (written) return true;
    if (g_outputError != 0)
        std::fprintf(stderr, "quorvel-convert: write error: %s\n", SystemErrorText(g_outputError).c_str());
    else
        std::fprintf(stderr, "quorvel-convert: write error\n");
    return false;
}

bool StandardErrorIntact() { return std::fflush(stderr) == 0 && !std::ferror(stderr); }

}  // namespace quorvel
