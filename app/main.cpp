#include "VarnConfig.h"
#include "mainunit/Application.h"
#include "mainunit/MainUnit.h"
#include "mainunit/StyleManager.h"
#include "platform/Platform.h"

#include <QCommandLineParser>
#include <QUrl>

#include <cstdio>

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
    const QCommandLineOption updateUrl(
        u"update-url"_s, u"Fetch the update manifest from <url> (a mirror or a test server)."_s,
        u"url"_s, u"http://"_s + QStringLiteral(VARN_UPDATE_HOST) + u"/updatevarn.cfg"_s);
    parser.addOption(updateUrl);
    parser.process(app);

    const QUrl manifestUrl(parser.value(updateUrl), QUrl::StrictMode);
    if (!manifestUrl.isValid() || manifestUrl.host().isEmpty()
        || (manifestUrl.scheme() != u"http"_s && manifestUrl.scheme() != u"https"_s)) {
        std::fprintf(stderr, "VarnUpdater: --update-url needs an http or https address, not \"%s\"\n",
                     qPrintable(parser.value(updateUrl)));
        return 1;
    }

    reportErrors([&] {
        StyleManager::TrySetStyle(u"Light"_s);
        const std::unique_ptr<Platform> platform = createSystemPlatform();
        TMainForm MainForm(*platform, manifestUrl.toString());
        MainForm.show();
        QApplication::exec();
    });
    return 0;
}
