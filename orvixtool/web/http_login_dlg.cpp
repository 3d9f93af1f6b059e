/*
 * Runs the login dialog for either the FTP account or the web shop account, chosen by `account`.
 * The constructor lays out fixed-size controls in dialog units and fills them from the stored
 * account when one was saved. OnLogin, wired to the Login button, copies the entries into email_,
 * password_ and save_flag_, hands them to Settings for storing, and then accepts. The only shared
 * state is those members and the replaceable show_notice callback, which OnLogin calls when the
 * settings refuse to keep the account.
 */
#include "orvixtool/web/http_login_dlg.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>

#include "orvixtool/config/settings.h"
#include "orvixtool/shell/dialog_units.h"
#include "orvixtool/shell/plain_text.h"
#include "orvixtool/web/web_config.h"

using devod::PlaceControl;

// Shown through show_notice when the Save call reports the account was not stored.
const char* const CHttpLoginDlg::kNotRememberedNotice =
    "This password cannot be remembered; you will be asked for it next time.";

namespace {

QLabel* PlaceLabel(QWidget* parent, const devod::DialogUnits& units, const QString& text, int x,
                   int y, int w, int h) {
    // An id of -1 marks a control that no handler looks up.
    auto* label = PlaceControl<QLabel>(parent, units, -1, x, y, w, h);
    devod::ShowPlainText(label);
    label->setText(text);
    return label;
}

}  // namespace

// `account` also selects which Settings pair is read here and written in OnLogin.
CHttpLoginDlg::CHttpLoginDlg(QWidget* parent, Account account)
    : QDialog(parent), account_(account) {
    const bool ftp = account_ == Account::kFtp;
    setWindowTitle(ftp ? QStringLiteral("FTP Login") : QStringLiteral("Kelvaro Login"));
    setFont(devod::DialogFont());
    // Units are measured from the font just set, so setFont must come first or every size below is
    // computed for the wrong font.
    devod::DialogUnits units(font());
    // 200 by 104 dialog units, turned into pixels by `units`, so the dialog scales with the font.
    setFixedSize(units.Size(200, 104));

    PlaceLabel(this, units,
               ftp ? QStringLiteral("FTP Account")
                   : QString::fromStdString(devod::ShopDomainName() + " Login"),
               7, 7, 186, 10);
    PlaceLabel(this, units, QStringLiteral("Email Address:"), 7, 28, 58, 8);
    email_edit_ = PlaceControl<QLineEdit>(this, units, kIdEmail, 68, 26, 125, 12);
    PlaceLabel(this, units, QStringLiteral("Password:"), 7, 46, 58, 8);
    password_edit_ = PlaceControl<QLineEdit>(this, units, kIdPassword, 68, 44, 125, 12);
    password_edit_->setEchoMode(QLineEdit::Password);
    save_check_ = PlaceControl<QCheckBox>(this, units, kIdSaveFlag, 68, 62, 125, 10);
    save_check_->setText(QStringLiteral("Save ID / Pass"));

    auto* login = PlaceControl<QPushButton>(this, units, kIdLogin, 89, 83, 50, 14);
    login->setText(QStringLiteral("Login"));
    // Default button, so Enter in either edit triggers OnLogin.
    login->setDefault(true);
    auto* cancel = PlaceControl<QPushButton>(this, units, kIdCancel, 143, 83, 50, 14);
    cancel->setText(QStringLiteral("Cancel"));
    connect(login, &QPushButton::clicked, this, &CHttpLoginDlg::OnLogin);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);

    // Kept in a member and checked before use in OnLogin, so it can be replaced or cleared; each
    // notice is a modal box titled like the dialog.
    show_notice = [this](const QString& text) {
        QMessageBox box(QMessageBox::Information, windowTitle(), text, QMessageBox::Ok, this);
        devod::ShowPlainText(&box);
        box.exec();
    };

    const devod::StoredAccount stored =
        ftp ? devod::Settings().FtpAccount() : devod::Settings().HttpAccount();
    // Only a saved account pre-fills the fields and the box; otherwise all three start empty and
    // unchecked.
    if (stored.saved) {
        email_edit_->setText(QString::fromStdString(stored.email));
        password_edit_->setText(QString::fromStdString(stored.password));
        save_check_->setChecked(true);
    }
    email_edit_->setFocus();
}

void CHttpLoginDlg::OnLogin() {
    email_ = email_edit_->text().toStdString();
    password_ = password_edit_->text().toStdString();
    // Kept as 1 or 0 and compared with 1 again below.
    save_flag_ = save_check_->isChecked() ? 1 : 0;
    devod::Settings settings;
    const bool stored = account_ == Account::kFtp
                            ? settings.SaveFtpAccount(save_flag_ == 1, email_, password_)
                            : settings.SaveHttpAccount(save_flag_ == 1, email_, password_);
    // The dialog closes normally even when the account was not stored; the user is only told.
    if (!stored && show_notice) {
        show_notice(QString::fromUtf8(kNotRememberedNotice));
    }
    // Runs after the Save call and any notice, so callers read email_ and password_ after exec()
    // returns Accepted.
    accept();
}
