#pragma once

#include "media_library/MediaLoader.h"
#include "media_library/TrackRecord.h"
#include "media_library/iPodPlaylist.h"

#include <QObject>
#include <QString>
#include <QVariantMap>

#include <functional>
#include <vector>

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
    // What a refresh listed, for the keystrokes of a search: the playlist's rows before the
    // search, and the lowered title, artist and album of each, one after another in one text
    // (made at the first keystroke).
    struct ListedStamp {
        const void* allTracks = nullptr;
        size_t trackCount = 0;
        qsizetype memberCount = 0;
        bool operator==(const ListedStamp&) const = default;
    };
    static constexpr size_t kSearchedKeys = 3;
    struct Listed {
        iPodPlaylistPtr playlist;
        MediaLoaderPtr loader;
        ListedStamp stamp;
        TrackList tracks;
        QString searchTexts;
        std::vector<qsizetype> searchStarts;   // kSearchedKeys per row, then the end
    };
    ListedStamp listedStamp() const;
    bool listedIsCurrent() const;
    // The rows of list that match the search into the table, unselected and unsorted.
    void showListed(TrackList list);
    void lowerSearchTexts();
    // How many rows are wholly selected, 0, 1 or 2 for two and more; the first found in firstRow.
    int selectedRowsUpToTwo(int* firstRow) const;

    TracksController& owner_;
    TracksToolbar& toolbar_;
    const TracksControllerServices& services_;
    TracksPage* page_ = nullptr;
    TracksTableModel* model_ = nullptr;
    QString keywords_;
    Listed listed_;
    TrackInfoMaker trackInfoMaker_;
    std::function<void()> showPreviewPanel_;
};
