// make_layered: writes the files with parts, layers and views that the command-line tests
// convert, into a folder (see WriteLayeredFixtures).
//   make_layered DIR
#include "tests/support/LayeredFiles.h"

#include <cstdio>
#include <exception>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_layered DIR\n");
        return 2;
    }
    try {
        quorvel::test::WriteLayeredFixtures(argv[1]);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "make_layered: %s\n", error.what());
        return 1;
    }
    return 0;
}
