#pragma once

#include <QFile>
#include <QHash>
#include <QRegularExpression>
#include <QSet>
#include <QStringList>

using namespace Qt::StringLiterals;

// Reads what `strace -f -y` recorded of a run (the traced calls: rename, renameat, renameat2,
// linkat (how Qt names a file it wrote unnamed), unlink, unlinkat, write, pwrite64, writev, pwritev, fsync, fdatasync, syncfs) and tells every
// step that a power cut could undo after the run had counted on it:
//   - a file renamed into `published` while data written to it was not yet synced (by fsync or
//     fdatasync of the file, or syncfs of the file system under `root`); a file keeps what is
//     unsynced through its renames;
//   - a folder of `published` whose entries a rename changed, not synced (fsync) before the
//     journal's removal or the end of the run;
//   - a file of `published` written in place and not synced by the end of the run (as a copy
//     from another file system is written);
//   - the journal `journal` created (renamed into place) and a rename touching `published`
//     before `folder` of the journal was synced; the journal removed and its folder not synced
//     before the next journal or the end of the run.
class DurableOrder
{
public:
    DurableOrder(const QString &root, const QString &published, const QString &journal)
        : m_root(root), m_published(published), m_journal(journal),
          m_journalFolder(journal.left(journal.lastIndexOf(u'/')))
    {
    }

    // False when the trace cannot be read.
    bool read(const QString &traceFile)
    {
        QFile trace(traceFile);
        if (!trace.open(QIODevice::ReadOnly))
            return false;
        QHash<QByteArray, QByteArray> unfinished; // by process id
        static const QRegularExpression resumed(u"^(\\d+)\\s+<\\.\\.\\. \\w+ resumed>(.*)$"_s);
        static const QRegularExpression call(u"^(\\d+)\\s+(\\w+)\\((.*)\\)\\s+=\\s+(-?\\d+)"_s);
        while (!trace.atEnd()) {
            QString line = QString::fromUtf8(trace.readLine()).trimmed();
            if (line.endsWith(u" <unfinished ...>"_s)) {
                const QString pid = line.section(u' ', 0, 0);
                unfinished.insert(pid.toUtf8(), line.chopped(int(qstrlen(" <unfinished ...>"))).toUtf8());
                continue;
            }
            if (const QRegularExpressionMatch match = resumed.match(line); match.hasMatch())
                line = QString::fromUtf8(unfinished.take(match.captured(1).toUtf8())) + match.captured(2);
            const QRegularExpressionMatch match = call.match(line);
            if (match.hasMatch() && match.captured(4) != u"-1"_s)
                step(match.captured(2), match.captured(3));
        }
        if (!m_pendingFolders.isEmpty())
            violations.append(u"not synced by the end: "_s + sorted(m_pendingFolders).join(u", "_s));
        QSet<QString> writtenInPlace = m_unsynced;
        writtenInPlace.removeIf([this](const QString &path) { return !within(path, m_published); });
        if (!writtenInPlace.isEmpty())
            violations.append(u"written in place and not synced by the end: "_s
                              + sorted(writtenInPlace).join(u", "_s));
        if (m_journalRemovalUnsynced)
            violations.append(u"the journal's removal was not synced by the end"_s);
        return true;
    }

    QStringList violations;
    int publishingRenames = 0;
    int journalsCreated = 0;
    int journalsRemoved = 0;

private:
    static QStringList sorted(const QSet<QString> &set)
    {
        QStringList list = set.values();
        list.sort();
        return list;
    }

    static bool within(const QString &path, const QString &folder)
    {
        return path == folder || path.startsWith(folder + u'/');
    }

    static QString parentOf(const QString &path) { return path.left(path.lastIndexOf(u'/')); }

    // The path strace -y shows for the first descriptor argument.
    static QString descriptorPath(const QString &arguments)
    {
        static const QRegularExpression described(u"^\\d+<([^>]*)>"_s);
        return described.match(arguments).captured(1);
    }

    static QStringList quoted(const QString &arguments)
    {
        static const QRegularExpression string(u"\"((?:[^\"\\\\]|\\\\.)*)\""_s);
        QStringList strings;
        for (const QRegularExpressionMatch &match : string.globalMatch(arguments))
            strings.append(match.captured(1));
        return strings;
    }

    void step(const QString &name, const QString &arguments)
    {
        if (name.startsWith(u"write"_s) || name.startsWith(u"pwrite"_s)) {
            m_unsynced.insert(descriptorPath(arguments));
        } else if (name == u"fdatasync"_s || name == u"fsync"_s) {
            const QString path = descriptorPath(arguments);
            m_unsynced.remove(path);
            m_pendingFolders.remove(path);
            if (path == m_journalFolder) {
                m_journalCreationUnsynced = false;
                m_journalRemovalUnsynced = false;
            }
        } else if (name == u"syncfs"_s && within(descriptorPath(arguments), m_root)) {
            m_unsynced.removeIf([this](const QString &path) { return within(path, m_root); });
        } else if (name.startsWith(u"rename"_s) || name == u"linkat"_s) {
            const QStringList paths = quoted(arguments);
            if (paths.size() >= 2)
                renamed(paths[0], paths[1]);
        } else if (name.startsWith(u"unlink"_s) && quoted(arguments).value(0) == m_journal) {
            ++journalsRemoved;
            if (!m_pendingFolders.isEmpty())
                violations.append(u"the journal was removed before these were synced: "_s
                                  + sorted(m_pendingFolders).join(u", "_s));
            m_journalRemovalUnsynced = true;
        }
    }

    void renamed(const QString &from, const QString &to)
    {
        QSet<QString> carried;
        for (const QString &path : std::as_const(m_unsynced))
            if (within(path, from))
                carried.insert(to + path.mid(from.size()));
        m_unsynced.removeIf([&](const QString &path) { return within(path, from); });
        if (to == m_journal) {
            ++journalsCreated;
            if (m_journalRemovalUnsynced)
                violations.append(u"a journal was created before the last one's removal was synced"_s);
            m_journalCreationUnsynced = true;
        }
        const bool intoPublished = within(to, m_published);
        if (intoPublished && !carried.isEmpty())
            violations.append(u"moved in before its data was synced: "_s + sorted(carried).join(u", "_s));
        m_unsynced.unite(carried);
        if (!intoPublished && !within(from, m_published))
            return;
        ++publishingRenames;
        if (m_journalCreationUnsynced)
            violations.append(u"%1 moved before the journal's creation was synced"_s.arg(to));
        for (const QString &path : {from, to})
            if (within(path, m_published))
                m_pendingFolders.insert(parentOf(path));
    }

    QString m_root;
    QString m_published;
    QString m_journal;
    QString m_journalFolder;
    QSet<QString> m_unsynced;       // files written to and not synced since
    QSet<QString> m_pendingFolders; // folders of `published` whose entries changed unsynced
    bool m_journalCreationUnsynced = false;
    bool m_journalRemovalUnsynced = false;
};
