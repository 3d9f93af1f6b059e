// Every label and message box of the program shows its text as it is: a catalogue entry, a
// device's reply or a file name that looks like markup ("<b>x</b>") is never drawn as rich text.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QTimer>
#include <functional>
#include <memory>

#include "orvixtool/app/about_dlg.h"
#include "orvixtool/app/upgrade_page.h"
#include "orvixtool/app/user_setting_page.h"
#include "orvixtool/shell/qt_prompt.h"
#include "orvixtool/testsupport/fake_dialog.h"
#include "orvixtool/testsupport/test_env.h"
#include "orvixtool/web/failed_login_dlg.h"
#include "orvixtool/web/http_login_dlg.h"
#include "orvixtool/web/select_db_dlg.h"

using namespace devod;

namespace {

const QString kMarkup = QStringLiteral("<b>x</b>");

// The labels below `root` that do not show plain text, by their text; how many labels show text
// (a picture's or an empty label shows none).
QStringList RichLabels(QWidget* root, int* count) {
    QStringList rich;
    *count = 0;
    for (QLabel* label : root->findChildren<QLabel*>()) {
        if (label->text().isEmpty()) continue;
        ++*count;
        if (label->textFormat() != Qt::PlainText) rich << label->text();
    }
    return rich;
}

// Runs `open`, which shows a modal dialog, looks at that dialog while it is open, then closes it.
QStringList RichLabelsOfModal(const std::function<void()>& open, int* count) {
    QStringList rich;
    *count = -1;
    QTimer look;
    QObject::connect(&look, &QTimer::timeout, [&] {
        QWidget* modal = QApplication::activeModalWidget();
        if (modal == nullptr || *count >= 0) return;
        rich = RichLabels(modal, count);
        if (auto* box = qobject_cast<QMessageBox*>(modal)) {
            if (box->textFormat() != Qt::PlainText) rich << QStringLiteral("(the box)");
            box->button(QMessageBox::Ok)->click();
        } else {
            modal->close();
        }
    });
    look.start(5);
    open();
    return rich;
}

}  // namespace

TEST(PlainText, EveryLabelOfEveryDialogShowsItsTextAsItIs) {
    webtest::ConfigHome home;
    devod::testing::ScriptedPrompt scripted;
    ConnectionModel connection;
    QtPrompt prompt;
    struct Case {
        const char* name;
        std::function<std::unique_ptr<QWidget>()> make;  // a dialog to look at
        std::function<void()> open_modal;                // or one that runs modally
    } cases[] = {
        {"message box", nullptr,
         [&] { prompt.MessageBox(kMarkup.toStdString(), "Update log", kMbOk); }},
        {"serial port choice", nullptr,
         [&] {
             prompt.ChooseSerialPort({kMarkup.toStdString()}, {1, ""});
         }},
        {"login notice", nullptr, [] { CHttpLoginDlg().show_notice(kMarkup); }},
        {"about box", [] { return std::make_unique<CAboutDlg>(nullptr, kMarkup); }, nullptr},
        {"shop login", [] { return std::make_unique<CHttpLoginDlg>(); }, nullptr},
        {"failed login", [] { return std::make_unique<FailedLogin>(); }, nullptr},
        {"database choice",
         [] {
             return std::make_unique<SelectDB>(LinkList{{kMarkup.toStdString(), "/db.hdr"}});
         },
         nullptr},
        {"upgrade page",
         [&] { return std::make_unique<UpgradePage>(scripted, connection, &scripted); }, nullptr},
        {"settings page", [&] { return std::make_unique<UserSettingPage>(scripted, connection); },
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int count = 0;
        QStringList rich;
        if (c.make) {
            rich = RichLabels(c.make().get(), &count);
        } else {
            rich = RichLabelsOfModal(c.open_modal, &count);
        }
        EXPECT_TRUE(rich.isEmpty()) << rich.join(QStringLiteral(" | ")).toStdString();
        if (c.open_modal) {
            EXPECT_GE(count, 1) << "the dialog was not seen";
        }
    }
}
