#include "platform/ProcessOutput.h"

#include <QEventLoop>
#include <QProcess>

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
