// Installs the Base package named by a manifest through the window's real flow, headless, and
// prints how long the download and the whole installation took, the longest time the window's
// event loop stood still (how late a 5 ms timer fired at worst) during the download and overall,
// and the process's peak resident memory.
//
//   varn_install_bench URL
//   varn_install_bench --idle SECONDS   the longest stall of an event loop that does nothing
//                                       else: what the system alone costs a loop, as reference
//
// The updater's folder and settings come from the environment, as for the program itself.

#include "bench/EventLoopProbe.h"
#include "mainunit/MainUnit.h"
#include "platform/Platform.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>

#include <cstdio>

using namespace Qt::StringLiterals;

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    if (argc == 3 && qstrcmp(argv[1], "--idle") == 0) {
        const EventLoopProbe probe;
        QTimer::singleShot(int(QByteArray(argv[2]).toDouble() * 1000), &app, &QApplication::quit);
        QApplication::exec();
        std::printf("longest_stall_ms=%lld peak_rss_mb=%.1f\n", probe.longestStallMs(), peakResidentMb());
        return 0;
    }
    if (argc != 2) {
        std::fprintf(stderr, "usage: varn_install_bench MANIFEST-URL | --idle SECONDS\n");
        return 2;
    }
    const std::unique_ptr<Platform> platform = createSystemPlatform();
    TMainForm window(*platform, QString::fromLocal8Bit(argv[1]));

    window.findChild<QPushButton *>(u"CheckUpdateBut"_s)->click();

    const EventLoopProbe probe;
    auto *memo = window.findChild<QPlainTextEdit *>(u"UpdateInfoMemo"_s);
    QElapsedTimer clock;
    qint64 downloadMs = -1;
    qint64 longestDownloadStallMs = 0;
    QObject::connect(memo, &QPlainTextEdit::textChanged, memo, [&] {
        if (downloadMs < 0 && memo->toPlainText() == u"Installing Update..."_s) {
            downloadMs = clock.elapsed();
            longestDownloadStallMs = probe.longestStallMs();
        }
    });

    clock.start();
    window.findChild<QPushButton *>(u"BaseUpdate"_s)->click();
    const qint64 totalMs = clock.elapsed();

    std::printf("download_seconds=%.3f install_seconds=%.3f longest_download_stall_ms=%lld "
                "longest_stall_ms=%lld peak_rss_mb=%.1f installed=%s\n",
                double(downloadMs) / 1000.0, double(totalMs) / 1000.0, longestDownloadStallMs,
                probe.longestStallMs(), peakResidentMb(),
                qPrintable(window.installedVersion()));
    return downloadMs < 0 ? 1 : 0;
}
