/*
 * Builds the main window from its generated interface and announces its closing through a signal
 * before the base class handles the event.
 */
#include "app/main_window/MainWindow.h"

#include "app/views/NamedImages.h"
#include "ui_MainMenu.h"

#include <QCloseEvent>
#include <QSplitter>

MainWindow::MainWindow(QWidget* parent) : QMainWindow(parent), ui_(std::make_unique<Ui::MainMenu>())
{
    ui_->setupUi(this);
    // Each pane keeps at least 180 points; resizing the window changes the right pane only.
    ui_->splitView->setStretchFactor(0, 0);
    ui_->splitView->setStretchFactor(1, 1);
    ui_->splitView->setSizes({220, 780});
    ui_->welcomeIcon->setPixmap(NamedImages::pixmap("icon", QSize(96, 96)));
    ui_->busyIndicator->setVisible(false);
}

// Defined here, where Ui::MainMenu is a complete type, because the unique_ptr needs it to delete
// the object.
MainWindow::~MainWindow() = default;

QSplitter* MainWindow::splitView() const { return ui_->splitView; }

void MainWindow::closeEvent(QCloseEvent* event)
{
    emit windowWillClose();
    QMainWindow::closeEvent(event);
}
