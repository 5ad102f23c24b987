#pragma once

#include "media_library/TrackRecord.h"
#include "media_library/iPodPlaylist.h"

#include <QObject>
#include <QString>
#include <QVariantMap>

#include <functional>

class MusicPlayer;
class TracksController;
class TracksPage;
class TracksTableModel;
class TracksToolbar;
struct TracksControllerServices;

// The tracks table of the tracks page, for its controller: the rows a playlist shows, the
// search over them, the selection and what it opens, and the preview a double-click starts.
class TracksTableController : public QObject {
    Q_OBJECT
public:
    using TrackInfoMaker = std::function<QVariantMap(const TrackRecordPtr& track)>;

    // The page is made here and is the controller's to place; services outlive this.
    TracksTableController(TracksController& owner, TracksToolbar& toolbar, MusicPlayer* player,
                          const TracksControllerServices& services, QObject* parent = nullptr);

    TracksPage* page() const { return page_; }
    TracksTableModel* model() const { return model_; }
    QString keywords() const { return keywords_; }

    // The rows of a playlist of the owner's loader: a user or smart playlist's members in its
    // order, a built-in playlist's tracks of its kind in the loader's order; each row's "order"
    // is its place in that list.
    TrackList tracksOfPlaylist(const iPodPlaylistPtr& playlist) const;
    TrackList tracksForTypeOfPlaylist(const iPodPlaylistPtr& playlist) const;
    // The rows of the current playlist that match the search, unselected.
    void refresh();
    void updateItemsStatus(const TrackList& list);
    void search();
    void sortBy(int column, Qt::SortOrder order);

    TrackList selectedTracks() const;
    void selectionDidChange();
    void selectAll();
    void selectInverse();
    void doubleClick(int clickedRow);

    void setTrackInfoMaker(TrackInfoMaker maker) { trackInfoMaker_ = std::move(maker); }
    void setPreviewPanelOpener(std::function<void()> opener) { showPreviewPanel_ = std::move(opener); }

private:
    TracksController& owner_;
    TracksToolbar& toolbar_;
    const TracksControllerServices& services_;
    TracksPage* page_ = nullptr;
    TracksTableModel* model_ = nullptr;
    QString keywords_;
    TrackInfoMaker trackInfoMaker_;
    std::function<void()> showPreviewPanel_;
};
