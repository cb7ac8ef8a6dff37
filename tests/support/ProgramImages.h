#pragma once

#include <QByteArray>
#include <QtEndian>

// The first bytes of program files, as their systems lay them out, for tests that hand the
// updater a program of another system or processor.
namespace ProgramImages {

// An ELF header: 64-bit, of `machine` (62 x86_64, 183 arm64), little- or big-endian.
inline QByteArray elf(quint16 machine, bool littleEndian = true)
{
    QByteArray image(64, '\0');
    image.replace(0, 4, "\x7f" "ELF");
    image[4] = 2; // 64-bit
    image[5] = littleEndian ? 1 : 2;
    image[6] = 1;
    const quint16 executable = 3; // ET_DYN, as position-independent programs are
    uchar *header = reinterpret_cast<uchar *>(image.data());
    if (littleEndian) {
        qToLittleEndian(executable, header + 16);
        qToLittleEndian(machine, header + 18);
    } else {
        qToBigEndian(executable, header + 16);
        qToBigEndian(machine, header + 18);
    }
    return image + QByteArray(4096, 'x');
}

// A DOS stub and a PE header at `headerAt`, of `machine` (0x8664 x86_64, 0xaa64 arm64) with
// `characteristics` (0x0022: an executable image; 0x2000 marks a library).
inline QByteArray pe(quint16 machine, quint16 characteristics = 0x0022, quint32 headerAt = 0x80)
{
    QByteArray image(qMax<qsizetype>(headerAt + 248, 0x200), '\0');
    image.replace(0, 2, "MZ");
    uchar *bytes = reinterpret_cast<uchar *>(image.data());
    qToLittleEndian(headerAt, bytes + 0x3c);
    if (headerAt + 24 <= quint32(image.size())) {
        image.replace(headerAt, 4, QByteArray("PE\0\0", 4));
        qToLittleEndian(machine, bytes + headerAt + 4);
        qToLittleEndian(characteristics, bytes + headerAt + 22);
    }
    return image + QByteArray(4096, 'x');
}

} // namespace ProgramImages
