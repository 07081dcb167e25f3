/*
 * Decides whether an input can be passed over by comparing the record stored in its PNG with one
 * computed afresh from the input and selection. Cheap checks come first, and the input is opened
 * only once a record has been found. Any failure on the way counts as "not current".
 */
#include "cli/SkipExisting.h"

#include "conversion/SourceRecord.h"
#include "conversion/write/Exporters.h"
#include "os/InputFile.h"

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace quorvel {

std::string ReadSourceRecord(const std::string& imagePath) {
    std::ifstream png(imagePath, std::ios::binary);
    char signature[8];
    if (!png.read(signature, sizeof signature) || std::memcmp(signature, "\x89PNG\r\n\x1a\n", 8) != 0) return {};
    // The NUL that ends a tEXt keyword is part of the comparison, so a longer keyword with the
    // same beginning does not match.
    const std::string keyword = std::string(kSourceRecordKeyword) + '\0';
    // The chunks before the pixels: the encoder writes the record right after the header.
    for (int chunk = 0; chunk < 16; ++chunk) {
        unsigned char head[8];
        if (!png.read(reinterpret_cast<char*>(head), sizeof head)) return {};
        // PNG lengths are big-endian: bytes 0, 0, 1, 2 give 258.
        const std::uint32_t size = (std::uint32_t{head[0]} << 24) | (std::uint32_t{head[1]} << 16) |
                                   (std::uint32_t{head[2]} << 8) | head[3];
        const std::string type(reinterpret_cast<const char*>(head) + 4, 4);
        // The size limit of 65536 bytes is checked before the buffer is allocated, so a damaged
        // length cannot ask for gigabytes.
        if (type == "IDAT" || type == "IEND" || size > (1u << 16)) return {};
        std::string data(size, '\0');
        if (!png.read(data.data(), size) || !png.ignore(4)) return {};  // the CRC
        if (type == "tEXt" && data.compare(0, keyword.size(), keyword) == 0) return data.substr(keyword.size());
    }
    return {};
}

bool OutputsAreCurrent(const std::string& input, const ChannelSelection& selection, const OutputPaths& paths) {
    std::error_code error;
    // With the error_code overload, a missing or unreachable output yields false instead of an
    // exception.
    for (const std::string* output : paths.All())
        if (!std::filesystem::is_regular_file(*output, error)) return false;
    const std::string recorded = ReadSourceRecord(paths.imagePath);
    if (recorded.empty()) return false;
    std::string openError;
    const std::unique_ptr<InputFile> file = InputFile::Open(input, openError);
    return file && recorded == SourceRecord(input, file->Stamp(), selection);
}

}  // namespace quorvel
