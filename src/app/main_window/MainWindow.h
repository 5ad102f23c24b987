#pragma once

#include <QMainWindow>

#include <memory>

class QSplitter;
namespace Ui {
class MainMenu;
}

// The main window with the main interface file set up in it: the split view gives its room to
// the right pane, each pane keeping at least 180 points, and the activity spinner is hidden.
// Closing it ends the application.
class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    explicit MainWindow(QWidget* parent = nullptr);
    ~MainWindow() override;

    // The controls of the interface file, for the controllers that own them.
    Ui::MainMenu* ui() const { return ui_.get(); }
    QSplitter* splitView() const;

signals:
    void windowWillClose();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    std::unique_ptr<Ui::MainMenu> ui_;
};
