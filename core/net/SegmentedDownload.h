#pragma once

#include "core/Cancellable.h"
#include "core/net/FetchDefaults.h"
#include "core/net/FetchFailure.h"
#include "core/net/HttpTransport.h"
#include "core/net/PartRecord.h"
#include "core/net/PieceList.h"
#include "core/net/SourcePool.h"
#include "core/net/TransferEngine.h"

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

class Mirrors;
class PieceChecks;
class PrefixHasher;
class QFile;
class WriteBehind;

// Downloads one file of known size and SHA-256 from several places at once. The file is cut into
// segments (segmentSize()), each fetched with a range request into its own place in the part,
// one request at a time per place, through a TransferEngine: each place takes the next segment as
// it finishes one, and once none is left an idle place takes over the far end of the segment
// that would finish last. A SourcePool decides about the places: one that fails or is far too
// slow is dropped while another remains, and its segment goes on elsewhere from where it reached.
//
// With a piece list (the SHA-256 of every piece of the file, signed through the manifest), each
// piece is checked as soon as it is whole: a place that sent a damaged piece is dropped at once
// and the piece is fetched again elsewhere. A part resumed from an earlier run is checked piece
// by piece too, so that only a damaged piece is fetched again. The complete file is hashed once
// more before it becomes the target. What has arrived is listed in the part's record, so a later
// run fetches only the rest. The calling thread waits in a local event loop and only moves bytes.
class SegmentedDownload : public QObject, public Cancellable, private TransferSink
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
    // The file is the sink's one item, at each place's own address.
    Item item(int) const override;
    bool hasRoom() const override;
    QByteArray buffer(qsizetype size) override;
    void write(int, qint64 at, QByteArray bytes, int place) override;
    FetchFailure tooLarge(int) const override;
    int pending() const override;

    // The record of what an earlier run left; the spans still to fetch.
    std::deque<TransferWork> resume(const QString &url, qint64 size, const QString &sha256);
    // Fetches `spans`; the failure that ended it early.
    std::optional<FetchFailure> fetchSpans(QFile &part, std::deque<TransferWork> spans);
    // The complete part checked against `sha256` and made the target.
    void complete(PrefixHasher &hasher, qint64 size, const QByteArray &sha256);
    void written(int place, qint64 first, qint64 end);
    void pieceChecked(qsizetype piece, bool good);
    void advanceHasher();
    void saveRecord();

    Mirrors &m_mirrors;
    HttpTransport m_transport;
    TransferEngine *m_engine = nullptr;
    QFile *m_part = nullptr; // written through m_writer alone while it runs
    WriteBehind *m_writer = nullptr;
    PrefixHasher *m_hasher = nullptr;
    std::optional<SourcePool> m_pool;
    QString m_target;
    PartRecord m_record;
    qint64 m_segmentSize = 0;
    qint64 m_leastSpan = 0;
    int m_writing = 0;   // pieces of bodies queued for the disk
    qint64 m_present = 0;
    QElapsedTimer m_sinceSaved;

    std::unique_ptr<PieceChecks> m_checks;     // with a piece list
    QHash<qsizetype, QSet<int>> m_servedPiece; // the places that wrote bytes of a piece this run
    QHash<qsizetype, int> m_pieceAttempts;     // damaged pieces fetched again from the last place
    bool m_cancelled = false;
};
