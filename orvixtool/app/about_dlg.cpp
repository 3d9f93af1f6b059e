/*
 * Builds the About box as a fixed-size dialog whose controls are placed in dialog units derived
 * from its own font. Whether the device line is empty decides the layout: a non-empty line makes
 * the box larger, adds a third text line under the name and description, and moves the OK button
 * down and right.
 */
#include "orvixtool/app/about_dlg.h"

#include <QIcon>
#include <QLabel>
#include <QPushButton>

#include "orvixtool/shell/dialog_units.h"
#include "orvixtool/shell/plain_text.h"

CAboutDlg::CAboutDlg(QWidget* parent, const QString& device_line) : QDialog(parent) {
    using devod::PlaceControl;
    setWindowTitle(QStringLiteral("About DevodTool"));
    setFont(devod::DialogFont());
    devod::DialogUnits units(font());
    const bool device = !device_line.isEmpty();
    setFixedSize(units.Size(device ? 230 : 170, device ? 76 : 62));
    auto* icon = PlaceControl<QLabel>(this, units, -1, 11, 17, 20, 20);
    icon->setPixmap(QIcon(QStringLiteral(":/images/icon.png")).pixmap(units.Size(20, 20)));
    auto* name = devod::ShowPlainText(PlaceControl<QLabel>(this, units, -1, 40, 10, 119, 8));
    name->setText(QStringLiteral("DevodTool, Version 1.0"));
    auto* line = devod::ShowPlainText(PlaceControl<QLabel>(this, units, -1, 40, 25, 119, 8));
    line->setText(QStringLiteral("Database updates and user settings for the Z31"));
    if (device) {
        auto* facts =
            devod::ShowPlainText(PlaceControl<QLabel>(this, units, kIdDeviceLine, 40, 40, 185, 8));
        facts->setText(device_line);
    }
    // The button keeps the same margin in both layouts: across, 230-173-50 = 7 and 170-113-50 = 7
    // units; down, 76-55-14 = 7 and 62-41-14 = 7 units.
    auto* ok =
        PlaceControl<QPushButton>(this, units, 1, device ? 173 : 113, device ? 55 : 41, 50, 14);
    ok->setText(QStringLiteral("OK"));
    // As the default button, OK is pressed by Enter as well as by a click; both accept the dialog.
    ok->setDefault(true);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
}
