/*
 * Maps the address of a release file onto whichever place can still serve it. The folder cut from
 * the manifest's address becomes source 0 and the mirrors follow it; entries are not removed, so
 * an index stays valid for the object's life. A caller can pick from usableFor(), turn the pick
 * into an address with address(), and report back through served() or drop(). A failure recorded
 * by drop() hides that source from later picks.
 */
#include "core/net/Mirrors.h"

#include <QUrl>

using namespace Qt::StringLiterals;

namespace {

QString nameOf(const QString &folder)
{
    const QUrl url(folder);
    return url.port() < 0 ? url.host() : u"%1:%2"_s.arg(url.host()).arg(url.port());
}

QString folderOf(const QString &address)
{
    // Without a "/" lastIndexOf() gives -1 and the folder comes out empty, which servesAt() takes
    // to mean that no mirror applies.
    return address.left(address.lastIndexOf(u'/') + 1);
}

} // namespace

Mirrors::Mirrors(QObject *parent)
    : Mirrors({}, {}, parent)
{
}

Mirrors::Mirrors(const QString &manifestUrl, const QStringList &mirrors, QObject *parent)
    : QObject(parent)
    , m_folder(folderOf(manifestUrl))
{
    m_sources.append({m_folder, nameOf(m_folder)});
    for (const QString &mirror : mirrors)
        if (mirror != m_folder)
            m_sources.append({mirror, nameOf(mirror)});
}

bool Mirrors::servesAt(int source, const QString &url) const
{
    return source == 0 || (!m_folder.isEmpty() && url.startsWith(m_folder));
}

QString Mirrors::address(int source, const QString &url) const
{
    if (source == 0 || !servesAt(source, url))
        return url;
    return m_sources[source].folder + url.sliced(m_folder.size());
}

QList<int> Mirrors::usableFor(const QString &url) const
{
    // What only the manifest's address names has no other place, failed or not.
    if (!servesAt(1, url))
        return {0};
    QList<int> usable;
    for (int source = 0; source < m_sources.size(); ++source)
        if (m_sources[source].failure.isEmpty() && servesAt(source, url))
            usable.append(source);
    return usable;
}

int Mirrors::drop(int source, const QString &url, const QString &what)
{
    const QList<int> usable = usableFor(url);
    // The first other usable source wins, not the one after `source`: dropping 1 of 0, 1 and 2
    // goes back to 0.
    const auto next = std::find_if(usable.begin(), usable.end(), [&](int other) { return other != source; });
    if (next == usable.end())
        return -1;
    m_sources[source].failure = what;
    emit note(u"%1 %2; going on with %3"_s.arg(m_sources[source].name, what, m_sources[*next].name));
    return *next;
}

void Mirrors::served(int source, qint64 bytes)
{
    m_sources[source].served += bytes;
}
