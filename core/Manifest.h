#pragma once

#include <QString>
#include <QStringList>

#include <array>

// What is known of one component: how its package installs ("Auto", "Manual"), where it lies,
// its latest version, the caption of its Update button while idle, and its size in megabytes
// (negative while unknown).
struct ComponentUpdate
{
    QString Type;
    QString File;
    QString Version;
    QString ButtonCaption;
    float SizeMB = 0;
};

enum Component { Base, Patch, Fix, Updater };
using ComponentUpdates = std::array<ComponentUpdate, 4>;

// The update manifest: lines of name=value with the keys VersionX, TypeX and FileX for the four
// components, and Changes lines for the changelog. Names are matched exactly; anything else is
// ignored.
namespace Manifest {

// Sets the fields the manifest names, leaving the others as they are; a key given twice takes
// its last value. Returns the changelog: every Changes value followed by CR LF, in file order.
QString read(const QStringList &lines, ComponentUpdates &updates);

// The manifest's lines for these records: the twelve keys in the order the reader tests them
// (empty fields included), then a Changes line for each changelog line.
QStringList write(const ComponentUpdates &updates, const QStringList &changelog);

} // namespace Manifest
