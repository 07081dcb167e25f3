#include "PngEncoder.h"

#include "OutputFile.h"

#include <png.h>
#include <zlib.h>

#include <csetjmp>

namespace quorvel {

struct PngRgbEncoder::State {
    explicit State(const std::string& path) : file(path) {}

    OutputFile file;
    png_structp png = nullptr;
    png_infop info = nullptr;
    std::string libraryError;  // libpng's own words, when it gave up
    bool failed = false;

    // Runs one step of libpng under its error handling: libpng reports errors by longjmp'ing
    // back here, so each step is a plain C call with nothing to unwind.
    template <typename Step>
    void Guarded(Step step) {
        if (failed) return;
        if (setjmp(png_jmpbuf(png))) {
            failed = true;
            return;
        }
        step();
    }

    std::string Reason() const {
        if (!file.ok()) return file.error();
        return libraryError.empty() ? "PNG encoder failed" : libraryError;
    }
};

namespace {

void OnPngError(png_structp png, png_const_charp message) {
    auto* state = static_cast<PngRgbEncoder::State*>(png_get_error_ptr(png));
    if (state && state->libraryError.empty()) state->libraryError = message ? message : "";
    png_longjmp(png, 1);
}

void OnPngWarning(png_structp, png_const_charp) {}

void OnPngWrite(png_structp png, png_bytep data, png_size_t size) {
    auto* file = static_cast<OutputFile*>(png_get_io_ptr(png));
    file->Write(data, size);
    if (!file->ok()) png_error(png, "write failed");
}

void OnPngFlush(png_structp) {}

}  // namespace

PngRgbEncoder::PngRgbEncoder(const std::string& path, std::uint32_t width, std::uint32_t height)
    : m_state(std::make_unique<State>(path)) {
    State& s = *m_state;
    if (!s.file.ok()) {
        s.failed = true;
        return;
    }
    s.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &s, OnPngError, OnPngWarning);
    if (s.png) s.info = png_create_info_struct(s.png);
    if (!s.png || !s.info) {
        s.libraryError = "cannot start the PNG encoder";
        s.failed = true;
        return;
    }
    s.Guarded([&] {
        png_set_write_fn(s.png, &s.file, OnPngWrite, OnPngFlush);
        // libpng refuses rows wider than a million pixels unless its limits are raised; every
        // size that PNG itself allows is ours to write.
        png_set_user_limits(s.png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
        png_set_IHDR(s.png, s.info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                     PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        png_set_filter(s.png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
        png_set_compression_level(s.png, 1);
        png_set_compression_strategy(s.png, Z_RLE);
        png_write_info(s.png, s.info);
    });
}

PngRgbEncoder::~PngRgbEncoder() {
    if (m_state->png) png_destroy_write_struct(&m_state->png, &m_state->info);
}

void PngRgbEncoder::WriteRow(const std::uint8_t* rgb) {
    State& s = *m_state;
    s.Guarded([&] { png_write_row(s.png, const_cast<png_bytep>(rgb)); });
}

bool PngRgbEncoder::Finish() {
    State& s = *m_state;
    s.Guarded([&] { png_write_end(s.png, s.info); });
    bool closed = s.file.Close();
    if (!s.failed && closed) return true;
    if (closed || s.file.ok()) {
        // libpng gave up although every write succeeded: the file is incomplete all the same.
        std::remove(s.file.path().c_str());
    }
    s.failed = true;
    return false;
}

std::string PngRgbEncoder::error() const { return m_state->failed ? m_state->Reason() : ""; }

}  // namespace quorvel
