/*
 * Keeps one window with a tool bar on top and a content area below, where one of several panes is
 * shown at a time. A pane is registered under its label, which is the key for later lookups and
 * for the button that selects it. A change of pane goes through displayViewForIdentifier(), which
 * fits the pane and then sizes the window to it with fitWindowTo() and setWindowGeometry(),
 * animated or at once. The running animations are held in resize_ and fade_ and are stopped before
 * new ones start.
 */
#include "app/windows/PaneWindowController.h"

#include "app/windows/WindowSupport.h"

#include <QAction>
#include <QActionGroup>
#include <QEvent>
#include <QGraphicsOpacityEffect>
#include <QGuiApplication>
#include <QScreen>
#include <QToolBar>
#include <QVariantAnimation>

#include <utility>

PaneWindowController::PaneWindowController(QObject* parent) : ModalController(parent)
{
    windowWidget_ = std::make_unique<QWidget>(nullptr, Qt::Window | Qt::WindowCloseButtonHint | Qt::WindowTitleHint);
    windowWidget_->setObjectName("PaneWindow");
    toolbar_ = new QToolBar(windowWidget_.get());
    toolbar_->setObjectName("paneToolbar");
    toolbar_->setMovable(false);
    toolbar_->setFloatable(false);
    toolbar_->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    toolbar_->setIconSize(QSize(32, 32));
    itemGroup_ = new QActionGroup(toolbar_);
    itemGroup_->setExclusive(true);
    content_ = new QWidget(windowWidget_.get());
    content_->setObjectName("paneContent");
    setWindow(windowWidget_.get());
}

PaneWindowController::~PaneWindowController()
{
    if (resize_)
        resize_->stop();
    if (fade_)
        fade_->stop();
    // Takes the event filter off while this object is still whole: the window is destroyed with
    // the members, and its last events would otherwise reach eventFilter().
    setWindow(nullptr);
}

void PaneWindowController::addView(QWidget* view, const QString& label, const QIcon& image)
{
    // The label is the key, so a second pane under the same label is ignored, as is a null view.
    if (!view || paneFor(label))
        return;
    // The pane keeps the size it has now (grown at a large font); the window follows it, never
    // the other way round.
    const QSize designed = view->size();
    view->setParent(content_);
    view->move(0, 0);
    view->hide();
    QAction* item = toolbar_->addAction(image, label);
    item->setCheckable(true);
    item->setObjectName(label);
    // The tool bar's buttons take no focus of their own: without it the panes after the first
    // could be chosen with the mouse only.
    if (QWidget* button = toolbar_->widgetForAction(item))
        button->setFocusPolicy(Qt::TabFocus);
    itemGroup_->addAction(item);
    // setChecked() does not raise triggered, so checking the item in displayViewForIdentifier()
    // does not come back here.
    connect(item, &QAction::triggered, this, [this, label] { displayViewForIdentifier(label, true); });
    panes_.push_back({view, label, item, designed});
    fit(panes_.back());
}

// Works from the designed size, not the present one, so a pane that grew for a large font can
// shrink again. The size is fixed on the view, and frameForView() reads it back from there.
void PaneWindowController::fit(const Pane& pane)
{
    if (pane.view)
        pane.view->setFixedSize(WindowSupport::sizeToFit(pane.view, pane.designed));
}

void PaneWindowController::setViewSize(const QString& identifier, const QSize& designed)
{
    if (Pane* p = paneFor(identifier)) {
        p->designed = designed;
        fit(*p);
    }
}

void PaneWindowController::refitView(const QString& identifier)
{
    // Before the pane is added the label is unknown and nothing happens, so a subclass may call
    // this while it fills its controls.
    const Pane* p = paneFor(identifier);
    if (!p || !p->view)
        return;
    fit(*p);
    if (identifier == current_)
        fitWindowTo(p->view, true);
}

bool PaneWindowController::eventFilter(QObject* watched, QEvent* event)
{
    // A font changed while the window is open reaches the styled controls too; the panes fit
    // them again at once, and the window the pane shown, not only at the next change of pane.
    if (watched == windowWidget_.get() && event->type() == QEvent::FontChange) {
        WindowSupport::restyleForFont(windowWidget_.get());
        for (const Pane& p : panes_)
            fit(p);
        if (const Pane* shown = paneFor(current_); shown && shown->view)
            fitWindowTo(shown->view, false);
    }
    return ModalController::eventFilter(watched, event);
}

void PaneWindowController::windowDidLoad()
{
    if (loaded_)
        return;
    // Set before setupToolbar(), so a call to windowDidLoad() or showWindow() from there does not
    // start the set-up again.
    loaded_ = true;
    setupToolbar();
    if (!panes_.empty())
        displayViewForIdentifier(panes_.front().label, false);
}

void PaneWindowController::showWindow(QWidget* over)
{
    windowDidLoad();
    QWidget* w = windowWidget_.get();
    if (!placed_) {
        placed_ = true;
        QRect area = over ? over->frameGeometry() : QRect();
        if (!area.isValid() && QGuiApplication::primaryScreen())
            area = QGuiApplication::primaryScreen()->availableGeometry();
        // Centred across, but with a third of the spare height above: in an area 900 high, a
        // window of 300 starts (900 - 300) / 3 = 200 below the top. A window taller than the area
        // starts at its top edge.
        if (area.isValid())
            w->move(area.center().x() - w->width() / 2, area.top() + std::max(0, (area.height() - w->height()) / 3));
    }
    w->show();
    w->raise();
    w->activateWindow();
}

QStringList PaneWindowController::identifiers() const
{
    QStringList out;
    for (const Pane& p : panes_)
        out << p.label;
    return out;
}

// The pointer leads into panes_ and lasts only until the next addView(), which may move the
// elements.
const PaneWindowController::Pane* PaneWindowController::paneFor(const QString& identifier) const
{
    for (const Pane& p : panes_)
        if (p.label == identifier)
            return &p;
    return nullptr;
}

PaneWindowController::Pane* PaneWindowController::paneFor(const QString& identifier)
{
    // Removes only the const that std::as_const added; this overload is reached on a non-const
    // controller.
    return const_cast<Pane*>(std::as_const(*this).paneFor(identifier));
}

QWidget* PaneWindowController::viewForIdentifier(const QString& identifier) const
{
    const Pane* p = paneFor(identifier);
    return p ? p->view.data() : nullptr;
}

QAction* PaneWindowController::toolbarItem(const QString& identifier) const
{
    const Pane* p = paneFor(identifier);
    return p ? p->item : nullptr;
}

QRect PaneWindowController::frameForView(const QWidget* view) const
{
    const QRect now = windowWidget_->geometry();
    const int barHeight = toolbar_->sizeHint().height();
    // The window is not made narrower than the tool bar: with a bar hint of 320 x 56, a pane of
    // 280 x 300 gives 320 x 356, and one of 500 x 300 gives 500 x 356.
    const int width = std::max(view->width(), toolbar_->sizeHint().width());
    return QRect(now.topLeft(), QSize(width, barHeight + view->height()));
}

bool PaneWindowController::isAnimating() const
{
    return (resize_ && resize_->state() == QAbstractAnimation::Running) ||
           (fade_ && fade_->state() == QAbstractAnimation::Running);
}

int PaneWindowController::animationDuration() const
{
    const bool slow = shiftSlowsAnimation_ && (QGuiApplication::queryKeyboardModifiers() & Qt::ShiftModifier);
    return slow ? kAnimationMs * kSlowFactor : kAnimationMs;
}

void PaneWindowController::setWindowGeometry(const QRect& r)
{
    QWidget* w = windowWidget_.get();
    // The fixed size comes first, since setGeometry() is held to the size limits in force, and
    // until then those are the previous ones.
    w->setFixedSize(r.size());
    w->setGeometry(r);
    const int barHeight = toolbar_->sizeHint().height();
    toolbar_->setGeometry(0, 0, r.width(), barHeight);
    content_->setGeometry(0, barHeight, r.width(), std::max(0, r.height() - barHeight));
}

void PaneWindowController::fitWindowTo(const QWidget* view, bool animate)
{
    // An animation stopped midway does not raise finished, so the earlier target is not applied
    // after the new one.
    if (resize_)
        resize_->stop();
    const QRect target = frameForView(view);
    const bool animated = animate && windowWidget_->isVisible() && target != windowWidget_->geometry();
    if (animated) {
        auto* anim = new QVariantAnimation(this);
        anim->setStartValue(windowWidget_->geometry());
        anim->setEndValue(target);
        anim->setDuration(animationDuration());
        anim->setEasingCurve(QEasingCurve::InOutQuad);
        connect(anim, &QVariantAnimation::valueChanged, this,
                [this](const QVariant& v) { setWindowGeometry(v.toRect()); });
        connect(anim, &QVariantAnimation::finished, this, [this, target] { setWindowGeometry(target); });
        resize_ = anim;
        anim->start(QAbstractAnimation::DeleteWhenStopped);
    } else {
        setWindowGeometry(target);
    }
}

void PaneWindowController::displayViewForIdentifier(const QString& identifier, bool animate)
{
    const Pane* pane = paneFor(identifier);
    if (!pane || !pane->view)
        return;
    QWidget* view = pane->view;
    if (resize_)
        resize_->stop();
    if (fade_)
        fade_->stop();

    // Only the chosen pane stays on the page.
    for (const Pane& p : panes_)
        if (p.view && p.view != view)
            p.view->hide();
    view->move(0, 0);
    // A fade stopped midway does not raise finished, so its half-transparent effect may still be
    // on the view; setting null deletes it.
    view->setGraphicsEffect(nullptr);
    view->show();
    view->raise();
    pane->item->setChecked(true);
    current_ = identifier;

    // The pane is fitted before the window, because frameForView() takes the pane's size as it is
    // at that moment.
    fit(*pane);
    fitWindowTo(view, animate);

    if (animate && crossFade_ && windowWidget_->isVisible()) {
        auto* effect = new QGraphicsOpacityEffect(view);
        effect->setOpacity(0.0);
        view->setGraphicsEffect(effect);
        auto* anim = new QVariantAnimation(this);
        anim->setStartValue(0.0);
        anim->setEndValue(1.0);
        anim->setDuration(animationDuration());
        QPointer<QWidget> faded = view;
        // With the effect as context the connection goes when the effect is deleted, so the lambda
        // does not write to a deleted one.
        connect(anim, &QVariantAnimation::valueChanged, effect,
                [effect](const QVariant& v) { effect->setOpacity(v.toDouble()); });
        connect(anim, &QVariantAnimation::finished, this, [faded] {
            if (faded)
                faded->setGraphicsEffect(nullptr);
        });
        fade_ = anim;
        anim->start(QAbstractAnimation::DeleteWhenStopped);
    }

    // The focus goes to the pane's first control that Tab would reach, not to a label before it.
    for (QWidget* w = view->nextInFocusChain(); w && view->isAncestorOf(w); w = w->nextInFocusChain())
        if ((w->focusPolicy() & Qt::TabFocus) && w->isEnabled() && w->isVisibleTo(view)) {
            w->setFocus(Qt::OtherFocusReason);
            break;
        }
    windowWidget_->setWindowTitle(pane->item->text());
}
