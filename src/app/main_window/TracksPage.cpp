#include "app/main_window/TracksPage.h"

#include <QAbstractItemModel>
#include <QContextMenuEvent>
#include <QEvent>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QVBoxLayout>

#include <algorithm>

TableViewWithContextMenu::TableViewWithContextMenu(QWidget* parent) : QTableView(parent)
{
    setObjectName("tbTracks");
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    // The arrow keys move between the rows; Tab and Shift+Tab go on to the next control, which a
    // table that walks its cells with them would never let the focus reach.
    setTabKeyNavigation(false);
    setAlternatingRowColors(true);
    setShowGrid(false);
    setWordWrap(false);
    setTextElideMode(Qt::ElideRight);
    setFrameShape(QFrame::NoFrame);
    verticalHeader()->hide();
    fitRowHeight();
    horizontalHeader()->setHighlightSections(false);
    horizontalHeader()->setSectionsClickable(true);
    horizontalHeader()->setSortIndicatorShown(true);
    horizontalHeader()->setSortIndicator(-1, Qt::AscendingOrder);   // no sort until the user picks one
    horizontalHeader()->setStretchLastSection(true);
    setIconSize(QSize(16, 16));
}

void TableViewWithContextMenu::reloadData() { viewport()->update(); }

void TableViewWithContextMenu::fitRowHeight()
{
    // One height for every row, so that no row is measured on its own; it grows past its own
    // only for a font too tall for it.
    verticalHeader()->setDefaultSectionSize(std::max(kRowHeight, fontMetrics().height() + 2));
}

void TableViewWithContextMenu::changeEvent(QEvent* event)
{
    QTableView::changeEvent(event);
    if (event->type() == QEvent::FontChange)
        fitRowHeight();
}

void TableViewWithContextMenu::mouseDoubleClickEvent(QMouseEvent* event)
{
    const int row = rowAt(event->position().toPoint().y());
    QTableView::mouseDoubleClickEvent(event);
    emit doubleClickedRow(row);
}

void TableViewWithContextMenu::keyPressEvent(QKeyEvent* event)
{
    const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    if (enter && (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
        const QModelIndex current = currentIndex();
        emit doubleClickedRow(current.isValid() ? current.row() : -1);
        event->accept();
        return;
    }
    QTableView::keyPressEvent(event);
}

void TableViewWithContextMenu::contextMenuEvent(QContextMenuEvent* event)
{
    if (contextActions_.isEmpty())
        return;
    const int row = rowAt(event->pos().y());
    // A right click on a row outside the selection chooses that row first.
    if (row >= 0 && selectionModel() && !selectionModel()->isRowSelected(row, QModelIndex()))
        selectRow(row);
    QMenu menu(this);
    menu.addActions(contextActions_);
    menu.exec(event->globalPos());
}

TracksPage::TracksPage(QWidget* parent) : QWidget(parent)
{
    setObjectName("tracksPage");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    tbTracks_ = new TableViewWithContextMenu(this);
    tbTracks_->setAccessibleName("Tracks");
    layout->addWidget(tbTracks_, 1);

    bottomView_ = new GradientView(this);
    bottomView_->setObjectName("bottomView");
    bottomView_->awakeFromNib();
    layout->addWidget(bottomView_);
    auto* bar = new QHBoxLayout(bottomView_);
    bar->setContentsMargins(8, 2, 8, 2);
    bar->setSpacing(6);
    btnSelectAll_ = new QPushButton("Select All", bottomView_);
    btnSelectAll_->setObjectName("btnSelectAll");
    btnSelectInverse_ = new QPushButton("Select Inverse", bottomView_);
    btnSelectInverse_->setObjectName("btnSelectInverse");
    for (QPushButton* b : {btnSelectAll_, btnSelectInverse_}) {
        b->setFlat(true);
        b->setFocusPolicy(Qt::NoFocus);
        bar->addWidget(b);
    }
    bar->addStretch(1);
    txStatus_ = new QLabel(bottomView_);
    txStatus_->setObjectName("txStatus");
    txStatus_->setTextFormat(Qt::PlainText);
    bar->addWidget(txStatus_);
    bar->addStretch(1);
    // Balances the buttons on the left, so the status line sits in the middle of the bar.
    balance_ = new QWidget(bottomView_);
    fitBalance();
    bar->addWidget(balance_);
    // 26 points high, or as high as what it shows needs under a larger font.
    bottomView_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    bottomView_->setMinimumHeight(26);
}

void TracksPage::fitBalance()
{
    balance_->setFixedWidth(btnSelectAll_->sizeHint().width() + btnSelectInverse_->sizeHint().width() + 6);
}

void TracksPage::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    // The buttons have taken the new font by now; the balance follows their new width, so that
    // the status line stays in the middle of the bar.
    if (event->type() == QEvent::FontChange)
        fitBalance();
}
