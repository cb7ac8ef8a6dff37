#include "platform/ProcessOutput.h"

#include <QEventLoop>
#include <QProcess>

using namespace Qt::StringLiterals;

std::optional<int> runReadingOutput(const QString &program, const ProcessCommand &command,
                                    const std::function<void(QByteArrayView)> &output)
{
    QProcess process;
    if (output)
        QObject::connect(&process, &QProcess::readyReadStandardOutput, &process,
                         [&] { output(process.readAllStandardOutput()); });
    else
        process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
#ifndef Q_OS_WIN
    // Without TZ, glibc looks at /etc/localtime again for every time it converts: 7-Zip's
    // listing of a package of thousands of files spends a quarter of its time there.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    if (!environment.contains(u"TZ"_s)) {
        environment.insert(u"TZ"_s, u":/etc/localtime"_s);
        process.setProcessEnvironment(environment);
    }
#endif
    QEventLoop loop;
    QObject::connect(&process, &QProcess::finished, &loop, &QEventLoop::quit);
    process.start(program, command.arguments);
    if (!process.waitForStarted())
        return std::nullopt;
    loop.exec(QEventLoop::ExcludeUserInputEvents);
    // When the application is quitting the loop returns at once: the program still finishes.
    if (process.state() != QProcess::NotRunning)
        process.waitForFinished(-1);
    if (output)
        output(process.readAllStandardOutput());
    if (process.exitStatus() != QProcess::NormalExit)
        return std::nullopt;
    return process.exitCode();
}
