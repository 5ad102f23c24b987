#pragma once

#include "app/views/GradientView.h"

#include <QLabel>
#include <QList>
#include <QPushButton>
#include <QTableView>
#include <QWidget>

class QAction;

// The tracks table. Its owner reloads it by name ("reloadData") when the preview player starts a
// track; a right click offers the commands set with setContextActions().
class TableViewWithContextMenu : public QTableView {
    Q_OBJECT
public:
    // The rows' height at the normal font.
    static constexpr int kRowHeight = 20;

    explicit TableViewWithContextMenu(QWidget* parent = nullptr);

    Q_INVOKABLE void reloadData();
    void setContextActions(const QList<QAction*>& actions) { contextActions_ = actions; }
    const QList<QAction*>& contextActions() const { return contextActions_; }

signals:
    // A double-click, the row under the pointer (-1 outside the rows); or Return or Enter, the
    // current row, as the keyboard's way to the same command.
    void doubleClickedRow(int row);

protected:
    void changeEvent(QEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    void fitRowHeight();

    QList<QAction*> contextActions_;
};

// The page of a playlist's tracks: the table over a bottom bar with the status line and the
// selection buttons.
class TracksPage : public QWidget {
    Q_OBJECT
public:
    explicit TracksPage(QWidget* parent = nullptr);

    TableViewWithContextMenu* tbTracks() const { return tbTracks_; }
    GradientView* bottomView() const { return bottomView_; }
    QLabel* txStatus() const { return txStatus_; }
    QPushButton* btnSelectAll() const { return btnSelectAll_; }
    QPushButton* btnSelectInverse() const { return btnSelectInverse_; }

protected:
    void changeEvent(QEvent* event) override;

private:
    // As wide as the selection buttons, in the font in force.
    void fitBalance();

    TableViewWithContextMenu* tbTracks_;
    GradientView* bottomView_;
    QLabel* txStatus_;
    QPushButton* btnSelectAll_;
    QPushButton* btnSelectInverse_;
    QWidget* balance_;
};
