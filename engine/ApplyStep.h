#pragma once

#include "core/archive/StagedApply.h"

#include <QString>
#include <QStringList>

class Session;

// The step every installation into the game folder goes through, a package's and the file
// store's alike: a journal left by an installation stopped in the middle is settled, the job
// fills a staging folder beside the game, the staged files are moved in through the journal,
// and the working folders go whatever happened.
class ApplyStep
{
public:
    explicit ApplyStep(Session &session);
    // Once prepared, removes the staging and backup folders off this thread; what stays is told
    // besides (not while a journal needs them).
    ~ApplyStep();
    ApplyStep(const ApplyStep &) = delete;
    ApplyStep &operator=(const ApplyStep &) = delete;

    // Settles a journal left behind and makes the staging folder ready. Empty when ready; else
    // the sentence for the user: recovery's own, or `notInstalled` ("The package was not
    // installed: %1.") with why.
    QString prepare(const QString &notInstalled);
    QString stagingFolder() const { return m_staged.stagingFolder(); }
    // Moves the staged files in, off this thread because the journal waits for the disk; the
    // refusal's sentence when they were not applied, empty when they were.
    QString apply(const StagedApply::PlannedFiles &planned, const QStringList &removals,
                  const StagedApply::Progress &progress, const QHash<QString, QByteArray> &sha256s = {});

    // Why the game's files cannot be replaced now, in a sentence; empty when they can.
    static QString filesInUse(const Session &session);
    // Finishes or undoes an installation stopped in the middle and removes what it left; one
    // sentence for the user when there was one, empty otherwise.
    static QString recoverInterrupted(const QString &gamePath);

private:
    Session &m_session;
    StagedApply m_staged;
    bool m_prepared = false;
};
