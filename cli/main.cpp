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

namespace {

// What the command line asks for.
struct Arguments {
    quorvel::BatchOptions options;  // jobs 0: one thread for each core it may use
    std::string fileList;           // --files-from
    bool nulSeparated = false;
    std::string channelList;  // --channels, as given
    bool list = false;
    bool json = false;
};

// A mistake in the command line: the message and the pointer to --help; the status for it.
int UsageError(const std::string& message) {
    std::fprintf(stderr, "quorvel-convert: %s\nTry 'quorvel-convert --help' for more information.\n", message.c_str());
    return 2;
}

void AddOptions(CLI::App& app, Arguments& arguments) {
    quorvel::BatchOptions& options = arguments.options;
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
    app.add_option("--files-from", arguments.fileList,
                   "Convert the files named in this list too, one per line ('-': standard input); "
                   "empty lines are passed over, and a CR that ends a line (CR LF) is no part of the name")
        ->type_name("FILE");
    app.add_flag("-0,--null", arguments.nulSeparated, "The --files-from list separates its names by NUL, not by line");
    app.add_flag("--skip-existing", options.skipExisting,
                 "Pass over inputs whose three outputs were made from them as they are now, with the same "
                 "selection and options, and say how many");
    app.add_option("--report", options.reportPath,
                   "Write what became of each input to FILE, one JSON object a line, in input order")
        ->type_name("FILE");
    // Parts, layers, views and full float: which channels are read, and a listing of them.
    quorvel::ChannelSelection& channels = options.channels;
    app.add_flag("--list", arguments.list, "List each file's parts, layers, views and channels; convert nothing");
    app.add_flag("--json", arguments.json, "With --list: one JSON object per file, one a line");
    app.add_option("--part", channels.part, "Convert the part PART: its index (0 first) or its name")
        ->type_name("PART");
    app.add_option("--layer", channels.layer,
                   "Convert the layer NAME: its R, G and B, its X, Y and Z (either case), or its luminance Y")
        ->type_name("NAME");
    app.add_option("--channels", arguments.channelList,
                   "Convert these three channels of the part, named as --list shows them, into r, g and b "
                   "(a name may repeat: Z,Z,Z)")
        ->type_name("CHANNELS");
    app.add_option("--view", channels.view, "Convert the view NAME (default: the file's default view)")
        ->type_name("NAME");
    app.add_flag("--float", channels.fullFloat,
                 "Write 32-bit float channels as stored, not narrowed to half (luminance/chroma stays half)");
}

// Every part, layer, view and channel of each input on standard output: true when each was read.
bool ListParts(const std::vector<std::string>& inputs, bool json) {
    bool allListed = true;
    for (const std::string& input : inputs) {
        try {
            const auto parts = quorvel::InspectParts(input.c_str());
            // The names of the listing come from the user and the file: shown as text, they are
            // made safe (the file's name on its one line, even an LF).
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
}

// What the options cannot mean together, or a --channels or --files-from that cannot be taken:
// the exit status for it, or 0 when the arguments are complete (the list read into the inputs).
int CompleteArguments(const CLI::App& app, Arguments& arguments) {
    quorvel::BatchOptions& options = arguments.options;
    quorvel::ChannelSelection& channels = options.channels;
    if (arguments.json && !arguments.list) return UsageError("--json applies to --list, and it was not given");
    if (app.count("--channels") > 0) {
        for (std::size_t start = 0;;) {
            const std::size_t comma = arguments.channelList.find(',', start);
            channels.channels.push_back(arguments.channelList.substr(start, comma - start));
            if (comma == std::string::npos) break;
            start = comma + 1;
        }
        const bool empty = std::find(channels.channels.begin(), channels.channels.end(), "") != channels.channels.end();
        if (channels.channels.size() != 3 || empty)
            return UsageError("--channels takes three channel names separated by commas, like R,G,B or Z,Z,Z");
    }
    // The listing shows every part, layer and view of a file; a selection would not change it.
    if (arguments.list &&
        (!channels.part.empty() || !channels.layer.empty() || !channels.view.empty() || !channels.channels.empty() ||
         channels.fullFloat || !options.reportPath.empty() || options.skipExisting))
        return UsageError(
            "--list shows every part, layer and view and converts nothing: it takes no --part, --layer, --view, "
            "--channels, --float, --report or --skip-existing");
    const bool fromList = app.count("--files-from") > 0;
    if (app.count("--null") > 0 && !fromList)
        return UsageError("--null applies to a --files-from list, and none was given");
    if (fromList) {
        std::string error;
        if (!quorvel::ReadFileList(arguments.fileList, arguments.nulSeparated, options.inputs, error)) {
            std::fprintf(stderr, "quorvel-convert: --files-from: cannot read \"%s\": %s\n",
                         quorvel::EscapeControlBytes(arguments.fileList).c_str(), error.c_str());
            return 2;
        }
    } else if (options.inputs.empty()) {
        return UsageError("no FILE given: name the files, or a list with --files-from");
    }
    return 0;
}

}  // namespace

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
    Arguments arguments;
    AddOptions(app, arguments);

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
        return UsageError(quorvel::EscapeControlBytes(error.what(), quorvel::LineBreaks::Kept));
    }
    if (const int status = CompleteArguments(app, arguments); status != 0) return status;

    if (arguments.list) {
        const bool allListed = ListParts(arguments.options.inputs, arguments.json);
        return quorvel::CloseStandardOutput() && allListed ? 0 : 1;
    }

    quorvel::EndOnInterrupt();
    // The batch sets up OpenEXR's pool from its thread plan. Messages that could not be written
    // fail it too.
    const bool allConverted = quorvel::ConvertBatch(arguments.options);
    return allConverted && quorvel::StandardErrorIntact() ? 0 : 1;
}
