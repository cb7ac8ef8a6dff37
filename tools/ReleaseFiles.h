#pragma once

#include <QFileInfo>
#include <QList>
#include <QString>

#include <utility>

// Every entry under `root` that is not a folder, with its path relative to `root`, sorted by path.
QList<std::pair<QString, QFileInfo>> entriesUnder(const QString &root);
