// quorvel-convert: converts OpenEXR files to their text, binary and check-image outputs, beside
// each input, the same three files the dialog writes.
#include "cli/BatchConverter.h"
#include "cli/FileList.h"
#include "cli/Interrupts.h"
#include "cli/Listing.h"
#include "cli/StandardStreams.h"
#include "cli/Version.h"  // generated from project(... VERSION ...)
#include "conversion/read/ExrChannels.h"
#include "os/PrintableText.h"

#include <CLI/CLI.hpp>
#include <openexr.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

int main(int argc, char** argv) {
    // Before anything is opened: no output may become a standard stream.
    if (!quorvel::TakeClosedStandardStreams()) return 1;
    quorvel::IgnoreSignalsOfFailedWrites();
#ifdef _WIN32
    // The same bytes on every platform: no LF becomes CR LF on the way out.
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
#endif
    CLI::App app{
        "Converts OpenEXR files to a text dump (<base>_txt.txt), a raw float dump\n"
        "(<base>_bin.bytes) and a PNG check image (<base>_checkimage.png), written\n"
        "beside each input; <base> is the input path without its last four bytes.",
        "quorvel-convert"};
    quorvel::BatchOptions options;  // jobs 0: one thread for each core it may use
    app.add_option("FILE", options.inputs, "OpenEXR files to convert")->type_name("");
    const CLI::Validator threadCount(
        [](std::string& value) -> std::string {
            const bool digits = !value.empty() && value.size() <= 4 &&
                                value.find_first_not_of("0123456789") == std::string::npos;
            if (digits && std::stoul(value) <= 1024) return {};
            return "'" + value + "' is not a number of threads: give 1 to 1024, or 0 for one per core";
        },
        "");
    app.add_option("-j,--jobs", options.jobs,
                   "Threads to use, at most one per core this process may run on (0, the default: one "
                   "per such core, as nproc counts them): up to this many files at once, and threads "
                   "to spare speed up each file")
        ->type_name("N")
        ->check(threadCount);
    app.add_flag("-q,--quiet", options.quiet, "Show no progress and no notes, only errors");
    app.add_flag("-v,--verbose", options.verbose, "Show the threads used and each conversion's debug lines");
    // Ours, then the OpenEXR library's that reads the files, as OpenEXR's own tools name it.
    app.set_version_flag("--version", [] {
        int major = 0, minor = 0, patch = 0;
        const char* extra = nullptr;
        exr_get_library_version(&major, &minor, &patch, &extra);
        return "quorvel-convert " QUORVEL_VERSION "\nOpenEXR " + std::to_string(major) + "." + std::to_string(minor) +
               "." + std::to_string(patch) + (extra ? extra : "");
    });

    // Batches in pipelines: outputs gathered in one folder, inputs from a list, finished work
    // left alone.
    std::string fileList;
    bool nulSeparated = false;
    const CLI::Validator existingFolder(
        [](std::string& value) -> std::string {
            std::error_code error;
            const auto status = std::filesystem::status(value, error);
            if (!std::filesystem::exists(status)) return "'" + value + "': no such folder";
            if (!std::filesystem::is_directory(status)) return "'" + value + "' is not a folder";
            return {};
        },
        "");
    app.add_option("-o,--output-dir", options.outputFolder,
                   "Write the outputs into this folder, named after each input's file name, instead "
                   "of beside the inputs")
        ->type_name("DIR")
        ->check(existingFolder);
    CLI::Option* fromList =
        app.add_option("--files-from", fileList,
                       "Convert the files named in this list too, one per line ('-': standard input); "
                       "empty lines are passed over, and a CR that ends a line (CR LF) is no part of the name")
            ->type_name("FILE");
    const CLI::Option* nul = app.add_flag("-0,--null", nulSeparated,
                                          "The --files-from list separates its names by NUL, not by line");
    app.add_flag("--skip-existing", options.skipExisting,
                 "Pass over inputs whose three outputs were made from them as they are now, with the same "
                 "selection and options, and say how many");
    app.add_option("--report", options.reportPath,
                   "Write what became of each input to FILE, one JSON object a line, in input order")
        ->type_name("FILE");
    // Parts, layers, views and full float: which channels are read, and a listing of them.
    bool list = false;
    bool json = false;
    quorvel::ChannelSelection& channels = options.channels;
    app.add_flag("--list", list, "List each file's parts, layers, views and channels; convert nothing");
    app.add_flag("--json", json, "With --list: one JSON object per file, one a line");
    app.add_option("--part", channels.part, "Convert the part PART: its index (0 first) or its name")
        ->type_name("PART");
    app.add_option("--layer", channels.layer,
                   "Convert the layer NAME: its R, G and B, its X, Y and Z (either case), or its luminance Y")
        ->type_name("NAME");
    std::string channelList;
    app.add_option("--channels", channelList,
                   "Convert these three channels of the part, named as --list shows them, into r, g and b "
                   "(a name may repeat: Z,Z,Z)")
        ->type_name("CHANNELS");
    app.add_option("--view", channels.view, "Convert the view NAME (default: the file's default view)")
        ->type_name("NAME");
    app.add_flag("--float", channels.fullFloat,
                 "Write 32-bit float channels as stored, not narrowed to half (luminance/chroma stays half)");
    auto listParts = [&] {
        bool allListed = true;
        for (const std::string& input : options.inputs) {
            try {
                const auto parts = quorvel::InspectParts(input.c_str());
                // The names of the listing come from the user and the file: shown as text, they
                // are made safe (the file's name on its one line, even an LF).
                const std::string text = json ? quorvel::FormatPartsJson(input, parts) + "\n"
                                              : quorvel::EscapeControlBytes(
                                                    quorvel::FormatParts(quorvel::EscapeControlBytes(input), parts),
                                                    quorvel::LineBreaks::Kept);
                if (!quorvel::WriteStandardOutput(text)) break;  // the listing is lost from here on
            } catch (const std::exception& error) {
                allListed = false;
                std::fprintf(stderr, "quorvel-convert: %s: %s\n", quorvel::EscapeControlBytes(input).c_str(),
                             quorvel::EscapeControlBytes(error.what(), quorvel::LineBreaks::Kept).c_str());
            }
        }
        return allListed;
    };

    // The help and the version, written as a listing is: a failure to write them fails the run.
    auto print = [&](const CLI::Error& call) {
        std::ostringstream text;
        const int status = app.exit(call, text, text);
        quorvel::WriteStandardOutput(text.str());
        return quorvel::CloseStandardOutput() ? status : 1;
    };
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& help) {
        return print(help);
    } catch (const CLI::CallForVersion& version) {
        return print(version);
    } catch (const CLI::ParseError& error) {
        std::fprintf(stderr, "quorvel-convert: %s\nTry 'quorvel-convert --help' for more information.\n",
                     quorvel::EscapeControlBytes(error.what(), quorvel::LineBreaks::Kept).c_str());
        return 2;
    }
    if (json && !list) {
        std::fprintf(stderr,
                     "quorvel-convert: --json applies to --list, and it was not given\n"
                     "Try 'quorvel-convert --help' for more information.\n");
        return 2;
    }
    if (app.count("--channels") > 0) {
        for (std::size_t start = 0;;) {
            const std::size_t comma = channelList.find(',', start);
            channels.channels.push_back(channelList.substr(start, comma - start));
            if (comma == std::string::npos) break;
            start = comma + 1;
        }
        const bool empty = std::find(channels.channels.begin(), channels.channels.end(), "") != channels.channels.end();
        if (channels.channels.size() != 3 || empty) {
            std::fprintf(stderr,
                         "quorvel-convert: --channels takes three channel names separated by commas, "
                         "like R,G,B or Z,Z,Z\nTry 'quorvel-convert --help' for more information.\n");
            return 2;
        }
    }
    // The listing shows every part, layer and view of a file; a selection would not change it.
    if (list &&
        (!channels.part.empty() || !channels.layer.empty() || !channels.view.empty() || !channels.channels.empty() ||
         channels.fullFloat || !options.reportPath.empty() || options.skipExisting)) {
        std::fprintf(stderr,
                     "quorvel-convert: --list shows every part, layer and view and converts nothing: it "
                     "takes no --part, --layer, --view, --channels, --float, --report or --skip-existing\n"
                     "Try 'quorvel-convert --help' for more information.\n");
        return 2;
    }
    if (nul->count() > 0 && fromList->count() == 0) {
        std::fprintf(stderr,
                     "quorvel-convert: --null applies to a --files-from list, and none was given\n"
                     "Try 'quorvel-convert --help' for more information.\n");
        return 2;
    }
    if (fromList->count() > 0) {
        std::string error;
        if (!quorvel::ReadFileList(fileList, nulSeparated, options.inputs, error)) {
            std::fprintf(stderr, "quorvel-convert: --files-from: cannot read \"%s\": %s\n",
                         quorvel::EscapeControlBytes(fileList).c_str(), error.c_str());
            return 2;
        }
    } else if (options.inputs.empty()) {
        std::fprintf(stderr,
                     "quorvel-convert: no FILE given: name the files, or a list with --files-from\n"
                     "Try 'quorvel-convert --help' for more information.\n");
        return 2;
    }

    if (list) {
        const bool allListed = listParts();
        return quorvel::CloseStandardOutput() && allListed ? 0 : 1;
    }

    quorvel::EndOnInterrupt();
    // The batch sets up OpenEXR's pool from its thread plan. Messages that could not be written
    // fail it too.
    const bool allConverted = quorvel::ConvertBatch(options);
    return allConverted && quorvel::StandardErrorIntact() ? 0 : 1;
}
