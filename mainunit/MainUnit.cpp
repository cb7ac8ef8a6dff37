#include "mainunit/MainUnit.h"

#include "core/trust/TrustedKeys.h"
#include "mainunit/Application.h"
#include "mainunit/PictureLabel.h"
#include "ui_MainForm.h"

#include <QCloseEvent>
#include <QFont>
#include <QGuiApplication>
#include <QScreen>

using namespace Qt::StringLiterals;

namespace {

// The layout is drawn for Segoe UI; where it is missing (Linux), Open Sans comes closest.
QFont layoutFont(int pixelHeight)
{
    QFont::insertSubstitutions(u"Segoe UI"_s, {u"Open Sans"_s, u"Noto Sans"_s, u"DejaVu Sans"_s});
    QFont font(u"Segoe UI"_s);
    font.setPixelSize(pixelHeight);
    return font;
}

} // namespace

TMainForm::TMainForm(Platform &platform, QString updateUrl, QWidget *parent)
    : QWidget(parent)
    , ui(std::make_unique<Ui::TMainForm>())
    , m_platform(platform)
    , m_engine(platform, builtInTrustedKeys(), this)
    , m_configuredUpdateUrl(std::move(updateUrl))
{
    ui->setupUi(this);
    setUpControls();

    // Bound after the layout has put "QelPathEdit" into the path box, so loading it runs no
    // change handler.
    bind(ui->QelPathEdit, &QLineEdit::textChanged, &TMainForm::QelPathEditChange);
    bind(ui->GetFoldBut, &QPushButton::clicked, &TMainForm::GetFoldButClick);
    bind(ui->ChangeFoldBut, &QPushButton::clicked, &TMainForm::ChangeFoldButClick);
    bind(ui->GaemBut, &QPushButton::clicked, &TMainForm::GaemButClick);
    bind(ui->CheckUpdateBut, &QPushButton::clicked, &TMainForm::CheckUpdateButClick);
    bind(ui->BaseUpdate, &QPushButton::clicked, &TMainForm::BaseUpdateClick);
    bind(ui->PatchUpdate, &QPushButton::clicked, &TMainForm::PatchUpdateClick);
    bind(ui->FixUpdate, &QPushButton::clicked, &TMainForm::FixUpdateClick);
    bind(ui->VerifyFilesBut, &QPushButton::clicked, &TMainForm::VerifyFilesButClick);
    connect(&m_engine, &UpdateEngine::transferBegin, this, &TMainForm::IdHTTPWorkBegin);
    connect(&m_engine, &UpdateEngine::transferProgress, this, &TMainForm::IdHTTPWork);
    connect(&m_engine, &UpdateEngine::transferEnd, this, &TMainForm::IdHTTPWorkEnd);
    connect(&m_engine, &UpdateEngine::status, this, &TMainForm::ShowStatus);
    connect(&m_engine, &UpdateEngine::sourcesStatus, this, &TMainForm::ShowStatus);
    connect(&m_engine, &UpdateEngine::stepProgress, this, &TMainForm::showStepProgress);
    connect(&m_engine, &UpdateEngine::stepEnd, this, &TMainForm::IdHTTPWorkEnd);

    reportErrors([this] { FormCreate(); });
}

TMainForm::~TMainForm() = default;

void TMainForm::setUpControls()
{
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint
                   | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint
                   | Qt::WindowCloseButtonHint);
    setFixedSize(774, 409);
    setWindowIcon(QIcon(u":/icons/varn.ico"_s));

    // Each control carries its own font: an application style sheet would reset inherited ones.
    setFont(layoutFont(16));
    const std::initializer_list<QWidget *> smallText{
        ui->CurVersLabel, ui->UpdateInfoLabel, ui->QelPathEdit, ui->UpdateInfoMemo,
        ui->ChangeFoldBut, ui->BaseUpdate, ui->PatchUpdate, ui->FixUpdate, ui->GetFoldBut,
        ui->VerifyFilesBut};
    for (QWidget *control : findChildren<QWidget *>(Qt::FindDirectChildrenOnly)) {
        const bool small = std::find(smallText.begin(), smallText.end(), control) != smallText.end();
        control->setFont(layoutFont(small ? 13 : control == ui->Label1 ? 15 : 16));
    }

    // Captioned labels take the size of their caption in whatever font is in use.
    for (QLabel *label : {ui->CurVersLabel, ui->UpdateInfoLabel, ui->Label1, ui->Label2, ui->Label3,
                          ui->Label4, ui->Label5})
        label->adjustSize();

    ui->QelImage->setPicture(logoFor(QImage(u":/images/logo.png"_s), palette()));

    for (const Component component : {Base, Patch, Fix})
        setRowCaption(component, componentRows()[component].button->text());

    if (const QScreen *screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());
}

std::array<TMainForm::ComponentRow, 3> TMainForm::componentRows() const
{
    return {{{u"Base"_s, ui->BaseLabel, ui->BaseCheck, ui->BaseUpdate, ui->BaseStatus},
             {u"Patch"_s, ui->PatchLabel, ui->PatchCheck, ui->PatchUpdate, ui->PatchStatus},
             {u"Fix"_s, ui->FixLabel, ui->FixCheck, ui->FixUpdate, ui->FixStatus}}};
}

void TMainForm::setRowCaption(Component component, const QString &caption)
{
    const ComponentRow row = componentRows()[component];
    row.button->setText(caption);
    // The name follows the caption: one set once would say "Update" for the click that cancels.
    // "---" (nothing to install yet) names no action; the disabled state says the rest.
    row.button->setAccessibleName(caption == u"Cancel"_s ? u"Cancel %1 update"_s.arg(row.name)
                                  : caption == u"---"_s  ? u"Update %1"_s.arg(row.name)
                                                         : caption + u' ' + row.name);
}

void TMainForm::ShowStatus(const QString &text)
{
    ui->UpdateInfoMemo->setPlainText(text);
    ui->UpdateInfoLabel->setText(text);
}

template <typename Sender, typename Signal>
void TMainForm::bind(Sender *sender, Signal signal, void (TMainForm::*handler)())
{
    connect(sender, signal, this, [this, handler] { reportErrors([&] { (this->*handler)(); }); });
}

void TMainForm::closeEvent(QCloseEvent *event)
{
    // The window closes whether or not the settings could be written: refusing would leave
    // the user unable to quit.
    reportErrors([this] { FormCloseQuery(); });
    event->accept();
}
