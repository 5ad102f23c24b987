#pragma once

#include "app/windows/ModalController.h"

#include <QIcon>
#include <QPointer>
#include <QRect>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <memory>
#include <vector>

class QAction;
class QActionGroup;
class QToolBar;
class QVariantAnimation;

// A window of panes chosen from a tool bar. Panes are added by view, label and image; the label
// identifies the pane and is the window's title while the pane is shown. Only the chosen pane is
// on the page below the tool bar, and the window takes the pane's size, keeping its top edge
// where it is (animated when asked, slowed down while Shift is held when that is turned on, with
// the new pane fading in when cross-fade is on).
//
// A subclass adds its panes in setupToolbar(), which runs once, the first time the window is
// set up (windowDidLoad() or the first showWindow()).
class PaneWindowController : public ModalController {
    Q_OBJECT
public:
    explicit PaneWindowController(QObject* parent = nullptr);
    ~PaneWindowController() override;

    // Shows the window (set up at the first call), in front; the first showing centres it over
    // `over` when given.
    void showWindow(QWidget* over = nullptr);
    // Builds the tool bar from setupToolbar() and shows the first pane; later calls do nothing.
    void windowDidLoad();

    // The pane is shown at the size it has now, or larger where its controls need more room (a
    // large font, also one set while the window is open).
    void addView(QWidget* view, const QString& label, const QIcon& image = QIcon());
    // Gives the pane under identifier the size it is designed at from now on (grown as in
    // addView); the window follows at the next displayViewForIdentifier().
    void setViewSize(const QString& identifier, const QSize& designed);
    // Fits the pane again to its controls after some were shown or hidden, and the window to it
    // when the pane is the one shown (animated), leaving the focus where it is.
    void refitView(const QString& identifier);

    bool crossFade() const { return crossFade_; }
    void setCrossFade(bool on) { crossFade_ = on; }
    bool shiftSlowsAnimation() const { return shiftSlowsAnimation_; }
    void setShiftSlowsAnimation(bool on) { shiftSlowsAnimation_ = on; }

    QStringList identifiers() const;
    QWidget* viewForIdentifier(const QString& identifier) const;
    QString currentIdentifier() const { return current_; }
    QAction* toolbarItem(const QString& identifier) const;
    QToolBar* toolbar() const { return toolbar_; }
    // The page the chosen pane sits on.
    QWidget* contentArea() const { return content_; }

    // Puts the pane under identifier on the page and fits the window to it (also when it is
    // already shown, after it has changed its own size). An unknown identifier changes nothing.
    void displayViewForIdentifier(const QString& identifier, bool animate);
    // The window's geometry (client area, top-left kept) for the pane.
    QRect frameForView(const QWidget* view) const;
    bool isAnimating() const;

    // How long a pane change takes, and how much longer while Shift is held.
    static constexpr int kAnimationMs = 200;
    static constexpr int kSlowFactor = 10;

protected:
    // Adds the panes; called once while the window is set up.
    virtual void setupToolbar() {}
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct Pane {
        QPointer<QWidget> view;
        QString label;
        QAction* item = nullptr;
        QSize designed;
    };
    const Pane* paneFor(const QString& identifier) const;
    Pane* paneFor(const QString& identifier);
    static void fit(const Pane& pane);
    void fitWindowTo(const QWidget* view, bool animate);
    void setWindowGeometry(const QRect& r);
    int animationDuration() const;

    std::unique_ptr<QWidget> windowWidget_;
    QToolBar* toolbar_ = nullptr;
    QActionGroup* itemGroup_ = nullptr;
    QWidget* content_ = nullptr;
    std::vector<Pane> panes_;
    QString current_;
    QPointer<QVariantAnimation> resize_;
    QPointer<QVariantAnimation> fade_;
    bool crossFade_ = false;
    bool shiftSlowsAnimation_ = false;
    bool loaded_ = false;
    bool placed_ = false;
};
