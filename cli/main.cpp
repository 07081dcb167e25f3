// quorvel-convert: converts OpenEXR files to their text, binary and check-image outputs, beside
// each input, the same three files the dialog writes.
#include "cli/BatchConverter.h"
#include "cli/Interrupts.h"
#include "conversion/ExrChannels.h"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <string>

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
    quorvel::BatchOptions options;  // jobs 0: one thread for each core
    app.add_option("FILE", options.inputs, "OpenEXR files to convert")->required();
    const CLI::Validator threadCount(
        [](std::string& value) -> std::string {
            const bool digits = !value.empty() && value.size() <= 4 &&
                                value.find_first_not_of("0123456789") == std::string::npos;
            if (digits && std::stoul(value) <= 1024) return {};
            return "'" + value + "' is not a number of threads: give 1 to 1024, or 0 for one per core";
        },
        "0..1024");
    app.add_option("-j,--jobs", options.jobs,
                   "Threads to use, at most one per core (0, the default: one per core): up to this "
                   "many files at once, and threads to spare speed up each file")
        ->check(threadCount);
    app.add_flag("-q,--quiet", options.quiet, "Show no progress, only errors");
    app.add_flag("-v,--verbose", options.verbose, "Show the threads used and each conversion's debug lines");
    app.set_version_flag("--version", "quorvel-convert 1.0.0.0");

    // Parts, layers, views and full float: which channels are read, and a listing of them.
    bool list = false;
    bool json = false;
    quorvel::ChannelSelection& channels = options.channels;
    app.add_flag("--list", list, "List each file's parts, layers, views and channels; convert nothing");
    app.add_flag("--json", json, "With --list: one JSON object per file, one a line")->needs("--list");
    app.add_option("--part", channels.part, "Convert the part of this index (0 first) or name")->type_name("N|NAME");
    app.add_option("--layer", channels.layer, "Convert the layer NAME's NAME.R, NAME.G and NAME.B")->type_name("NAME");
    app.add_option("--view", channels.view, "Convert the view NAME (default: the file's default view)")->type_name("NAME");
    app.add_flag("--float", channels.fullFloat,
                 "Write 32-bit float channels as stored, not rounded to half (luminance/chroma stays half)");
    auto listParts = [&] {
        bool allListed = true;
        for (const std::string& input : options.inputs) {
            try {
                const auto parts = quorvel::InspectParts(input.c_str());
                const std::string text = json ? quorvel::FormatPartsJson(input, parts) + "\n" : quorvel::FormatParts(input, parts);
                std::fputs(text.c_str(), stdout);
            } catch (const std::exception& error) {
                allListed = false;
                std::fprintf(stderr, "quorvel-convert: %s: %s\n", input.c_str(), error.what());
            }
        }
        return allListed;
    };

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

    if (list) return listParts() ? 0 : 1;

    quorvel::EndOnInterrupt();
    // The batch sets up OpenEXR's pool from its thread plan.
    return quorvel::ConvertBatch(options) ? 0 : 1;
}
