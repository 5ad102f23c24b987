/*
 * Each call builds one Qt dialog on the stack over parent_, blocks in exec() until the user
 * answers, and turns the result into a plain value before the dialog is destroyed. Alerts answer
 * with the index of a button in the caller's list. The text, folder and file prompts answer
 * nullopt when cancelled, so callers test the optional before using it.
 */
#include "app/windows/QtDialogs.h"

#include <QCheckBox>
#include <QDir>
#include <QFileDialog>
#include <QInputDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>

// Takes the same path as the fuller alert, so the index follows the same rules; the check box
// state is dropped.
int QtDialogs::runAlert(const Alert& alert) { return runAlertWithSuppression(alert).button; }

platform::Dialogs::AlertAnswer QtDialogs::runAlertWithSuppression(const Alert& alert)
{
    QMessageBox box(parent_);
    box.setWindowModality(Qt::ApplicationModal);
    box.setIcon(alert.critical ? QMessageBox::Critical : QMessageBox::Warning);
    // Without a title no check box is made, box.checkBox() stays null, and the answer below
    // reports false for it.
    if (!alert.suppressionTitle.isEmpty())
        box.setCheckBox(new QCheckBox(alert.suppressionTitle, &box));
    box.setTextFormat(Qt::PlainText);
    box.setText(alert.message);
    // Must come before the loop below: the box creates the label for this text here, so an earlier
    // loop would miss it.
    box.setInformativeText(alert.informativeText);
    // The box sets the format of its main text only: the informative text, which names files of
    // a device as well, would be read as markup (an image tag in it has the label read the local
    // file it names).
    for (QLabel* label : box.findChildren<QLabel*>())
        if (!label->text().isEmpty())
            label->setTextFormat(Qt::PlainText);
    const QStringList buttons = alert.buttons.isEmpty() ? QStringList{"OK"} : alert.buttons;
    QList<QAbstractButton*> made;
    for (int i = 0; i < buttons.size(); ++i) {
        // Button 0 accepts and is the default, so Enter picks it; the others reject.
        auto role = i == 0 ? QMessageBox::AcceptRole : QMessageBox::RejectRole;
        QPushButton* b = box.addButton(buttons[i], role);
        if (i == 0)
            box.setDefaultButton(b);
        // Kept in the caller's order, because the box arranges its buttons by role and platform.
        made.append(b);
    }
    box.exec();
    const int index = static_cast<int>(made.indexOf(box.clickedButton()));
    // When no made button was clicked, indexOf gives -1 and the last button counts as the answer:
    // 2 - 1 = 1 for two buttons, 0 for a lone OK.
    return {index < 0 ? static_cast<int>(buttons.size()) - 1 : index, box.checkBox() && box.checkBox()->isChecked()};
}

std::optional<QString> QtDialogs::askText(const QString& message, const QString& informativeText,
                                          const QString& initialText, const QString& acceptButton)
{
    QInputDialog dialog(parent_);
    dialog.setWindowModality(Qt::ApplicationModal);
    dialog.setWindowTitle(message);
    // The message is already the title; it is repeated as the label when there is nothing more to
    // say.
    dialog.setLabelText(informativeText.isEmpty() ? message : informativeText);
    dialog.setTextValue(initialText);
    if (!acceptButton.isEmpty())
        dialog.setOkButtonText(acceptButton);
    if (dialog.exec() != QDialog::Accepted)
        return std::nullopt;
    // May be an empty string: accepting an empty field differs from cancelling.
    return dialog.textValue();
}

std::optional<QString> QtDialogs::chooseFolder(const QString& title, const QString& startFolder, const QString& prompt)
{
    QFileDialog dialog(parent_, title, startFolder.isEmpty() ? QDir::homePath() : startFolder);
    dialog.setWindowModality(Qt::ApplicationModal);
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly, true);
    if (!prompt.isEmpty())
        dialog.setLabelText(QFileDialog::Accept, prompt);
    // The emptiness test guards first(), which must not be called on an empty list.
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return std::nullopt;
    const QString dir = dialog.selectedFiles().first();
    if (dir.isEmpty())
        return std::nullopt;
    return dir;
}

std::optional<QStringList> QtDialogs::chooseFiles(const QString& title, const QString& startFolder, bool allowFolders,
                                                  bool multiple, const QString& prompt)
{
    QFileDialog dialog(parent_, title, startFolder.isEmpty() ? QDir::homePath() : startFolder);
    dialog.setWindowModality(Qt::ApplicationModal);
    dialog.setFileMode(multiple ? QFileDialog::ExistingFiles : QFileDialog::ExistingFile);
    if (allowFolders && !multiple)
        dialog.setFileMode(QFileDialog::Directory);
    if (!prompt.isEmpty())
        dialog.setLabelText(QFileDialog::Accept, prompt);
    // A returned list therefore holds at least one path.
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return std::nullopt;
    return dialog.selectedFiles();
}

std::optional<QString> QtDialogs::chooseSaveFile(const QString& title, const QString& startFolder,
                                                 const QString& suggestedName)
{
    QFileDialog dialog(parent_, title, startFolder.isEmpty() ? QDir::homePath() : startFolder);
    dialog.setWindowModality(Qt::ApplicationModal);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    // AnyFile permits a name that does not exist yet, which a save needs.
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.selectFile(suggestedName);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return std::nullopt;
    return dialog.selectedFiles().first();
}
