/*
 * Implements the platform::Dialogs interface with Qt widgets, so callers holding that interface
 * need not name a Qt dialog class. The parent window is the one piece of state, read anew by each
 * prompt: a change through setParent() applies from the next dialog on.
 */
#pragma once

#include "platform/Dialogs.h"

#include <QPointer>
#include <QWidget>

// Alerts and panels as Qt dialogs, application-modal, over the given parent window.
class QtDialogs : public platform::Dialogs {
public:
    explicit QtDialogs(QWidget* parent = nullptr) : parent_(parent) {}
    void setParent(QWidget* parent) { parent_ = parent; }

    int runAlert(const Alert& alert) override;
    AlertAnswer runAlertWithSuppression(const Alert& alert) override;
    std::optional<QString> askText(const QString& message, const QString& informativeText, const QString& initialText,
                                   const QString& acceptButton = QString()) override;
    std::optional<QString> chooseFolder(const QString& title, const QString& startFolder,
                                        const QString& prompt = QString()) override;
    std::optional<QStringList> chooseFiles(const QString& title, const QString& startFolder, bool allowFolders,
                                           bool multiple, const QString& prompt = QString()) override;
    std::optional<QString> chooseSaveFile(const QString& title, const QString& startFolder,
                                          const QString& suggestedName) override;

private:
    // Not owned. The pointer turns null when the widget is destroyed, so a later dialog opens
    // without a parent instead of over a dangling one.
    QPointer<QWidget> parent_;
};
