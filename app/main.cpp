#include "VarnVersion.h"
#include "mainunit/Application.h"
#include "mainunit/MainUnit.h"
#include "mainunit/StyleManager.h"
#include "platform/Platform.h"

#include <QCommandLineParser>

using namespace Qt::StringLiterals;

int main(int argc, char *argv[])
{
    Application app(argc, argv);
    QCoreApplication::setApplicationName(u"VarnUpdater"_s);
    QCoreApplication::setApplicationVersion(QStringLiteral(VARN_VERSION_TEXT));

    QCommandLineParser parser;
    parser.setApplicationDescription(
        u"Keeps the Varn modification up to date and starts it through Steam."_s);
    parser.addHelpOption();
    parser.addVersionOption();
    parser.process(app);

    reportErrors([] {
        StyleManager::TrySetStyle(u"Light"_s);
        const std::unique_ptr<Platform> platform = createSystemPlatform();
        TMainForm MainForm(*platform);
        MainForm.show();
        QApplication::exec();
    });
    return 0;
}
