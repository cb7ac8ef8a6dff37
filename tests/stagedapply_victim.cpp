// Applies the package staged in the sourcemods folder given as its argument, printing a line as
// each file moves, so that a test can kill it in the middle.
#include "core/archive/StagedApply.h"

#include <QDirIterator>

#include <cstdio>

int main(int argc, char **argv)
{
    if (argc != 2)
        return 2;
    StagedApply apply(QString::fromLocal8Bit(argv[1]));
    // The plan is what was staged.
    StagedApply::PlannedFiles planned;
    const QDir staging(apply.stagingFolder());
    QDirIterator files(staging.path(), QDir::Files, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        const QFileInfo file = files.nextFileInfo();
        planned.insert(staging.relativeFilePath(file.filePath()), file.size());
    }
    const StagedApply::Result result = apply.apply(planned, {}, [](int moved, int) {
        std::printf("%d\n", moved);
        std::fflush(stdout);
    });
    return result.outcome == StagedApply::Outcome::Applied ? 0 : 1;
}
