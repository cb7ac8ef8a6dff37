#pragma once

#include "engine/Reports.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

class Session;

// The update check: fetches and reads the manifest (from the remembered mirrors where its own
// address fails, taken only with a valid signature), asks the sizes of the Patch, Fix and
// Updater files, and decides the rows. What the manifest says is kept in the session.
class UpdateCheck
{
public:
    explicit UpdateCheck(Session &session) : m_session(session) {}

    // The manifest copy in the updater's folder never outlives the call. Throws Exception when
    // the copy cannot be written.
    CheckReport check();

    // The file in the updater's folder that remembers the mirrors of the last manifest taken.
    static QString rememberedMirrorsFile(const QString &appFolder);

private:
    CheckReport::UpdaterUpdate updaterUpdate(QString &note) const;
    // The manifest from its own address, else (with keys to check it by) from the remembered
    // mirrors, taken only with a valid signature; `report` tells why not.
    bool fetchManifest(QByteArray &body, CheckReport &report);
    bool acceptManifest(const QByteArray &body, const QByteArray &signature, CheckReport &report);
    QByteArray fetchSignature(const QString &manifestAddress);
    void rememberMirrors(const QStringList &mirrors) const;
    void askSizes();

    Session &m_session;
};
