#pragma once

#include <QObject>

// What an update session tells its front end while it works. The engine carries these signals;
// its jobs send them through the session they share.
class EngineSignals : public QObject
{
    Q_OBJECT

public:
    using QObject::QObject;

signals:
    // Around the body of every transfer: its announced size (0 when unknown), the bytes so far.
    void transferBegin(qint64 announcedSize);
    void transferProgress(qint64 received);
    void transferEnd();
    // Around the steps after a download (unpacking, moving the files into place): how far.
    void stepProgress(int done, int total);
    void stepEnd();
    // A step of an installation begins: "Downloading Update...", "Installing Update...".
    void status(const QString &text);
    // While one download comes from several places, once a second: the step, the total speed
    // and the places serving, and the places dropped; for a memo (a terminal has its progress
    // line, and hears of each dropped place through status()).
    void sourcesStatus(const QString &text);
    // Once a second while a download's `host` has sent nothing for `seconds` (at least a few),
    // though it has been asked: a stall, told apart from a hang.
    void silent(const QString &host, int seconds);
};
