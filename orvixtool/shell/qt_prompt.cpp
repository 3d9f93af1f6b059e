/*
 * Carries out the program's modal questions with Qt dialogs owned by parent_. Message boxes
 * translate the Windows style bits into Qt icons and buttons, and Qt's answer back into Windows
 * answer codes. File dialogs are configured from a FileDialogRequest, with its Windows filter
 * string converted to Qt's format. One small form serves both serial choices, with the port spin
 * box shown or hidden as needed.
 */
#include "orvixtool/shell/qt_prompt.h"

#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QLabel>
#include <QMessageBox>
#include <QSpinBox>
#include <QStringList>

#include "orvixtool/shell/plain_text.h"

namespace devod {

int QtPrompt::MessageBox(const std::string& text, const std::string& caption, unsigned style) {
    QMessageBox box(parent_);
    box.setWindowTitle(QString::fromStdString(caption));
    ShowPlainText(&box);
    box.setText(QString::fromStdString(text));
    // The high nibble selects the icon and the low nibble the buttons: kMbYesNo | kMbIconQuestion
    // = 0x24 gives a Question icon with Yes and No.
    switch (style & 0xF0) {
        case kMbIconStop: box.setIcon(QMessageBox::Critical); break;
        case kMbIconQuestion: box.setIcon(QMessageBox::Question); break;
        case kMbIconExclamation: box.setIcon(QMessageBox::Warning); break;
        case kMbIconInformation: box.setIcon(QMessageBox::Information); break;
        default: break;
    }
    switch (style & 0xF) {
        case kMbYesNo: box.setStandardButtons(QMessageBox::Yes | QMessageBox::No); break;
        case kMbOkCancel: box.setStandardButtons(QMessageBox::Ok | QMessageBox::Cancel); break;
        // Any other button nibble, kMbOk included, gets OK alone.
        default: box.setStandardButtons(QMessageBox::Ok); break;
    }
    switch (box.exec()) {
        case QMessageBox::Yes: return kIdYes;
        case QMessageBox::No: return kIdNo;
        case QMessageBox::Cancel: return kIdCancel;
        // Ok, and any result not listed above, is reported as kIdOk.
        default: return kIdOk;
    }
}

// "csv Files (*.xls)|*.xls|" splits into "csv Files (*.xls)", "*.xls" and "". The first pair keeps
// its description as it is because it already has a '(', and the trailing piece has no partner and
// is dropped. "Text|*.txt;*.log" becomes "Text (*.txt *.log)"; several pairs are joined with ";;".
QString QtPrompt::ToQtFilter(const std::string& filter) {
    QStringList parts = QString::fromStdString(filter).split(QLatin1Char('|'));
    QStringList filters;
    for (int i = 0; i + 1 < parts.size(); i += 2) {
        // A pair with an empty description is skipped together with its patterns.
        if (parts[i].isEmpty()) continue;
        QString patterns = parts[i + 1];
        patterns.replace(QLatin1Char(';'), QLatin1Char(' '));
        filters << (parts[i].contains(QLatin1Char('(')) ? parts[i]
                                                        : parts[i] + " (" + patterns + ")");
    }
    return filters.join(QStringLiteral(";;"));
}

std::optional<std::string> QtPrompt::FileDialog(const FileDialogRequest& request) {
    QFileDialog dialog(parent_);
    dialog.setAcceptMode(request.save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
    // An open dialog accepts a typed name of a file that does not exist unless told otherwise.
    dialog.setFileMode(request.file_must_exist ? QFileDialog::ExistingFile : QFileDialog::AnyFile);
    dialog.setNameFilter(ToQtFilter(request.filter));
    dialog.setDefaultSuffix(QString::fromStdString(request.default_extension));
    // Qt asks before replacing a file unless told not to, so its option is set to the opposite of
    // overwrite_prompt.
    dialog.setOption(QFileDialog::DontConfirmOverwrite, !request.overwrite_prompt);
    dialog.setOption(QFileDialog::ReadOnly, false);
    if (!request.initial_folder.empty()) {
        dialog.setDirectory(QString::fromStdString(request.initial_folder));
    }
    // A wildcard initial name only picks the filter; a plain name is proposed as it is.
    QString initial = QString::fromStdString(request.initial_name);
    if (!initial.isEmpty() && !initial.contains(QLatin1Char('*'))) dialog.selectFile(initial);
    // Cancelling, or accepting with nothing selected, gives no path; otherwise the first selected
    // file is returned.
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
    return dialog.selectedFiles().first().toStdString();
}

void QtPrompt::SetWaitCursor(bool waiting) {
    if (waiting) {
        // Qt stacks override cursors, so every call with true must be matched by one with false,
        // or the wait cursor stays.
        QApplication::setOverrideCursor(Qt::WaitCursor);
    } else {
        QApplication::restoreOverrideCursor();
    }
}

namespace {

// The serial port dialog: the port (unless only the model is asked for) and the model.
std::optional<SerialChoice> AskSerialChoice(QWidget* parent, const std::vector<std::string>& models,
                                            const SerialChoice& initial, bool with_port) {
    QDialog dialog(parent);
    dialog.setWindowTitle(with_port ? QStringLiteral("Serial port")
                                    : QStringLiteral("Search serial ports"));
    auto* form = new QFormLayout(&dialog);
    auto* port = new QSpinBox(&dialog);
    port->setRange(1, 256);
    port->setPrefix(QStringLiteral("COM"));
    // The range matches SerialChoice's COM numbers; an initial port outside 1 to 256 opens at
    // COM1.
    port->setValue(initial.port >= 1 && initial.port <= 256 ? initial.port : 1);
    auto* model = new QComboBox(&dialog);
    for (const std::string& name : models) model->addItem(QString::fromStdString(name));
    const int at = model->findText(QString::fromStdString(initial.model));
    // When the initial model is not in the list, the first item added stays selected; an empty
    // list leaves no selection.
    if (at >= 0) model->setCurrentIndex(at);
    if (with_port) {
        form->addRow(QStringLiteral("Port:"), port);
    } else {
        // Only the model is asked for, so the port is hidden; its value is still read below but
        // ChooseSerialModel drops it.
        port->hide();
    }
    form->addRow(QStringLiteral("Model:"), model);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    form->addRow(buttons);
    // Includes the labels addRow created from strings, so they too show their text literally.
    for (QLabel* label : dialog.findChildren<QLabel*>()) ShowPlainText(label);
    // Cancelling, or an empty model list (index -1), gives no choice.
    if (dialog.exec() != QDialog::Accepted || model->currentIndex() < 0) return std::nullopt;
    return SerialChoice{port->value(), model->currentText().toStdString()};
}

}  // namespace

std::optional<SerialChoice> QtPrompt::ChooseSerialPort(const std::vector<std::string>& models,
                                                       const SerialChoice& initial) {
    return AskSerialChoice(parent_, models, initial, /*with_port=*/true);
}

std::optional<std::string> QtPrompt::ChooseSerialModel(const std::vector<std::string>& models,
                                                       const std::string& initial) {
    // Port 1 only fills the SerialChoice; the port box is hidden and its value is discarded.
    const auto choice = AskSerialChoice(parent_, models, {1, initial}, /*with_port=*/false);
    if (!choice) return std::nullopt;
    return choice->model;
}

}  // namespace devod
