#pragma once

#include "core/Cancellable.h"
#include "core/net/FetchDefaults.h"
#include "core/net/FetchFailure.h"
#include "core/net/PartRecord.h"
#include "core/net/PieceList.h"
#include "core/net/PoolAnswer.h"
#include "core/net/RequestWatch.h"
#include "core/net/SourcePool.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>

#include <deque>
#include <memory>
#include <optional>

class PoolRound;
class Mirrors;
class PieceChecks;
class PrefixHasher;
class QFile;
class QNetworkAccessManager;
class QNetworkReply;
class WriteBehind;

// Downloads one file of known size and SHA-256 from several places at once. The file is cut into
// segments (segmentSize()), each fetched with a range request into its own place in the part,
// one request at a time per place, each place taking the next segment as it finishes one; once
// none is left, an idle place takes over the far end of the segment that would finish last. A
// SourcePool decides about the places: one that fails or is far too slow is dropped while another
// remains, and its segment goes on elsewhere from where it reached.
//
// With a piece list (the SHA-256 of every piece of the file, signed through the manifest), each
// piece is checked as soon as it is whole: a place that sent a damaged piece is dropped at once
// and the piece is fetched again elsewhere. A part resumed from an earlier run is checked piece
// by piece too, so that only a damaged piece is fetched again. The complete file is hashed once
// more before it becomes the target. What has arrived is listed in the part's record, so a later
// run fetches only the rest. The calling thread waits in a local event loop and only moves bytes.
class SegmentedDownload : public QObject, public Cancellable
{
    Q_OBJECT

public:
    explicit SegmentedDownload(Mirrors &mirrors, QObject *parent = nullptr);
    ~SegmentedDownload() override;

    int ReadTimeout = FetchDefaults::readTimeoutMs; // milliseconds without any data, per request
    int MostPlaces = 4;        // places asked at once
    SourcePool::Policy Policy; // attempts and pauses of a segment at the last place left

    // The bytes a place asks for at a time: an eighth of the file, so that up to four places
    // share even a mid-sized one, within 1 MiB and 8 MiB, in whole pieces of `pieceSize`.
    static qint64 segmentSize(qint64 fileSize, qint64 pieceSize);

    // Downloads `url` (any place's copy) to `target`. `pieces`, when given, is of this file.
    // Throws a FetchFailure:
    // - Cancelled after cancel(): part and record deleted;
    // - Quitting when the application quits, or the last place's failure when no place is left:
    //   part and record kept for the next run;
    // - Local when the part cannot be written (kept);
    // - Damaged when a piece came damaged from the last place twice, or the complete file does
    //   not match its SHA-256 (deleted).
    void run(const QString &url, const QString &target, qint64 size, const QByteArray &sha256,
             const std::optional<PieceList> &pieces = std::nullopt);
    void cancel() override;

signals:
    // Bytes of the file present so far, those of earlier runs included.
    void progress(qint64 received);
    // Once a second while `host` has sent nothing for `seconds` (at least a few) though it has
    // a request.
    void silent(const QString &host, int seconds);

private:
    struct Span
    {
        qint64 first = 0;
        qint64 end = 0;
        int attempt = 1; // at the last place left
        SourcePool::Next answer = {}; // the pool's, when it is asked again
    };
    struct Request
    {
        int place = 0;
        Span span;             // `first` is the next byte this request writes; a take-over may
                               // move `end` nearer
        quint64 id = 0;
        bool answered = false;
        bool partial = false;  // answered with the part asked for: its bytes are the file's
    };
    // The record of what an earlier run left, and the spans still to fetch; whether it holds any.
    void resume(const QString &url, qint64 size, const QString &sha256);
    // Fetches the spans; the failure that ended it early.
    std::optional<FetchFailure> fetchSpans(QFile &part);
    // The complete part checked against `sha256` and made the target.
    void complete(PrefixHasher &hasher, qint64 size, const QByteArray &sha256);
    void startMore();
    void start(int place, const Span &span);
    bool takeOver(int place);
    void received(QNetworkReply *reply);
    void finished(QNetworkReply *reply);
    void failed(int place, const Span &span, const FetchFailure &failure);
    // Ends watching the request of `reply`, and abandons it unless told not to.
    Request release(QNetworkReply *reply, bool abandon = true);
    // Ends the requests of a place just dropped; their spans go on elsewhere.
    void withdraw(int place);
    QList<int> busyPlaces() const;
    // A second has passed; `tooSlow` were dropped.
    void measured(const QList<int> &tooSlow);
    void written(int place, qint64 first, qint64 end);
    void pieceChecked(qsizetype piece, bool good);
    void advanceHasher();
    void saveRecord();
    void endIfDone();
    void finish(const std::optional<FetchFailure> &failure = std::nullopt);
    void abortAll();

    Mirrors &m_mirrors;
    QNetworkAccessManager *m_network;
    PoolRound *m_round = nullptr;
    QFile *m_part = nullptr; // written through m_writer alone while it runs
    WriteBehind *m_writer = nullptr;
    PrefixHasher *m_hasher = nullptr;
    std::optional<SourcePool> m_pool;
    QString m_target;
    PartRecord m_record;
    qint64 m_segmentSize = 0;
    qint64 m_smallestTakeOver = 0;
    PoolWork<Span> m_work{this, [this] { startMore(); }};
    QHash<QNetworkReply *, Request> m_running;
    std::optional<RequestWatch> m_watch;
    QElapsedTimer m_clock;
    quint64 m_made = 0;
    int m_writing = 0;   // pieces of bodies queued for the disk
    qint64 m_present = 0;
    QElapsedTimer m_sinceSaved;

    std::unique_ptr<PieceChecks> m_checks;     // with a piece list
    QHash<qsizetype, QSet<int>> m_servedPiece; // the places that wrote bytes of a piece this run
    QHash<qsizetype, int> m_pieceAttempts;     // damaged pieces fetched again from the last place

    std::optional<FetchFailure> m_failure; // why the run ends early
    bool m_ended = false;
    bool m_cancelled = false;
};
