#include "app/main_window/TracksTableModel.h"

#include "app/views/NamedImages.h"
#include "media_library/TrackKeys.h"
#include "settings/Helpers.h"

#include <QColor>
#include <QSize>

#include <algorithm>
#include <cstdint>
#include <numeric>

namespace {

constexpr QSize kStatusIconSize(16, 16);
constexpr QSize kStarsSize(70, 14);

} // namespace

TracksTableModel::TracksTableModel(QObject* parent) : QAbstractTableModel(parent), columns_(defaultColumns()) {}

std::vector<TrackColumn> TracksTableModel::defaultColumns()
{
    return {
        {TrackKeys::IconStatus, "", TrackColumn::Text, 26},
        {TrackKeys::Order, "#", TrackColumn::Number, 40},
        {TrackKeys::Title, "Name", TrackColumn::Text, 190},
        {TrackKeys::Artist, "Artist", TrackColumn::Text, 130},
        {TrackKeys::Album, "Album", TrackColumn::Text, 130},
        {TrackKeys::Genre, "Genre", TrackColumn::Text, 80},
        {TrackKeys::Length, "Time", TrackColumn::Number, 56},
        {TrackKeys::Size, "Size", TrackColumn::Number, 76},
        {TrackKeys::Stars, "Rating", TrackColumn::Number, 84},
        {TrackKeys::PlayCount, "Plays", TrackColumn::Number, 50},
    };
}

int TracksTableModel::columnOf(const QString& identifier) const
{
    for (size_t i = 0; i < columns_.size(); ++i)
        if (columns_[i].identifier == identifier)
            return static_cast<int>(i);
    return -1;
}

void TracksTableModel::setTracks(TrackList tracks)
{
    beginResetModel();
    tracks_ = std::move(tracks);
    endResetModel();
}

TrackRecordPtr TracksTableModel::trackAt(int row) const
{
    if (row < 0 || row >= static_cast<int>(tracks_.size()))
        return nullptr;
    return tracks_[static_cast<size_t>(row)];
}

void TracksTableModel::reloadData()
{
    if (tracks_.empty())
        return;
    emit dataChanged(index(0, 0), index(rowCount() - 1, columnCount() - 1));
}

void TracksTableModel::sortBy(const QString& identifier, bool ascending)
{
    const int column = columnOf(identifier);
    const TrackColumn::Kind kind = column >= 0 ? columns_[static_cast<size_t>(column)].kind : TrackColumn::Text;
    // Each row's key is read from its record once, and the rows are sorted by their place in
    // the list: the comparisons touch neither the records nor their locks. The order is that of
    // compareTracks, equal keys keeping their order either way.
    const size_t n = tracks_.size();
    std::vector<uint32_t> order(n);
    std::iota(order.begin(), order.end(), 0u);
    if (kind == TrackColumn::Number) {
        std::vector<qint64> keys(n);
        for (size_t i = 0; i < n; ++i)
            keys[i] = tracks_[i] ? tracks_[i]->intValue(identifier) : 0;
        if (ascending)
            std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return keys[a] < keys[b]; });
        else
            std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return keys[a] > keys[b]; });
    } else {
        std::vector<QString> keys(n);
        for (size_t i = 0; i < n; ++i)
            keys[i] = tracks_[i] ? tracks_[i]->stringValue(identifier) : QString();
        const auto compare = [&](uint32_t a, uint32_t b) { return compareTexts(keys[a], keys[b]); };
        if (ascending)
            std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return compare(a, b) < 0; });
        else
            std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return compare(a, b) > 0; });
    }
    TrackList sorted;
    sorted.reserve(n);
    for (const uint32_t i : order)
        sorted.push_back(std::move(tracks_[i]));
    beginResetModel();
    tracks_ = std::move(sorted);
    endResetModel();
}

QString TracksTableModel::cellText(const TrackRecordPtr& track, const QString& identifier)
{
    if (!track)
        return {};
    if (identifier == TrackKeys::Length)
        return Helpers::stringOfTime(static_cast<qint32>(track->intValue(TrackKeys::Length)));
    if (identifier == TrackKeys::Size) {
        const qint64 size = track->intValue(TrackKeys::Size);
        return Helpers::CapacityString(size > 0 ? static_cast<quint64>(size) : 0);
    }
    if (identifier == TrackKeys::Stars || identifier == TrackKeys::IconStatus)
        return {};   // shown as images
    return track->stringValue(identifier);
}

QString TracksTableModel::starImageName(qint64 storedRating)
{
    const qint64 stars = std::clamp<qint64>(storedRating / 20, 0, 5);
    return QString("star%1").arg(stars);
}

int TracksTableModel::compareTracks(const TrackRecordPtr& a, const TrackRecordPtr& b, const QString& key,
                                    TrackColumn::Kind kind)
{
    if (kind == TrackColumn::Number) {
        const qint64 x = a ? a->intValue(key) : 0;
        const qint64 y = b ? b->intValue(key) : 0;
        return x < y ? -1 : (x > y ? 1 : 0);
    }
    return compareTexts(a ? a->stringValue(key) : QString(), b ? b->stringValue(key) : QString());
}

int TracksTableModel::compareTexts(const QString& x, const QString& y)
{
    const int c = QString::compare(x, y, Qt::CaseInsensitive);
    return c != 0 ? c : QString::compare(x, y, Qt::CaseSensitive);
}

QVariant TracksTableModel::titleColour(const TrackRecordPtr& track, qint64 playingPID)
{
    if (!track)
        return {};
    if (Helpers::IsEmpty(track->stringValue(TrackKeys::Location)))
        return QColor::fromRgbF(0.0f, 128 / 255.0f, 235 / 255.0f);
    if (playingPID != 0 && track->intValue(TrackKeys::Pid) == playingPID)
        return QColor(Qt::red);
    return {};
}

int TracksTableModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(tracks_.size());
}

int TracksTableModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(columns_.size());
}

QVariant TracksTableModel::data(const QModelIndex& index, int role) const
{
    const TrackRecordPtr track = trackAt(index.row());
    if (!track || index.column() < 0 || index.column() >= columnCount())
        return {};
    const QString& id = columns_[static_cast<size_t>(index.column())].identifier;
    switch (role) {
    case Qt::DisplayRole:
        return cellText(track, id);
    case Qt::DecorationRole:
        if (id == TrackKeys::IconStatus) {
            const QString name = track->stringValue(TrackKeys::IconStatus);
            return name.isEmpty() ? QVariant() : QVariant(NamedImages::pixmap(name, kStatusIconSize));
        }
        if (id == TrackKeys::Stars)
            return NamedImages::pixmap(starImageName(track->intValue(TrackKeys::Stars)), kStarsSize);
        return {};
    case Qt::ForegroundRole:
        if (id == TrackKeys::Title)
            return titleColour(track, playingPID_ ? playingPID_() : 0);
        return {};
    case Qt::TextAlignmentRole:
        if (columns_[static_cast<size_t>(index.column())].kind == TrackColumn::Number)
            return QVariant(Qt::AlignRight | Qt::AlignVCenter);
        return {};
    default:
        return {};
    }
}

QVariant TracksTableModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || section < 0 || section >= columnCount())
        return {};
    if (role == Qt::DisplayRole)
        return columns_[static_cast<size_t>(section)].title;
    return {};
}

Qt::ItemFlags TracksTableModel::flags(const QModelIndex& index) const
{
    if (!index.isValid())
        return Qt::NoItemFlags;
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable;
}
