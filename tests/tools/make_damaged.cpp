// make_damaged: writes every damaged input of the test suite into a folder, one file per kind of
// damage, for tests that run the real command line on them.
//   make_damaged DIR
#include "tests/support/DamagedFiles.h"

#include <cstdio>
#include <exception>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_damaged DIR\n");
        return 2;
    }
    try {
        for (const quorvel::test::DamagedFile& damaged : quorvel::test::MakeDamagedFiles())
            quorvel::test::WriteFileBytes(std::string(argv[1]) + "/" + damaged.name, damaged.bytes);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "make_damaged: %s\n", error.what());
        return 1;
    }
    return 0;
}
