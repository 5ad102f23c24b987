#pragma once

#include "app/main_window/TrackInfoRecord.h"
#include "media_library/TrackRecord.h"
#include "platform/NotificationCenter.h"

#include <QPointer>
#include <QWidget>

#include <any>
#include <functional>
#include <memory>

class MediaLoader;
class QAbstractButton;
class QAction;
class QGridLayout;
class QLabel;
class QMainWindow;
class QToolButton;
class TracksController;
class TransparentTableView;

// The floating info panel: a see-through tool window with the track's artwork, title and
// artist over the key/value table. Hidden until a summary asks to be shown (see
// TransparentTableView, which drives it).
class TrackInfoPanel : public QWidget {
    Q_OBJECT
public:
    explicit TrackInfoPanel(QWidget* parent = nullptr);

    TransparentTableView* table() const { return table_; }
    QLabel* artworkView() const { return artworkView_; }
    QLabel* txTitle() const { return txTitle_; }
    QLabel* txArtist() const { return txArtist_; }

    static constexpr QSize kSize{280, 470};

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    TransparentTableView* table_ = nullptr;
    QLabel* artworkView_ = nullptr;
    QLabel* txTitle_ = nullptr;
    QLabel* txArtist_ = nullptr;
};

// The drawer: a small window that slides out against the main window's left edge, outside it,
// so that opening or closing it never moves what the main window shows (the table under the
// pointer stays where it is between the two clicks of a double-click). It follows the main
// window when that moves or changes its size, and is shown only while the main window is.
// It is 250 points wide (up to 350), its content at least 329 high, 160 points down from the
// window's top edge where the window is tall enough, closed at start. It shows the summary of
// the last "msgUpdateTrackInfo" (whether the panel shows it or not) and closes on
// "msgCloseTrackInfoPanel". Its Hide button is the hide command.
class TrackInfoDrawer : public QWidget {
    Q_OBJECT
public:
    explicit TrackInfoDrawer(QMainWindow* mainWindow);
    ~TrackInfoDrawer() override;

    static constexpr int kMinWidth = 250;
    static constexpr int kMaxWidth = 350;
    static constexpr int kContentHeight = 329;
    static constexpr int kLeadingOffset = 160;    // from the window's top edge
    static constexpr int kTrailingOffset = 100;   // from the window's bottom edge

    // Sizes the drawer and closes it.
    void setupPreviewDrawer();
    // Opens the drawer unless it is open already.
    void ShowPreviewPanel();
    // Closes the drawer when it is open.
    void OnCloseTrackInfoPanel();
    // Open (or opening): shown beside its window, or to be shown once the window is on screen.
    bool isOpen() const { return open_; }

    // Where the drawer goes for a main window frame: its right edge against the frame's left
    // edge, its top kLeadingOffset below the frame's top, moved up as far as needed to keep
    // kTrailingOffset above the frame's bottom, never above the frame's top.
    static QRect placement(const QRect& mainWindowFrame, const QSize& drawerFrameSize);

    QToolButton* hideButton() const { return hideButton_; }
    QToolButton* inspectorButton() const { return inspectorButton_; }
    // The fields as shown, label by label (empty when the summary had no such row).
    QString fieldText(const QString& label) const;
    QLabel* coverView() const { return cover_; }

    // What the drawer shows: the summary's artwork and its rows.
    void showTrackInfo(const TrackInfoRecord& info);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void changeEvent(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    // Puts the drawer beside the main window, or takes it away, as the open state says.
    void follow();
    // Takes the size its fields and buttons need, never less than its own.
    void fitHeight();

    // Held as a widget: the drawer meets the main window also while it is being destroyed, when
    // it is no longer a QMainWindow. The event filter compares it by address only, as its last
    // events come when it is no longer a widget either.
    QPointer<QWidget> mainWindow_;
    const QObject* watchedWindow_;
    QLabel* cover_ = nullptr;
    QGridLayout* fields_ = nullptr;
    QWidget* fieldsHost_ = nullptr;
    QToolButton* hideButton_ = nullptr;
    QToolButton* inspectorButton_ = nullptr;
    bool open_ = false;
    std::vector<platform::ObserverGuard> observers_;
};

// The track info of a main window: the drawer, the panel, and the tracks page's commands that
// concern them. The tracks page opens the drawer (ShowPreviewPanel) and posts the summary of a
// one-row selection itself; it hands over what is selected with setSelectionSource(), so that
// the show-inspector command ("Show Inspector", Ctrl+I, on the main window and in the drawer)
// can post the summary of the selected track.
class TrackInfoController : public QObject {
    Q_OBJECT
public:
    using SelectionSource = std::function<TrackList()>;
    using LoaderSource = std::function<std::shared_ptr<MediaLoader>()>;

    // The drawer and the panel belong to the main window (and go with it, or with this object,
    // whichever goes first).
    explicit TrackInfoController(QMainWindow* mainWindow, QObject* parent = nullptr);
    ~TrackInfoController() override;

    // The track info of a tracks page: the page opens the drawer through it, builds its
    // summaries here (with the loader's artwork), and its selection serves the show-inspector
    // command. The object belongs to the main window.
    static TrackInfoController* attach(QMainWindow* mainWindow, TracksController* tracks);

    TrackInfoDrawer* drawer() const { return drawer_; }
    TrackInfoPanel* panel() const { return panel_; }
    QAction* showInspectorAction() const { return showInspector_; }

    void setSelectionSource(SelectionSource selection, LoaderSource loader, std::any poster = {});

    // The drawer's set-up, opening and closing.
    void setupPreviewDrawer();
    void ShowPreviewPanel();
    void OnCloseTrackInfoPanel();

    // The show-inspector command: with exactly one record selected, posts its summary with
    // "ShowAnyway"; otherwise nothing. Never opens or closes the drawer.
    void OnShowInspector(const TrackList& selected, const std::shared_ptr<MediaLoader>& loader,
                         const std::any& poster = {});
    // The hide command: posts "msgCloseTrackInfoPanel", then turns the sender off.
    void OnHideInfoPanel(QAbstractButton* sender);

private:
    QPointer<QMainWindow> mainWindow_;
    QPointer<TrackInfoDrawer> drawer_;
    QPointer<TrackInfoPanel> panel_;
    QAction* showInspector_ = nullptr;
    SelectionSource selection_;
    LoaderSource loader_;
    std::any poster_;
};
