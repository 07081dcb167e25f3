// exr_read_only: reads one OpenEXR file into memory as RGBA half and nothing else, the floor for
// the read stage of a conversion.
//   exr_read_only INPUT.exr default|all
// "default" decodes with the library's own global thread count, as the dialog does; "all" first
// sets it to the number of cores, as the command line does.
#include <ImfRgbaFile.h>
#include <ImfThreading.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <thread>

int main(int argc, char** argv) {
    if (argc != 3 || (std::strcmp(argv[2], "default") != 0 && std::strcmp(argv[2], "all") != 0)) {
        std::fprintf(stderr, "usage: exr_read_only INPUT.exr default|all\n");
        return 2;
    }
    if (std::strcmp(argv[2], "all") == 0)
        Imf::setGlobalThreadCount(static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));
    try {
        Imf::RgbaInputFile file(argv[1], Imf::globalThreadCount());
        const Imath::Box2i window = file.dataWindow();
        const std::size_t width = static_cast<std::size_t>(window.max.x - window.min.x + 1);
        const std::size_t height = static_cast<std::size_t>(window.max.y - window.min.y + 1);
        auto pixels = std::make_unique_for_overwrite<Imf::Rgba[]>(width * height);
        Imf::Rgba* origin = pixels.get() - window.min.x -
                            static_cast<std::ptrdiff_t>(window.min.y) * static_cast<std::ptrdiff_t>(width);
        file.setFrameBuffer(origin, 1, width);
        file.readPixels(window.min.y, window.max.y);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "exr_read_only: %s\n", error.what());
        return 1;
    }
    return 0;
}
