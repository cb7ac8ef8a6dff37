#include "platform/ProcessOutput.h"

#include <QEventLoop>
#include <QProcess>

#include <algorithm>

using namespace Qt::StringLiterals;

namespace {

// What of a program's standard error a message can hold.
constexpr qsizetype keptErrorBytes = 4096;
constexpr qsizetype keptErrorLines = 4;

QString lastLines(const QByteArray &text)
{
    QStringList lines = QString::fromLocal8Bit(text).split(u'\n', Qt::SkipEmptyParts);
    for (QString &line : lines)
        line = line.trimmed();
    lines.removeAll(QString());
    return lines.mid(std::max<qsizetype>(lines.size() - keptErrorLines, 0)).join(u' ');
}

} // namespace

ProgramEnd runReadingOutput(const QString &program, const ProcessCommand &command,
                            const std::function<void(QByteArrayView)> &output)
{
    QProcess process;
    if (output)
        QObject::connect(&process, &QProcess::readyReadStandardOutput, &process,
                         [&] { output(process.readAllStandardOutput()); });
    else
        process.setStandardOutputFile(QProcess::nullDevice());
    // Only its end is kept: a program that fails says why last.
    QByteArray errors;
    QObject::connect(&process, &QProcess::readyReadStandardError, &process, [&] {
        errors += process.readAllStandardError();
        if (errors.size() > keptErrorBytes)
            errors.remove(0, errors.size() - keptErrorBytes);
    });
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
        return {};
    loop.exec(QEventLoop::ExcludeUserInputEvents);
    // When the application is quitting the loop returns at once: the program still finishes.
    if (process.state() != QProcess::NotRunning)
        process.waitForFinished(-1);
    if (output)
        output(process.readAllStandardOutput());
    errors += process.readAllStandardError();
    ProgramEnd end{std::nullopt, lastLines(errors)};
    if (process.exitStatus() == QProcess::NormalExit)
        end.exitCode = process.exitCode();
    return end;
}
