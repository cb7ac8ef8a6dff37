/*
 * Prepares an installation, settings and a local update server, then drives the window's update
 * controls as a user would. The constructor registers the downloads but no manifest: a test builds
 * one with manifest(), hands it to publish(), presses the button through check() and reads the
 * outcome from the label, row and memo helpers. The controls are looked up by object name, so
 * these helpers depend on the names in the window.
 */
#pragma once

#include "tests/support/TestHttpServer.h"
#include "tests/support/WindowFixture.h"

#include <QAccessible>
#include <QCheckBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>

using namespace Qt::StringLiterals;

// The server announces these sizes as Content-Length and makes up the bytes while sending, so the
// downloads are runs of letters and not real archives or programs.
inline constexpr qint64 patchBytes = 12944884; // 12.3453 MB
inline constexpr qint64 fixBytes = 3 * 1048576;
inline constexpr qint64 updaterBytes = 700000;

// A window whose sourcemods folder holds `installed` (none when null), pointed at a local
// update server that publishes Base 2.0, Patch 2.1 and Fix 2.1.3.
class UpdateServerFixture : public WindowFixture
{
public:
    explicit UpdateServerFixture(const QString &installed)
        : sourcemods(root.filePath(u"sourcemods"_s))
    {
        // Tests for null and not for empty: an empty but non-null `installed` still writes
        // "version=" with no number.
        makeInstallation(sourcemods, installed.isNull() ? QByteArray() : "version=" + installed.toUtf8(),
                         false);
        writeSettings("[Settings]\r\nPath=" + sourcemods.toUtf8() + "\r\n");
        // The port differs from run to run, so the address is taken from the running server.
        updateUrl = server.url(u"/updatevarn.cfg"_s);
        // Nothing is registered for "/base.7z", though manifest() names it: it answers 404 until a
        // test serves it.
        server.serveGenerated(u"/patch.7z"_s, patchBytes);
        server.serveGenerated(u"/fix.7z"_s, fixBytes);
        server.serveGenerated(u"/VarnUpdater.exe"_s, updaterBytes);
    }

    // The published manifest; `changes` replaces or adds keys (an empty value stays a key), and
    // "SERVER" in a value stands for this server's address.
    QByteArray manifest(const QList<std::pair<QString, QString>> &changes = {}) const
    {
        QList<std::pair<QString, QString>> keys{
            {u"VersionBase"_s, u"2.0"_s}, {u"VersionPatch"_s, u"2.1"_s}, {u"VersionFix"_s, u"2.1.3"_s},
            {u"VersionUpdater"_s, u"2.0.0.56"_s},
            {u"TypeBase"_s, u"Auto"_s}, {u"TypePatch"_s, u"Auto"_s}, {u"TypeFix"_s, u"Auto"_s},
            {u"TypeUpdater"_s, u"Auto"_s},
            {u"FileBase"_s, server.url(u"/base.7z"_s)}, {u"FilePatch"_s, server.url(u"/patch.7z"_s)},
            {u"FileFix"_s, server.url(u"/fix.7z"_s)},
            {u"FileUpdater"_s, server.url(u"/VarnUpdater.exe"_s)}};
        for (const auto &[key, value] : changes) {
            // A known key is replaced in its place and a new one goes to the end, so the order
            // stays predictable. If `changes` names a key twice, the later value wins.
            const auto known = std::find_if(keys.begin(), keys.end(), [&](const auto &k) { return k.first == key; });
            // url() with an empty path gives the bare address, so "SERVER/other.7z" becomes a full
            // URL on this server.
            const QString filled = QString(value).replace(u"SERVER"_s, server.url(QString()));
            if (known != keys.end())
                known->second = filled;
            else
                keys.append({key, filled});
        }
        QString text;
        for (const auto &[key, value] : keys)
            text += key + u'=' + value + u"\r\n"_s;
        // Added outside the list, so a "Changes" entry in `changes` puts a line before these two
        // instead of replacing them.
        text += u"Changes=Fixed the lighthouse.\r\nChanges=New map: varn_harbour\r\n"_s;
        return text.toUtf8();
    }

    // Replaces what was published before; the next request gets the new manifest.
    void publish(const QByteArray &manifest) { server.serve(u"/updatevarn.cfg"_s, manifest); }

    void check() { QTest::mouseClick(control<QPushButton>("CheckUpdateBut"), Qt::LeftButton); }

    // Clicks `button` once the running transfer has shown its first progress.
    void clickDuringTransfer(const char *button)
    {
        auto *status = control<QLabel>("MainStatus");
        // Call this before the transfer starts: the timer fires from the event loop that runs
        // meanwhile. As a child of the window it goes with it, even if no progress ever shows.
        auto *poll = new QTimer(window.get());
        QObject::connect(poll, &QTimer::timeout, poll, [=, this] {
            // A label that is hidden, empty or still reads "Status" doesn't count as progress.
            if (status->isVisible() && !status->text().isEmpty() && status->text() != u"Status"_s) {
                // Stopped before the click, because the click may run an event loop of its own in
                // which the timer would fire and click again.
                poll->stop();
                QTest::mouseClick(control<QPushButton>(button), Qt::LeftButton);
            }
        });
        poll->start(5);
    }

    QString memo() const { return control<QPlainTextEdit>("UpdateInfoMemo")->toPlainText(); }
    QString label(const char *name) const { return control<QLabel>(name)->text(); }

    // Each row as "version|checked|enabled|caption|status".
    QStringList rows() const
    {
        QStringList rows;
        for (const char *row : {"Base", "Patch", "Fix"}) {
            // A QByteArray so that + can join names: "Base" leads to BaseLabel, BaseCheck,
            // BaseUpdate and BaseStatus.
            const QByteArray name(row);
            rows.append(label(name + "Label") + u'|'
                        + (control<QCheckBox>(name + "Check")->isChecked() ? u"x"_s : u"-"_s) + u'|'
                        + (control<QPushButton>(name + "Update")->isEnabled() ? u"on"_s : u"off"_s) + u'|'
                        + control<QPushButton>(name + "Update")->text() + u'|' + label(name + "Status"));
        }
        return rows;
    }

    // The names screen readers give the Update buttons of the Base, Patch and Fix rows.
    QStringList buttonNames() const
    {
        QStringList names;
        // Asks the accessibility interface and not the caption, since the two can differ. Qt owns
        // the interface, so it isn't deleted here.
        for (const char *button : {"BaseUpdate", "PatchUpdate", "FixUpdate"})
            names.append(QAccessible::queryAccessibleInterface(control<QPushButton>(button))
                             ->text(QAccessible::Name));
        return names;
    }

    bool manifestCopyExists() const { return QFileInfo::exists(varnFolder() + u"/Update.cfg"_s); }

    // The files in the updater's own folder.
    QStringList appFolderFiles() const
    {
        // QDir sorts by name unless told otherwise, so lists taken before and after an action can
        // be compared directly.
        return QDir(varnFolder()).entryList(QDir::Files | QDir::NoDotAndDotDot);
    }

    const QString sourcemods;
    // Built after the base class and destroyed before it, so the server has stopped by the time
    // the base's members go.
    TestHttpServer server;
};

