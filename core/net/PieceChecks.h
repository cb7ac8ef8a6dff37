#pragma once

#include "core/net/PartRecord.h"
#include "core/net/PieceList.h"

#include <QList>
#include <QObject>
#include <QThreadPool>

// Checks the pieces of a part file against its piece list as each becomes whole, reading it
// back (from the system's cache, as a rule) and hashing it on a thread of its own, so that a
// piece that arrived damaged is known at once, not after the whole file.
class PieceChecks : public QObject
{
    Q_OBJECT

public:
    PieceChecks(const PieceList &pieces, const QString &partPath, QObject *parent = nullptr);
    // Waits for the checks under way; their results are dropped.
    ~PieceChecks() override;

    const PieceList &pieces() const { return m_pieces; }
    // The part holds `done`, of which [first, end) has just been written: the pieces of that
    // span that are whole now and not checked yet are checked.
    void arrived(qint64 first, qint64 end, const QList<PartRecord::Range> &done);
    // Checks under way.
    int running() const { return m_running; }
    // Where the first run of pieces that passed their check ends.
    qint64 checkedPrefix() const;

signals:
    // A damaged piece is missing again, to be fetched once more.
    void checked(qsizetype piece, bool good);

private:
    enum class State { Missing, Checking, Good };
    void ended(qsizetype piece, bool good);

    PieceList m_pieces;
    QString m_partPath;
    QList<State> m_states;
    qsizetype m_goodPrefix = 0; // pieces
    int m_running = 0;
    QThreadPool m_threads;
};
