#include "app/main_window/TracksTableController.h"

#include "app/AppNotifications.h"
#include "app/main_window/RowParts.h"
#include "app/main_window/TrackInfoRecord.h"
#include "app/main_window/TracksController.h"
#include "app/main_window/TracksPage.h"
#include "app/main_window/TracksTableModel.h"
#include "app/main_window/TracksToolbar.h"
#include "media_library/TrackKeys.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"
#include "player/MusicPlayer.h"
#include "player/PlayTracksInfo.h"
#include "player/PlayerNotifications.h"
#include "settings/Helpers.h"
#include "settings/Settings.h"

#include <QAction>
#include <QHash>
#include <QHeaderView>
#include <QItemSelection>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QSignalBlocker>

#include <algorithm>

namespace {

// A playlist member id as a 64-bit integer: numbers by value, texts by their leading number.
qint64 memberID(const QVariant& id)
{
    if (id.typeId() == QMetaType::QString)
        return TrackRecord::leadingInteger(id.toString());
    return id.toLongLong();
}

}   // namespace

TracksTableController::TracksTableController(TracksController& owner, TracksToolbar& toolbar, MusicPlayer* player,
                                             const TracksControllerServices& services, QObject* parent)
    : QObject(parent), owner_(owner), toolbar_(toolbar), services_(services)
{
    page_ = new TracksPage();
    model_ = new TracksTableModel(this);
    QPointer<MusicPlayer> p(player);
    model_->setPlayingTrackPID([p] { return p ? p->playingTrackPID() : 0; });
    page_->tbTracks()->setModel(model_);
    const auto& columns = model_->columns();
    for (size_t i = 0; i < columns.size(); ++i)
        page_->tbTracks()->setColumnWidth(static_cast<int>(i), columns[i].width);
}

TrackList TracksTableController::tracksOfPlaylist(const iPodPlaylistPtr& playlist) const
{
    TrackList out;
    const MediaLoaderPtr loader = owner_.loader();
    if (!playlist || !loader)
        return out;
    // The first record of each id.
    QHash<qint64, TrackRecordPtr> byID;
    const TrackList& all = loader->allTracks();
    byID.reserve(static_cast<qsizetype>(all.size()));
    for (const TrackRecordPtr& t : all)
        if (t)
            if (const qint64 pid = t->intValue(TrackKeys::Pid); !byID.contains(pid))
                byID.insert(pid, t);
    qint64 n = 0;
    for (const QVariant& id : playlist->trackIDs()) {
        ++n;   // ids without a record still count
        const auto it = byID.constFind(memberID(id));
        if (it == byID.constEnd())
            continue;
        it.value()->setInt(TrackKeys::Order, n);
        out.push_back(it.value());
    }
    return out;
}

TrackList TracksTableController::tracksForTypeOfPlaylist(const iPodPlaylistPtr& playlist) const
{
    TrackList out;
    const MediaLoaderPtr loader = owner_.loader();
    if (!playlist || !loader)
        return out;
    QString flag;
    switch (playlist->type()) {
    case PlaylistTypeLibrary:
        break;
    case PlaylistTypeMusic:
        flag = TrackKeys::IsSong;
        break;
    case PlaylistTypeMovies:
        flag = TrackKeys::IsMovie;
        break;
    case PlaylistTypeTVShows:
        flag = TrackKeys::IsTVShow;
        break;
    case PlaylistTypeRingtones:
        flag = TrackKeys::IsRingtone;
        break;
    case PlaylistTypePodcasts:
        flag = TrackKeys::IsPodcast;
        break;
    default:
        return out;
    }
    for (const TrackRecordPtr& t : loader->allTracks()) {
        if (!t || (!flag.isEmpty() && !t->boolValue(flag)))
            continue;
        out.push_back(t);
        t->setInt(TrackKeys::Order, static_cast<qint64>(out.size()));
    }
    return out;
}

void TracksTableController::refresh()
{
    TrackList list;
    listed_ = {};
    if (const iPodPlaylistPtr playlist = owner_.currentPlaylist()) {
        const int32_t type = playlist->type();
        list = (type == PlaylistTypeNormal || type == PlaylistTypeSmart) ? tracksOfPlaylist(playlist)
                                                                         : tracksForTypeOfPlaylist(playlist);
        listed_.playlist = playlist;
        listed_.loader = owner_.loader();
        listed_.tracks = list;
        listed_.stamp = listedStamp();
    }
    showListed(std::move(list));
}

TracksTableController::ListedStamp TracksTableController::listedStamp() const
{
    const MediaLoaderPtr loader = owner_.loader();
    const iPodPlaylistPtr playlist = owner_.currentPlaylist();
    if (!loader || !playlist)
        return {};
    return {loader->allTracks().data(), loader->allTracks().size(), playlist->trackIDs().size()};
}

bool TracksTableController::listedIsCurrent() const
{
    const iPodPlaylistPtr playlist = owner_.currentPlaylist();
    return playlist && listed_.playlist == playlist && listed_.loader == owner_.loader() &&
           listed_.stamp == listedStamp();
}

void TracksTableController::showListed(TrackList list)
{
    if (!keywords_.isEmpty()) {
        // Matched as the text it is, never as a pattern, in the lowered title, artist and album
        // of each row, lowered once for all the keystrokes of a search.
        keywords_ = keywords_.toLower();
        if (listed_.searchStarts.empty() && !listed_.tracks.empty())
            lowerSearchTexts();
        // The parts of a long list are matched at once.
        const size_t n = listed_.tracks.size();
        std::vector<char> matched(n, 0);
        const QStringView texts(listed_.searchTexts);
        rowparts::forEachPart(n, rowparts::partsFor(n), [&](size_t, size_t begin, size_t end) {
            for (size_t i = begin; i < end; ++i) {
                const qsizetype* at = &listed_.searchStarts[i * kSearchedKeys];
                for (size_t k = 0; k < kSearchedKeys && !matched[i]; ++k)
                    matched[i] = texts.sliced(at[k], at[k + 1] - at[k]).contains(keywords_);
            }
        });
        TrackList shown;
        for (size_t i = 0; i < n; ++i)
            if (matched[i])
                shown.push_back(listed_.tracks[i]);
        list = std::move(shown);
    }
    // The new rows come unselected, in list order, and the header shows no sort; a click on a
    // header then sorts by that column from the start of its order.
    model_->setTracks(std::move(list));
    QHeaderView* header = page_->tbTracks()->horizontalHeader();
    if (header->sortIndicatorSection() >= 0) {
        const QSignalBlocker quiet(header);
        header->setSortIndicator(-1, Qt::AscendingOrder);
    }
    selectionDidChange();
}

void TracksTableController::lowerSearchTexts()
{
    static const QString* const keys[kSearchedKeys] = {&TrackKeys::Title, &TrackKeys::Artist, &TrackKeys::Album};
    // The parts of a long list are read and lowered at once, each into a text of its own, and
    // then joined in order.
    const size_t n = listed_.tracks.size();
    const size_t parts = rowparts::partsFor(n);
    std::vector<QString> partTexts(parts);
    std::vector<std::vector<qsizetype>> partStarts(parts);
    rowparts::forEachPart(n, parts, [&](size_t part, size_t begin, size_t end) {
        QString& texts = partTexts[part];
        std::vector<qsizetype>& starts = partStarts[part];
        starts.reserve((end - begin) * kSearchedKeys);
        for (size_t row = begin; row < end; ++row)
            for (const QString* key : keys) {
                const qsizetype from = texts.size();
                starts.push_back(from);
                const QString value = listed_.tracks[row]->stringValue(*key);
                texts += value;
                // Lowered in place where the text is ASCII (most names), by QString::toLower
                // where it is not (whose result may differ in length).
                char16_t* const p = reinterpret_cast<char16_t*>(texts.data()) + from;
                bool ascii = true;
                for (qsizetype i = 0; i < value.size(); ++i) {
                    const char16_t c = p[i];
                    if (c >= 0x80) {
                        ascii = false;
                        break;
                    }
                    if (c >= 'A' && c <= 'Z')
                        p[i] = static_cast<char16_t>(c + ('a' - 'A'));
                }
                if (!ascii)
                    texts.replace(from, value.size(), value.toLower());
            }
    });
    QString& texts = listed_.searchTexts;
    std::vector<qsizetype>& starts = listed_.searchStarts;
    qsizetype total = 0;
    for (const QString& t : partTexts)
        total += t.size();
    texts.reserve(total);
    starts.reserve(n * kSearchedKeys + 1);
    for (size_t part = 0; part < parts; ++part) {
        const qsizetype offset = texts.size();
        for (const qsizetype start : partStarts[part])
            starts.push_back(offset + start);
        texts += partTexts[part];
    }
    starts.push_back(texts.size());
}

void TracksTableController::updateItemsStatus(const TrackList& list)
{
    const int c = static_cast<int>(list.size());
    page_->txStatus()->setText(c < 2 ? QString("%1 Item").arg(c) : QString("%1 Items").arg(c));
}

void TracksTableController::search()
{
    keywords_ = toolbar_.searchField()->text().trimmed();
    // A keystroke searches the rows the playlist listed at its last refresh while the playlist
    // and its loader's tracks are those it listed them from.
    if (listedIsCurrent())
        showListed(listed_.tracks);
    else
        refresh();
    updateItemsStatus(model_->tracks());
}

void TracksTableController::sortBy(int column, Qt::SortOrder order)
{
    const auto& columns = model_->columns();
    if (column < 0 || column >= static_cast<int>(columns.size()))
        return;
    model_->sortBy(columns[static_cast<size_t>(column)].identifier, order == Qt::AscendingOrder);
    selectionDidChange();
}

TrackList TracksTableController::selectedTracks() const
{
    QModelIndexList rows = page_->tbTracks()->selectionModel()->selectedRows();
    std::sort(rows.begin(), rows.end(), [](const QModelIndex& a, const QModelIndex& b) { return a.row() < b.row(); });
    TrackList out;
    for (const QModelIndex& r : rows)
        if (TrackRecordPtr t = model_->trackAt(r.row()))
            out.push_back(t);
    return out;
}

void TracksTableController::selectionDidChange()
{
    // Whether no row, one row or more are wholly selected, found without listing every row.
    int firstRow = -1;
    const int rows = selectedRowsUpToTwo(&firstRow);
    // The commands that act on a selection need one.
    toolbar_.tbiCopyDevice()->setEnabled(rows > 0);
    toolbar_.tbiSendiTunes()->setEnabled(rows > 0);
    auto& center = platform::NotificationCenter::defaultCenter();
    // One row: the drawer opens and the track's summary goes to the info panel.
    const TrackRecordPtr track = rows == 1 ? model_->trackAt(firstRow) : nullptr;
    if (track) {
        if (showPreviewPanel_)
            showPreviewPanel_();
        QVariantMap record = trackInfoMaker_ ? trackInfoMaker_(track) : track->toMap();
        if (platform::UserDefaults::standard().boolForKey("alwaysShowInspector"))
            record.insert("ShowAnyway", "show");
        center.post(msgUpdateTrackInfo, &owner_, record);
        return;
    }
    // No row or several: no track is described any longer, and the drawer closes.
    center.post(msgUpdateTrackInfo, &owner_, TrackInfo::nothing());
    center.post(msgCloseTrackInfoPanel);
}

int TracksTableController::selectedRowsUpToTwo(int* firstRow) const
{
    // The rows selectedRows() would list (those whose every column is selected), counted up to
    // two: the ranges are walked in order and each row is checked once.
    const QItemSelectionModel* sm = page_->tbTracks()->selectionModel();
    int found = 0;
    int first = -1;
    for (const QItemSelectionRange& range : sm->selection()) {
        if (range.parent().isValid())
            continue;
        for (int r = range.top(); r <= range.bottom(); ++r) {
            if (r == first || !sm->isRowSelected(r, QModelIndex()))
                continue;
            if (++found == 1) {
                first = r;
            } else {
                *firstRow = first;
                return 2;
            }
        }
    }
    *firstRow = first;
    return found;
}

void TracksTableController::selectAll()
{
    page_->tbTracks()->selectAll();
    page_->tbTracks()->setFocus();
}

void TracksTableController::selectInverse()
{
    QItemSelectionModel* sm = page_->tbTracks()->selectionModel();
    QItemSelection inverse;
    const int rows = model_->rowCount();
    const int lastColumn = model_->columnCount() - 1;
    // The rows the selection's whole-row ranges hold, marked in one pass over the ranges: asking
    // the selection row by row walks every range for each row, most of a second for a long list
    // with a few hundred rows picked one by one. A range of only some columns (not made by the
    // table, which selects rows) is left to the selection's own answer.
    std::vector<char> selected(static_cast<size_t>(std::max(rows, 0)), 0);
    bool partial = false;
    for (const QItemSelectionRange& range : sm->selection()) {
        if (range.parent().isValid())
            continue;
        if (range.left() > 0 || range.right() < lastColumn) {
            partial = true;
            continue;
        }
        for (int r = std::max(range.top(), 0); r <= std::min(range.bottom(), rows - 1); ++r)
            selected[static_cast<size_t>(r)] = 1;
    }
    const auto isSelected = [&](int r) {
        return selected[static_cast<size_t>(r)] || (partial && sm->isRowSelected(r, QModelIndex()));
    };
    // One range for each run of rows that were not selected: a range for each row would make
    // every later look at the selection (the next inverse, the selected tracks) walk them all
    // for each row, minutes for a long list.
    for (int r = 0; r < rows;) {
        if (isSelected(r)) {
            ++r;
            continue;
        }
        const int first = r;
        while (r < rows && !isSelected(r))
            ++r;
        inverse.select(model_->index(first, 0), model_->index(r - 1, lastColumn));
    }
    sm->select(inverse, QItemSelectionModel::ClearAndSelect);
}

void TracksTableController::doubleClick(int clickedRow)
{
    // Several rows selected: the preview starts from the first of them.
    QModelIndexList rows = page_->tbTracks()->selectionModel()->selectedRows();
    int r = clickedRow;
    if (rows.size() >= 2)
        r = std::min_element(rows.begin(), rows.end(), [](const QModelIndex& a, const QModelIndex& b) {
                return a.row() < b.row();
            })->row();
    if (r < 0)
        return;
    if (Settings::settings().pauseITunesPlaying() && services_.pausePlayers)
        services_.pausePlayers();
    // The playable tracks of the rows, in row order, with the clicked one to start from.
    PlayTracksInfo info;
    const TrackList& shown = model_->tracks();
    for (size_t i = 0; i < shown.size(); ++i) {
        const TrackRecordPtr& t = shown[i];
        if (!(t->boolValue(TrackKeys::IsSong) || t->boolValue(TrackKeys::IsRingtone)) ||
            Helpers::IsEmpty(t->stringValue(TrackKeys::Location)))
            continue;
        PlayTrackItem item;
        item.path = t->stringValue(TrackKeys::Location);
        item.title = t->stringValue(TrackKeys::Title);
        item.pid = t->intValue(TrackKeys::Pid);
        if (static_cast<int>(i) == r)
            info.currentIndex = static_cast<int>(info.tracks.size());
        info.tracks.push_back(item);
    }
    info.loader = owner_.loader();
    info.owner = page_->tbTracks();
    info.selector = "reloadData";
    platform::NotificationCenter::defaultCenter().post(PlayerNotifications::PlayTracks, &owner_, info.toUserInfo());
}
