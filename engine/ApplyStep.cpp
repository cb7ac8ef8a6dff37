/*
 * Carries out an installation's disk work through one StagedApply, each call on a worker thread
 * that the caller waits for. prepare() must succeed before apply(), and the flag it sets decides
 * whether the destructor cleans up. Outcomes travel as sentences for the user, an empty one
 * meaning success.
 */
#include "engine/ApplyStep.h"

#include "core/Wait.h"
#include "engine/Session.h"

#include <QDir>

using namespace Qt::StringLiterals;

ApplyStep::ApplyStep(Session &session)
    : m_session(session)
    , m_staged(session.gamePath)
{
}

ApplyStep::~ApplyStep()
{
    if (!m_prepared)
        return;
    StagedApply::CleanUp cleaned;
    // Capturing locals by reference works because waitOffThread joins its thread before it
    // returns.
    waitOffThread([&] { cleaned = m_staged.cleanUp(); });
    if (!cleaned.left.isEmpty())
        m_session.tellBesides(cleaned.left);
}

QString ApplyStep::prepare(const QString &notInstalled)
{
    QString recovered;
    std::optional<QString> unprepared;
    waitOffThread([&] {
        // A journal left by an installation stopped in the middle is settled first.
        recovered = m_staged.recover().message;
        unprepared = m_staged.prepareStaging();
    });
    if (!unprepared) {
        m_prepared = true;
        return {};
    }
    // Recovery's sentence takes precedence, and the staging error is then not shown.
    return recovered.isEmpty() ? notInstalled.arg(*unprepared) : recovered;
}

QString ApplyStep::apply(const StagedApply::PlannedFiles &planned, const QStringList &removals,
                         const StagedApply::Progress &progress,
                         const QHash<QString, QByteArray> &sha256s)
{
    StagedApply::Result applied;
    // Progress runs on the worker thread, so a callback that reaches the window must queue its
    // work.
    waitOffThread([&] { applied = m_staged.apply(planned, removals, progress, sha256s); });
    return applied.outcome == StagedApply::Outcome::Applied ? QString() : applied.message;
}

QString ApplyStep::filesInUse(const Session &session)
{
    const QString game = session.gamePath + u"/varngame"_s;
    Platform::FilesInUse inUse;
    waitOffThread([&] { inUse = session.platform.filesInUse(game); });
    if (!inUse.programs.isEmpty())
        return u"Close %1 first; nothing was changed."_s.arg(inUse.programs.join(u", "_s));
    // Shown relative to the game folder: C:/Games/varngame/a.pak under C:/Games becomes
    // varngame\a.pak on Windows.
    if (!inUse.file.isEmpty())
        return u"Close the game first: %1 is in use by another program; nothing was changed."_s.arg(
            QDir::toNativeSeparators(QDir(session.gamePath).relativeFilePath(inUse.file)));
    return {};
}

QString ApplyStep::recoverInterrupted(const QString &gamePath)
{
    if (gamePath.isEmpty())
        return {};
    StagedApply staged(gamePath);
    StagedApply::RecoveryResult recovery;
    StagedApply::CleanUp cleaned;
    waitOffThread([&] {
        recovery = staged.recover();
        // After recovery, which may still need the working folders.
        cleaned = staged.cleanUp();
    });
    // At most one is non-empty here, so joining them needs no space.
    if (recovery.message.isEmpty() || cleaned.left.isEmpty())
        return recovery.message + cleaned.left;
    return recovery.message + u' ' + cleaned.left;
}
