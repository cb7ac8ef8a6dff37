#pragma once

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <QStringList>
#include <QtTest>

// Steam's folders and files as players have them, built in a home folder from lines that a
// table can hold; "~" stands for the home, in paths and in the values a registry file names:
//   "~/.local/share/Steam/steamapps/sourcemods/"       a folder
//   "~/.steam/steam -> ~/.local/share/Steam"           a symbolic link
//   "~/.steam/registry.vdf: SteamPath=~/x"             Steam's registry file with its values,
//   "...: SteamPath=~/x, SourceModInstallPath=~/y\z"   written as Steam writes them
//   "~/.steam/registry.vdf = text"                     a file with exactly this text
namespace SteamHome {

inline QString expanded(const QString &text, const QString &home)
{
    return QString(text).replace(u'~', home);
}

// Steam's registry file naming `values` ("Name=value"), backslashes escaped as Steam escapes them.
inline QByteArray registryText(const QStringList &values)
{
    QByteArray text = "\"Registry\"\n{\n\t\"HKCU\"\n\t{\n\t\t\"Software\"\n\t\t{\n\t\t\t\"Valve\"\n"
                      "\t\t\t{\n\t\t\t\t\"Steam\"\n\t\t\t\t{\n\t\t\t\t\t\"language\"\t\t\"english\"\n";
    for (const QString &value : values) {
        const qsizetype equals = value.indexOf(u'=');
        const QString escaped = value.sliced(equals + 1).replace(u'\\', QStringLiteral("\\\\"));
        text += "\t\t\t\t\t\"" + value.first(equals).toUtf8() + "\"\t\t\"" + escaped.toUtf8() + "\"\n";
    }
    return text + "\t\t\t\t}\n\t\t\t}\n\t\t}\n\t}\n}\n";
}

inline void writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    QVERIFY2(file.open(QIODevice::WriteOnly), qPrintable(path));
    file.write(bytes);
}

inline void build(const QString &home, const QStringList &lines)
{
    for (const QString &line : lines) {
        if (const qsizetype arrow = line.indexOf(u" -> "); arrow >= 0) {
            const QString link = expanded(line.first(arrow), home);
            QDir().mkpath(QFileInfo(link).path());
            QVERIFY2(QFile::link(expanded(line.sliced(arrow + 4), home), link), qPrintable(link));
        } else if (const qsizetype equals = line.indexOf(u" = "); equals >= 0) {
            writeFile(expanded(line.first(equals), home), line.sliced(equals + 3).toUtf8());
        } else if (const qsizetype colon = line.indexOf(u": "); colon >= 0) {
            writeFile(expanded(line.first(colon), home),
                      registryText(expanded(line.sliced(colon + 2), home).split(QStringLiteral(", "))));
        } else {
            QVERIFY2(line.endsWith(u'/'), qPrintable(line));
            QVERIFY(QDir().mkpath(expanded(line, home)));
        }
    }
}

} // namespace SteamHome
