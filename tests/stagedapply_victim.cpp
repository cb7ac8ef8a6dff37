// Applies the package staged in the sourcemods folder given as its argument, printing a line as
// each file moves, so that a test can kill it in the middle.
#include "core/archive/StagedApply.h"

#include <cstdio>

int main(int argc, char **argv)
{
    if (argc != 2)
        return 2;
    StagedApply apply(QString::fromLocal8Bit(argv[1]));
    const StagedApply::Result result = apply.apply({}, [](int moved, int) {
        std::printf("%d\n", moved);
        std::fflush(stdout);
    });
    return result.outcome == StagedApply::Outcome::Applied ? 0 : 1;
}
