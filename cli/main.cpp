// quorvel-convert: converts OpenEXR files to their text, binary and check-image outputs, beside
// each input, the same three files the dialog writes.
#include "BatchConverter.h"
#include "Interrupts.h"

#include <CLI/CLI.hpp>

#include <ImfThreading.h>

#include <cstdio>
#include <thread>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

int main(int argc, char** argv) {
#ifdef _WIN32
    // The same bytes on every platform: no LF becomes CR LF on the way out.
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
#endif
    CLI::App app{"Converts OpenEXR files to a text dump (<base>_txt.txt), a raw float dump\n"
                 "(<base>_bin.bytes) and a PNG check image (<base>_checkimage.png), written\n"
                 "beside each input; <base> is the input path without its last four characters.",
                 "quorvel-convert"};
    quorvel::BatchOptions options;
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    options.jobs = cores;
    app.add_option("FILE", options.inputs, "OpenEXR files to convert")->required();
    app.add_option("-j,--jobs", options.jobs,
                   "Threads to use (default: the number of cores): up to this many files at once, "
                   "and threads to spare speed up each file")
        ->check(CLI::Range(1u, 1024u));
    app.add_flag("-q,--quiet", options.quiet, "Show no progress, only errors");
    app.add_flag("-v,--verbose", options.verbose, "Show each conversion's debug lines");
    app.set_version_flag("--version", "quorvel-convert 1.0.0.0");

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& help) {
        return app.exit(help);
    } catch (const CLI::CallForVersion& version) {
        return app.exit(version);
    } catch (const CLI::ParseError& error) {
        std::fprintf(stderr, "quorvel-convert: %s\nTry 'quorvel-convert --help' for more information.\n",
                     error.what());
        return 2;
    }

    quorvel::EndOnInterrupt();
    // OpenEXR decodes with the library's global pool, shared by every file of the batch: one
    // thread for each job, or, for a single job, none beside the caller's, so that -j 1 really
    // keeps to one core.
    Imf::setGlobalThreadCount(options.jobs > 1 ? static_cast<int>(options.jobs) : 0);
    return quorvel::ConvertBatch(options) ? 0 : 1;
}
