/*
 * Tells a program's kind from a few fixed fields in its first bytes. read() tries ELF, then PE,
 * then a script's first two characters, and describe() puts the result into words. Each binary
 * reader answers nothing when the magic is not its own, so that the next is tried, and a default
 * Kind (Other) when the magic fits but the rest is cut short or unacceptable, which ends the
 * search.
 */
#include "core/program/ProgramImage.h"

#include <QtEndian>

#include <optional>

using namespace Qt::StringLiterals;

namespace ProgramImage {

namespace {

// ELF's e_machine and PE's Machine values.
QString elfArchitecture(quint16 machine)
{
    switch (machine) {
    case 3: return u"i386"_s;
    case 40: return u"arm"_s;
    case 62: return u"x86_64"_s;
    case 183: return u"arm64"_s;
    default: return {};
    }
}

QString peArchitecture(quint16 machine)
{
    switch (machine) {
    case 0x014c: return u"i386"_s;
    case 0x01c4: return u"arm"_s;
    case 0x8664: return u"x86_64"_s;
    case 0xaa64: return u"arm64"_s;
    default: return {};
    }
}

std::optional<Kind> readElf(QByteArrayView head)
{
    // The literal is split because E is a hex digit and would be taken into the \x7f escape.
    if (!head.startsWith("\x7f" "ELF"))
        return std::nullopt;
    constexpr qsizetype machineAt = 18;
    if (head.size() < machineAt + 2)
        return Kind{};
    const char data = head[5]; // 1: little-endian, 2: big-endian
    const uchar *machine = reinterpret_cast<const uchar *>(head.data()) + machineAt;
    if (data != 1 && data != 2)
        return Kind{};
    // The image's own byte order decides: bytes 3e 00 with data 1, or 00 3e with data 2, both give
    // 62, x86_64.
    return Kind{Format::Elf, elfArchitecture(data == 1 ? qFromLittleEndian<quint16>(machine)
                                                       : qFromBigEndian<quint16>(machine))};
}

std::optional<Kind> readPe(QByteArrayView head)
{
    if (!head.startsWith("MZ"))
        return std::nullopt;
    const auto at = [&](qsizetype offset, qsizetype size) {
        return offset >= 0 && offset + size <= head.size()
                   ? reinterpret_cast<const uchar *>(head.data()) + offset
                   : nullptr;
    };
    const uchar *headerOffset = at(0x3c, 4);
    if (!headerOffset)
        return Kind{};
    const qint64 header = qFromLittleEndian<quint32>(headerOffset);
    // The 24 bytes are the 4 of the signature and the 20 of the file header after it. With the
    // header at 0x80, `head` must hold at least 152 bytes.
    const uchar *signature = at(header, 24);
    if (!signature || QByteArrayView(signature, 4) != QByteArrayView("PE\0\0", 4))
        return Kind{};
    constexpr quint16 executableImage = 0x0002;
    constexpr quint16 library = 0x2000;
    const quint16 characteristics = qFromLittleEndian<quint16>(signature + 22);
    // 0x0022 passes; 0x2022 also has the library bit and is refused.
    if (!(characteristics & executableImage) || (characteristics & library))
        return Kind{};
    return Kind{Format::Pe, peArchitecture(qFromLittleEndian<quint16>(signature + 4))};
}

} // namespace

Kind read(QByteArrayView head)
{
    if (const std::optional<Kind> elf = readElf(head))
        return *elf;
    if (const std::optional<Kind> pe = readPe(head))
        return *pe;
    if (head.startsWith("#!"))
        return {Format::Script, {}};
    return {};
}

QString describe(const Kind &kind)
{
    const QString processor = kind.architecture.isEmpty() ? u"a processor not known here"_s
                                                          : kind.architecture;
    switch (kind.format) {
    case Format::Elf: return u"a Linux program (ELF) for "_s + processor;
    case Format::Pe: return u"a Windows program (PE) for "_s + processor;
    case Format::Script: return u"a script"_s;
    case Format::Other: break;
    }
    return u"no program"_s;
}

} // namespace ProgramImage
