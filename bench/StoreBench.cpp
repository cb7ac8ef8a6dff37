// Runs one step of the update engine on a sourcemods folder as the command line runs it, and
// prints how long it took, the longest time the event loop stood still (how late a 5 ms timer
// fired at worst) and the process's peak resident memory.
//
//   varn_store_bench install SOURCEMODS-FOLDER MANIFEST-URL   check, then install what comes next
//   varn_store_bench verify SOURCEMODS-FOLDER MANIFEST-URL    check, then compare the files with
//                                                              the installed version's index
//
// The updater's folder comes from the environment, as for the program itself. Besides the
// system's authorities, the driver trusts those in the file SSL_CERT_FILE names, as OpenSSL's own
// tools do, so that the bench can serve https with a certificate from an authority made for the
// run; the updater itself trusts the system's alone. With VARN_BENCH_TRACE set, each status the
// engine tells, each transfer's start and end and each stall of the event loop of 20 ms or more
// go to the standard error with the milliseconds since the start, to find where the time of a
// step goes.

#include "bench/EventLoopProbe.h"
#include "core/Exception.h"
#include "engine/UpdateEngine.h"
#include "platform/Platform.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QSslConfiguration>

#include <cstdio>

using namespace Qt::StringLiterals;

namespace {

// What installing the offered update left installed and the HTTP requests of its files through
// the store, as "installed=VERSION requests=N"; throws Exception.
QString installOffered(UpdateEngine &engine, const CheckReport &checked)
{
    if (!checked.decision.offered)
        throw Exception(u"no update is offered"_s);
    const InstallReport report = engine.install(engine.updates()[*checked.decision.offered]);
    if (report.result != InstallReport::Result::Installed)
        throw Exception(u"the installation failed: "_s + report.detail);
    engine.readInstalledVersion();
    return u"installed=%1 requests=%2"_s.arg(engine.installedVersion()).arg(report.requests);
}

// What the comparison found, as "intact=yes damaged=N missing=N"; throws Exception.
QString verifyInstalled(UpdateEngine &engine)
{
    const VerifyReport report = engine.verify();
    if (!report.compared)
        throw Exception(u"the files were not compared: "_s + report.error);
    return u"intact=%1 damaged=%2 missing=%3"_s.arg(report.intact() ? u"yes"_s : u"no"_s)
        .arg(report.damaged.size())
        .arg(report.missing.size());
}

// Why not, when SSL_CERT_FILE names a file that holds no certificate, which would otherwise show
// as an https host the driver does not trust.
QString trustAuthoritiesOfEnvironment()
{
    const QString file = qEnvironmentVariable("SSL_CERT_FILE");
    if (file.isEmpty())
        return {};
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    if (!configuration.addCaCertificates(file))
        return u"SSL_CERT_FILE \"%1\" holds no certificate"_s.arg(file);
    QSslConfiguration::setDefaultConfiguration(configuration);
    return {};
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QString mode = argc == 4 ? QString::fromLocal8Bit(argv[1]) : QString();
    if (mode != u"install"_s && mode != u"verify"_s) {
        std::fprintf(stderr, "usage: varn_store_bench install|verify SOURCEMODS-FOLDER MANIFEST-URL\n");
        return 2;
    }
    // Before the clock and the probe: reading the authorities (a system's bundle, where
    // SSL_CERT_FILE names one, takes some 50 ms) is the driver's work, not the engine's.
    if (const QString untrusted = trustAuthoritiesOfEnvironment(); !untrusted.isEmpty()) {
        std::fprintf(stderr, "varn_store_bench: %s\n", qPrintable(untrusted));
        return 1;
    }
    const std::unique_ptr<Platform> platform = createSystemPlatform();
    UpdateEngine engine(*platform, {});
    const QString appFolder = UpdateEngine::defaultAppFolder(*platform);
    QDir().mkpath(appFolder);
    engine.setAppFolder(appFolder);
    engine.setGamePath(QDir::cleanPath(QString::fromLocal8Bit(argv[2])));
    engine.setUpdateUrl(QString::fromLocal8Bit(argv[3]));

    EventLoopProbe probe;
    QElapsedTimer clock;
    clock.start();
    if (qEnvironmentVariableIsSet("VARN_BENCH_TRACE")) {
        const auto trace = [&clock](const QString &text) {
            std::fprintf(stderr, "%7lld ms  %s\n", clock.elapsed(), qPrintable(text));
        };
        QObject::connect(&engine, &UpdateEngine::status, &engine, trace);
        QObject::connect(&engine, &UpdateEngine::transferBegin, &engine,
                         [trace](qint64 size) { trace(u"transfer of %1 bytes begins"_s.arg(size)); });
        QObject::connect(&engine, &UpdateEngine::transferEnd, &engine, [trace] { trace(u"transfer ends"_s); });
        QObject::connect(&engine, &UpdateEngine::stepEnd, &engine, [trace] { trace(u"step ends"_s); });
        probe.reportStalls(20, [trace](qint64 ms) { trace(u"the event loop stood still for %1 ms"_s.arg(ms)); });
    }
    try {
        engine.readInstalledVersion();
        const CheckReport checked = engine.check();
        if (!checked.manifestRead)
            throw Exception(u"the manifest was not read: "_s + checked.reason);
        // The time spent in transfers from here on: the file index and the chunks.
        QElapsedTimer transfer;
        qint64 transferMs = 0;
        QObject::connect(&engine, &UpdateEngine::transferBegin, &engine, [&] { transfer.start(); });
        QObject::connect(&engine, &UpdateEngine::transferEnd, &engine,
                         [&] { transferMs += transfer.elapsed(); });
        const QString outcome = mode == u"install"_s ? installOffered(engine, checked)
                                                     : verifyInstalled(engine);
        std::printf("seconds=%.3f download_seconds=%.3f longest_stall_ms=%lld peak_rss_mb=%.1f %s\n",
                    double(clock.elapsed()) / 1000.0, double(transferMs) / 1000.0,
                    probe.longestStallMs(), peakResidentMb(), qPrintable(outcome));
        return 0;
    } catch (const Exception &error) {
        std::fprintf(stderr, "varn_store_bench: %s\n", qPrintable(error.message()));
        return 1;
    }
}
