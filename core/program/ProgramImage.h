#pragma once

#include <QByteArrayView>
#include <QString>

// What kind of program a file is, read from its first bytes: an ELF image (Linux) or a PE image
// (Windows), and the processor it is built for. An updater must never put a file in its own
// place that its system cannot run.
namespace ProgramImage {

enum class Format { Elf, Pe, Script, Other };

struct Kind
{
    Format format = Format::Other;
    // As QSysInfo::buildCpuArchitecture() names it ("x86_64", "arm64", "i386", "arm"); empty
    // when the image names a processor not known here.
    QString architecture;
    bool operator==(const Kind &) const = default;
};

// How many bytes read() needs at most to tell the kind.
inline constexpr qsizetype headSize = 4096;

// The kind of the program whose file begins with `head`. A PE image must be an executable,
// not a library.
Kind read(QByteArrayView head);

// For a person: "a Linux program (ELF) for x86_64", "a Windows program (PE) for arm64", "a
// script", "no program".
QString describe(const Kind &kind);

} // namespace ProgramImage
