/*
 * Builds the main window and sends its Exit button and context menu through the Upgrade page's
 * logic object. The constructor places the connection label, status field and Exit button, and
 * builds a tab control from a QTabBar over a framed area, all in dialog units. It then creates
 * both pages, which share the prompt and the connection model owned here, and shows one page at a
 * time as tabs change. Before acting, the Exit, Escape and menu handlers ask UpgradeLogic whether
 * a database write or port search is running. The destructor clears the connection's listeners
 * before it deletes the pages.
 */
#include "orvixtool/app/main_window.h"

#include <QContextMenuEvent>
#include <QFrame>
#include <QIcon>
#include <QMenu>
#include <QPushButton>

#include "orvixtool/app/about_dlg.h"
#include "orvixtool/app/upgrade_page.h"
#include "orvixtool/app/user_setting_page.h"
#include "orvixtool/shell/command_guard.h"
#include "orvixtool/shell/dialog_units.h"

using namespace devod;

CDevodToolDlg::CDevodToolDlg(IPrompt& prompt, IWebPrompt* web_prompt, QWidget* parent)
    // A caption bar without the system-menu box: no close button.
    : CDialogSK(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint),
      prompt_(prompt) {
    setWindowTitle(QStringLiteral("DevodTool"));
    setFont(DialogFont());
    DialogUnits units(font());
    setFixedSize(units.Size(436, 252));
    SetBitmap(QStringLiteral(":/images/background.png"));
    setWindowIcon(QIcon(QStringLiteral(":/images/icon.png")));

    label_ = PlaceControl<QLineEdit>(this, units, kIdConnectionLabel, 14, 230, 67, 15);
    status_ = PlaceControl<QLineEdit>(this, units, kIdStatus, 87, 230, 256, 15);
    // Both fields only show text that the pages set through SetStatus and SetConnectionLabel;
    // without focus, Tab never stops on them.
    for (QLineEdit* field : {label_, status_}) {
        field->setReadOnly(true);
        field->setFocusPolicy(Qt::NoFocus);
    }
    auto* exit = PlaceControl<QPushButton>(this, units, kIdExit, 350, 230, 65, 15);
    exit->setText(QStringLiteral("Exit"));
    // With auto-default off, pressing Enter while Exit has focus does not trigger it.
    exit->setAutoDefault(false);
    connect(exit, &QPushButton::clicked, this, &CDevodToolDlg::OnExit);

    tab_control_ = PlaceControl<QWidget>(this, units, kIdTab, 14, 27, 401, 201);
    auto* frame = new QFrame(tab_control_);
    frame->setFrameShape(QFrame::StyledPanel);
    frame->setAutoFillBackground(true);
    tab_bar_ = new QTabBar(tab_control_);
    tab_bar_->addTab(QStringLiteral("Upgrade"));
    tab_bar_->addTab(QStringLiteral("UserSetting"));
    tab_bar_->move(0, 0);
    tab_bar_->adjustSize();
    // Each page is created with its own initialisation, as a child of the tab control, and
    // placed right below the tab items across the rest of the control.
    upgrade_ = new devod::UpgradePage(prompt_, connection_, web_prompt, tab_control_);
    settings_ = new devod::UserSettingPage(prompt_, connection_, tab_control_);
    // The page area starts one pixel below the first tab's rectangle: a tab at (0,0) that is 24
    // pixels high, in a 600 by 400 control, gives top 25 and a page of 599 by 374.
    const QRect items = tab_bar_->tabRect(0);
    const QRect client = tab_control_->rect();
    const int top = items.y() + items.height() + 1;
    const QRect page(items.x(), top, client.width() - items.x() - 1, client.height() - top - 1);
    // The frame starts one pixel above the page and runs to the control's bottom, so its border
    // surrounds the page; with the numbers above it spans y 24 to 400.
    frame->setGeometry(0, top - 1, client.width(), client.height() - top + 1);
    for (QWidget* w : {static_cast<QWidget*>(upgrade_), static_cast<QWidget*>(settings_)}) {
        w->setGeometry(page);
    }
    connect(tab_bar_, &QTabBar::currentChanged, this, &CDevodToolDlg::OnTabChanged);
    // The first addTab already made tab 0 current, so this call emits no signal; the handler is
    // called directly to hide the UserSetting page.
    tab_bar_->setCurrentIndex(0);
    OnTabChanged(0);
    // Set last, once the fields and both pages exist, so that the logic finds a complete window to
    // report to.
    upgrade_->Logic().SetMainWindow(this);
}

CDevodToolDlg::~CDevodToolDlg() {
    // The pages go first, while the window they point back to still exists; the connection they
    // observe tells nobody any more.
    connection_.ClearListeners();
    delete upgrade_;
    upgrade_ = nullptr;
    delete settings_;
    settings_ = nullptr;
}

void CDevodToolDlg::SetStatus(const std::string& text) {
    status_->setText(QString::fromStdString(text));
}

std::string CDevodToolDlg::Status() const { return status_->text().toStdString(); }

void CDevodToolDlg::SetConnectionLabel(const std::string& text) {
    label_->setText(QString::fromStdString(text));
}

std::string CDevodToolDlg::ConnectionLabel() const { return label_->text().toStdString(); }

CUpgradeDlgHttp* CDevodToolDlg::UpgradeLogic() {
    // Null while the Upgrade page does not exist, which is before its creation and after the
    // destructor.
    return upgrade_ != nullptr ? &upgrade_->Logic() : nullptr;
}

bool CDevodToolDlg::WriteRunning() {
    CUpgradeDlgHttp* upgrade = UpgradeLogic();
    return upgrade != nullptr && upgrade->WriteRunning();
}

void CDevodToolDlg::OnTabChanged(int index) {
    // Only shown and hidden: neither page is initialised again and both keep their timers.
    upgrade_->setVisible(index == 0);
    settings_->setVisible(index != 0);
}

void CDevodToolDlg::OnExit() {
    if (WriteRunning()) {
        // Any answer but Yes keeps the write running and the window open.
        if (prompt_.MessageBox(kExitDuringWriteQuestion, "EXIT", kMbYesNo) != kIdYes) return;
        // The write may have ended while the question was open; stopping is then a no-op.
        UpgradeLogic()->StopWrite();
        accept();
        return;
    }
    if (prompt_.MessageBox(kExitQuestion, "EXIT", kMbYesNo) == kIdYes) accept();
}

void CDevodToolDlg::reject() {
    if (WriteRunning()) return;
    CDialogSK::reject();
}

void CDevodToolDlg::ShowAbout() {
    CUpgradeDlgHttp* upgrade = UpgradeLogic();
    // With no Upgrade page the line is empty, which gives the smaller About box without a device
    // line.
    CAboutDlg about(this,
                    upgrade != nullptr ? QString::fromStdString(upgrade->DeviceLine()) : QString());
    about.exec();
}

void CDevodToolDlg::ChooseSerialPort() {
    CUpgradeDlgHttp* upgrade = UpgradeLogic();
    if (upgrade == nullptr) return;
    // The lambda captures `upgrade` by reference, so it is valid only while this call lasts.
    RunCommand(prompt_, [&] { upgrade->ChooseSerialPortByHand(); });
}

void CDevodToolDlg::SearchSerialPorts() {
    CUpgradeDlgHttp* upgrade = UpgradeLogic();
    if (upgrade == nullptr) return;
    RunCommand(prompt_, [&] { upgrade->SearchSerialPorts(); });
}

void CDevodToolDlg::RestoreBackup() {
    CUpgradeDlgHttp* upgrade = UpgradeLogic();
    if (upgrade == nullptr) return;
    RunCommand(prompt_, [&] { upgrade->RestoreBackupByHand(); });
}

void CDevodToolDlg::contextMenuEvent(QContextMenuEvent* event) {
    QMenu menu(this);
    menu.addAction(QString::fromLatin1(CAboutDlg::kAboutItem), this, &CDevodToolDlg::ShowAbout);
    QAction* serial = menu.addAction(QString::fromLatin1(kSerialPortItem), this,
                                     &CDevodToolDlg::ChooseSerialPort);
    QAction* search =
        menu.addAction(QString::fromLatin1(kSearchItem), this, &CDevodToolDlg::SearchSerialPorts);
    // Choosing or searching for a port needs the Upgrade page, a usable serial link and no write
    // or search already running; && stops at a null logic pointer before it is used.
    const bool serial_free = UpgradeLogic() != nullptr && UpgradeLogic()->SerialLinkAvailable() &&
                             !WriteRunning() && !UpgradeLogic()->Searching();
    serial->setEnabled(serial_free);
    search->setEnabled(serial_free);
    QAction* restore =
        menu.addAction(QString::fromLatin1(kRestoreItem), this, &CDevodToolDlg::RestoreBackup);
    // Restore waits only for a running write to end and does not depend on the serial link.
    restore->setEnabled(!WriteRunning());
    // exec blocks until the menu closes; the chosen item's slot then runs on this window.
    menu.exec(event->globalPos());
}
