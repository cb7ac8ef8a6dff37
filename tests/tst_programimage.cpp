/*
 * Checks how the first bytes of a file are sorted into Linux program, Windows program, script or
 * something else, and which processor a program is for. The table feeds built or hand-written
 * heads to read(), then passes the resulting kind to describe() for its wording. The last test
 * does the same with the running test program, so that real linker output is covered as well.
 */
#include "core/program/ProgramImage.h"
#include "tests/support/ProgramImages.h"

#include <QCoreApplication>
#include <QFile>
#include <QSysInfo>
#include <QTest>

using namespace Qt::StringLiterals;
using ProgramImage::Format;

class TestProgramImage : public QObject
{
    Q_OBJECT

private slots:
    void kindOfFirstBytes_data()
    {
        QTest::addColumn<QByteArray>("head");
        QTest::addColumn<int>("format");
        QTest::addColumn<QString>("architecture");
        QTest::addColumn<QString>("described");

        QTest::newRow("Linux, x86_64") << ProgramImages::elf(62) << int(Format::Elf) << u"x86_64"_s
                                       << u"a Linux program (ELF) for x86_64"_s;
        QTest::newRow("Linux, arm64") << ProgramImages::elf(183) << int(Format::Elf) << u"arm64"_s
                                      << u"a Linux program (ELF) for arm64"_s;
        // The same processor number in the other byte order. Read the wrong way round, 62 (0x003e)
        // would be 0x3e00, and the processor would not be recognized.
        QTest::newRow("Linux, big-endian") << ProgramImages::elf(62, false) << int(Format::Elf)
                                           << u"x86_64"_s << u"a Linux program (ELF) for x86_64"_s;
        // An unknown processor does not make the file less of a program: the format stays and only
        // the architecture is empty.
        QTest::newRow("Linux, a processor not known here")
            << ProgramImages::elf(0x1234) << int(Format::Elf) << QString()
            << u"a Linux program (ELF) for a processor not known here"_s;
        QTest::newRow("Windows, x86_64") << ProgramImages::pe(0x8664) << int(Format::Pe) << u"x86_64"_s
                                         << u"a Windows program (PE) for x86_64"_s;
        QTest::newRow("Windows, arm64") << ProgramImages::pe(0xaa64) << int(Format::Pe) << u"arm64"_s
                                        << u"a Windows program (PE) for arm64"_s;
        // The header starts at offset 0x400 here, so it has to be found through the offset stored
        // in the file and not at a usual place.
        QTest::newRow("Windows, its header far in") << ProgramImages::pe(0x8664, 0x0022, 0x400)
                                                    << int(Format::Pe) << u"x86_64"_s
                                                    << u"a Windows program (PE) for x86_64"_s;
        // 0x2000 in the characteristics marks a DLL, which cannot be started by itself although
        // its executable bit 0x0002 is set.
        QTest::newRow("Windows library") << ProgramImages::pe(0x8664, 0x2022) << int(Format::Other)
                                         << QString() << u"no program"_s;
        QTest::newRow("Windows object, not executable") << ProgramImages::pe(0x8664, 0x0000)
                                                        << int(Format::Other) << QString() << u"no program"_s;
        // The start still looks like a Windows file, but its header lies behind the 128 bytes
        // kept. The reader must notice that and not read past them.
        QTest::newRow("PE header past the bytes read") << ProgramImages::pe(0x8664).first(0x80)
                                                       << int(Format::Other) << QString() << u"no program"_s;
        // `MZ` and 0x3a zero bytes fill 60 bytes, so the four 0xff land at 0x3c, where the offset
        // of the PE header is stored. As an unsigned number that is 4294967295, and adding to it
        // in 32 bits would wrap around to a small offset that seems valid.
        QTest::newRow("PE header offset beyond any file")
            << QByteArray("MZ" + QByteArray(0x3a, '\0') + "\xff\xff\xff\xff" + QByteArray(64, '\0'))
            << int(Format::Other) << QString() << u"no program"_s;
        // The stored offset is 0 here, which leads back to `MZ`, where no PE signature stands.
        QTest::newRow("DOS program") << QByteArray("MZ" + QByteArray(200, '\0')) << int(Format::Other)
                                     << QString() << u"no program"_s;
        // The literal is split because the E would otherwise be read as another digit of the
        // escape `\x7f`. The six bytes end long before the processor number.
        QTest::newRow("ELF cut short") << QByteArray("\x7f" "ELF\2\1") << int(Format::Other) << QString()
                                       << u"no program"_s;
        QTest::newRow("script") << QByteArray("#!/bin/sh\necho new\n") << int(Format::Script) << QString()
                                << u"a script"_s;
        // What a server may send in place of a missing program.
        QTest::newRow("web page") << QByteArray("<!DOCTYPE html><title>404</title>") << int(Format::Other)
                                  << QString() << u"no program"_s;
        QTest::newRow("empty") << QByteArray() << int(Format::Other) << QString() << u"no program"_s;
    }
    void kindOfFirstBytes()
    {
        QFETCH(QByteArray, head);
        QFETCH(int, format);
        QFETCH(QString, architecture);
        QFETCH(QString, described);
        const ProgramImage::Kind kind = ProgramImage::read(head);
        QCOMPARE(int(kind.format), format);
        QCOMPARE(kind.architecture, architecture);
        QCOMPARE(ProgramImage::describe(kind), described);
    }

    // The test's own program is what an updater built the same way is.
    void thisProgramIsOfThisSystem()
    {
        // applicationFilePath() needs an application object, which QTEST_GUILESS_MAIN creates.
        QFile self(QCoreApplication::applicationFilePath());
        QVERIFY(self.open(QIODevice::ReadOnly));
#ifdef Q_OS_WIN
        const Format format = Format::Pe;
#else
        const Format format = Format::Elf;
#endif
        // The build architecture is the right one to compare with: a program running under
        // emulation can differ from the machine's processor. The extra parentheses keep the comma
        // inside the braces from splitting the macro's arguments.
        QCOMPARE(ProgramImage::read(self.read(ProgramImage::headSize)),
                 (ProgramImage::Kind{format, QSysInfo::buildCpuArchitecture()}));
    }
};

QTEST_GUILESS_MAIN(TestProgramImage)
#include "tst_programimage.moc"
