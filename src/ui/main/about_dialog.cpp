/*
 * Builds the About box from the About dialog template: icon, bold version line, wrapping
 * attribution, a contact link and one OK button, stacked top to bottom.
 */
#include "ui/main/about_dialog.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "resources/resource_ids.h"
#include "ui/common/qt_resources.h"

namespace quivern::ui {

CAboutDlg::CAboutDlg(QWidget* parent) : QDialog(parent) {
    setWindowTitle(DialogTitle(res::kDlgAbout));
    auto* icon = new QLabel(this);
    // Drawn at 48×48 from whichever variants ResIcon found; an empty icon leaves the label blank.
    icon->setPixmap(ResIcon(res::kImgApp).pixmap(48, 48));
    icon->setAlignment(Qt::AlignCenter);
    auto* version = new QLabel(DialogUnnamedText(res::kDlgAbout, "label", 0), this);
    version->setAlignment(Qt::AlignCenter);
    QFont bold = version->font();
    bold.setBold(true);
    version->setFont(bold);
    auto* attribution = new QLabel(DialogUnnamedText(res::kDlgAbout, "label", 1), this);
    attribution->setAlignment(Qt::AlignCenter);
    attribution->setWordWrap(true);
    // The link is ours (from the resource set), so it may be rich text; its text is escaped.
    const QString href = DialogProperty(res::kDlgAbout, res::kCtlAboutContact, "href");
    // Both the href and the link text are HTML-escaped before they go into the anchor, so quotes
    // or angle brackets in the resource cannot break the markup.
    auto* link = new QLabel(
        QStringLiteral("<a href=\"%1\">%2</a>")
            .arg(href.toHtmlEscaped(), DialogText(res::kDlgAbout, res::kCtlAboutContact).toHtmlEscaped()),
        this);
    link->setTextFormat(Qt::RichText);
    // Clicks open the link through the desktop's handler instead of only emitting linkActivated.
    link->setOpenExternalLinks(true);
    link->setAlignment(Qt::AlignCenter);
    link->setToolTip(DialogProperty(res::kDlgAbout, res::kCtlAboutContact, "tooltip"));
    auto* buttons = new QDialogButtonBox(this);
    QPushButton* ok =
        buttons->addButton(DialogText(res::kDlgAbout, res::kCtlOk), QDialogButtonBox::AcceptRole);
    // As the default button, OK answers Enter anywhere in the dialog and accepts it.
    ok->setDefault(true);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
    buttons->setCenterButtons(true);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(icon);
    layout->addWidget(version);
    layout->addWidget(attribution);
    layout->addWidget(link);
    layout->addWidget(buttons);
    setMinimumWidth(420);
}

}  // namespace quivern::ui
