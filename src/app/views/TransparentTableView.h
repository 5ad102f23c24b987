#pragma once

#include "platform/NotificationCenter.h"

#include <QImage>
#include <QPointer>
#include <QRect>
#include <QSize>
#include <QStringList>
#include <QTableView>
#include <QVariantMap>

class QLabel;

// The key/value table of the track info panel, drawn without a background so that only its
// cells show over the panel. It is its own data source and keeps the summary it shows.
//
// It observes "msgUpdateTrackInfo" (from any sender) and drives the panel window it sits in:
// a summary without "ShowAnyway" updates the panel only while it is visible, one with it
// shows a hidden panel (placed against the main window's right edge, just under its toolbar,
// the first time, where the user left it afterwards), and the notification without a summary
// hides the panel. Texts from the device are shown as plain text.
class TransparentTableView : public QTableView {
    Q_OBJECT
public:
    // Column identifiers: the label column and the value column.
    static inline const QString kKeyColumn = QStringLiteral("key");
    static inline const QString kValueColumn = QStringLiteral("value");
    static inline const QString kUntitled = QStringLiteral("Track Info");

    explicit TransparentTableView(QWidget* parent = nullptr);
    ~TransparentTableView() override;

    // Outlets: the panel window that holds the table, the artwork view and the two text fields.
    void setPanelWindow(QWidget* w) { window_ = w; }
    QWidget* panelWindow() const { return window_; }
    void setArtworkView(QLabel* v) { artworkView_ = v; }
    void setTxArtist(QLabel* t) { txArtist_ = t; }
    void setTxTitle(QLabel* t) { txTitle_ = t; }

    // What is shown: the summary without "ShowAnyway" and "artwork", its rows, its artwork.
    const QVariantMap& trackInfo() const { return trackInfo_; }
    const QStringList& allKeys() const { return allKeys_; }
    const QImage& artwork() const { return artwork_; }
    bool firstTime() const { return firstTime_; }

    bool isOpaque() const { return false; }

    void OnUpdateTrackInfo(const platform::Notification& n);

    // Its own data source.
    int numberOfRowsInTableView() const;
    QVariant objectValueForTableColumn(const QString& columnIdentifier, int row) const;
    QString columnIdentifier(int column) const;

    // Where the panel goes the first time: its right edge on the main window's, its top at
    // `top`, the first line below the main window's toolbars (so that it covers neither the
    // search field nor the Sync item); frames with their title bars, an all-zero frame without
    // a main window.
    static QPoint firstPlacement(const QRect& mainWindowFrame, const QSize& panelFrameSize, int top);
    // That first line below the toolbars of a main window (its frame's top without any).
    static int belowToolbars(const QWidget* mainWindow);

    // The artwork view's picture size.
    static constexpr int kArtworkSide = 200;
    // The rows' height at the normal font.
    static constexpr int kRowHeight = 20;

protected:
    void changeEvent(QEvent* event) override;

private:
    void awakeFromNib();
    void fitRowHeight();
    void showArtwork();

    class Model;
    Model* model_ = nullptr;
    QPointer<QWidget> window_;
    QPointer<QLabel> artworkView_;
    QPointer<QLabel> txArtist_;
    QPointer<QLabel> txTitle_;
    QVariantMap trackInfo_;
    QStringList allKeys_;
    QImage artwork_;
    bool firstTime_ = true;
    platform::ObserverGuard observer_;
};
