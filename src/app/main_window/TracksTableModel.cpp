/*
 * Feeds the tracks table from one list of records: rows come in through setTracks, and the view
 * pulls text, icons, colours, alignment and screen reader words from data() cell by cell. Cells
 * are worked out from the record at each call, so a changed record needs just a repaint through
 * reloadData. sortBy reorders the held list itself, on keys read once beforehand, with the
 * reading, folding and sorting shared out over parts of the rows. The static helpers hold the
 * rules for ratings, title marks and text order; the sort's folded keys must agree with
 * compareTexts.
 */
#include "app/main_window/TracksTableModel.h"

#include "app/main_window/RowParts.h"
#include "app/views/NamedImages.h"
#include "media_library/TrackKeys.h"
#include "settings/Helpers.h"

#include <QColor>
#include <QSize>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <string_view>
#include <thread>

namespace {

using rowparts::forEachPart;
using rowparts::partsFor;

// std::stable_sort over up to four parts at once, merged in order (the merges are stable too):
// a sort of 50,000 rows by text keeps the window waiting a fraction of the time. less is called
// from several threads at once and must only read.
template <class It, class Less>
void parallelStableSort(It first, It last, Less less)
{
    const size_t n = static_cast<size_t>(last - first);
    const size_t parts = partsFor(n);
    std::vector<It> bounds;
    // The bounds share the rows out evenly: 10 rows in 4 parts give 0, 2, 5, 7 and 10. Multiplying
    // before dividing makes the last bound exactly n, so no row is left out.
    for (size_t i = 0; i <= parts; ++i)
        bounds.push_back(first + static_cast<std::ptrdiff_t>(n * i / parts));
    // The ranges come from bounds, not from the callback's own arguments, so that the merges below
    // meet exactly at the edges the sorts worked to.
    forEachPart(n, parts, [&](size_t part, size_t, size_t) { std::stable_sort(bounds[part], bounds[part + 1], less); });
    // Neighbouring runs are merged in doubling widths: with 4 parts, 0 with 1 and 2 with 3, then
    // the two halves. With 3 parts the last one sits out the first round, and std::min holds the
    // end of the second merge at bounds[3].
    for (size_t width = 1; width < parts; width *= 2)
        for (size_t i = 0; i + width < parts; i += 2 * width)
            std::inplace_merge(bounds[i], bounds[i + width], bounds[std::min(i + 2 * width, parts)], less);
}

}   // namespace

namespace {

// Both pictures fit the starting widths of their columns: 16 in 26 for the status, 70 in 84 for
// the stars.
constexpr QSize kStatusIconSize(16, 16);
constexpr QSize kStarsSize(70, 14);

}   // namespace

TracksTableModel::TracksTableModel(QObject* parent) : QAbstractTableModel(parent), columns_(defaultColumns()) {}

// The kind settles two things, the comparison in sortBy and the right alignment in data(), so a
// column of numbers marked Text would sort "10" before "9".
std::vector<TrackColumn> TracksTableModel::defaultColumns()
{
    return {
        {TrackKeys::IconStatus, "", TrackColumn::Text, 26},    {TrackKeys::Order, "#", TrackColumn::Number, 40},
        {TrackKeys::Title, "Name", TrackColumn::Text, 190},    {TrackKeys::Artist, "Artist", TrackColumn::Text, 130},
        {TrackKeys::Album, "Album", TrackColumn::Text, 130},   {TrackKeys::Genre, "Genre", TrackColumn::Text, 80},
        {TrackKeys::Length, "Time", TrackColumn::Number, 56},  {TrackKeys::Size, "Size", TrackColumn::Number, 76},
        {TrackKeys::Stars, "Rating", TrackColumn::Number, 84}, {TrackKeys::PlayCount, "Plays", TrackColumn::Number, 50},
    };
}

// Gives -1 for an identifier no column has; check for it before indexing columns_, as sortBy does.
int TracksTableModel::columnOf(const QString& identifier) const
{
    for (size_t i = 0; i < columns_.size(); ++i)
        if (columns_[i].identifier == identifier)
            return static_cast<int>(i);
    return -1;
}

// The reset makes a view drop its indexes and selection, since old row numbers mean nothing in a
// new list. The list has to change between the two calls, or a view could ask for rows by the old
// count.
void TracksTableModel::setTracks(TrackList tracks)
{
    beginResetModel();
    tracks_ = std::move(tracks);
    endResetModel();
}

// Null stands for a row outside the list, including the -1 of an invalid index, so data() can pass
// on any index it is given.
TrackRecordPtr TracksTableModel::trackAt(int row) const
{
    if (row < 0 || row >= static_cast<int>(tracks_.size()))
        return nullptr;
    return tracks_[static_cast<size_t>(row)];
}

void TracksTableModel::reloadData()
{
    // An empty table has no last cell: rowCount() - 1 would be -1 and the range would end in an
    // invalid index.
    if (tracks_.empty())
        return;
    // No roles are named, which tells the view that any of them may have changed, colours and
    // icons included.
    emit dataChanged(index(0, 0), index(rowCount() - 1, columnCount() - 1));
}

// Reads the keys, sorts the places of the rows by them, then moves the records into that order. An
// identifier without a column is sorted as text.
void TracksTableModel::sortBy(const QString& identifier, bool ascending)
{
    const int column = columnOf(identifier);
    const TrackColumn::Kind kind = column >= 0 ? columns_[static_cast<size_t>(column)].kind : TrackColumn::Text;
    // Each row's key is read from its record once, and the rows are sorted by their place in
    // the list: the comparisons touch neither the records nor their locks. The order is that of
    // compareTracks, equal keys keeping their order either way.
    const size_t n = tracks_.size();
    // Places are 32 bits wide to keep what is sorted small, so the list must hold fewer than 2^32
    // rows.
    std::vector<uint32_t> order(n);
    std::iota(order.begin(), order.end(), 0u);
    if (kind == TrackColumn::Number) {
        std::vector<qint64> keys(n);
        // Each part writes its own range of a vector that already has its full size, so no lock is
        // needed. A null record counts as 0, as in compareTracks.
        forEachPart(n, partsFor(n), [&](size_t, size_t begin, size_t end) {
            for (size_t i = begin; i < end; ++i)
                keys[i] = tracks_[i] ? tracks_[i]->intValue(identifier) : 0;
        });
        // Descending turns the comparison round instead of reversing the result, which keeps the
        // sort stable: play counts 3, 5, 3 in rows 0, 1, 2 come out as rows 1, 0, 2, where a
        // reversed ascending order would give 1, 2, 0.
        if (ascending)
            parallelStableSort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return keys[a] < keys[b]; });
        else
            parallelStableSort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return keys[a] > keys[b]; });
    } else {
        // compareTexts, with the case folded once per row. The rows are sorted as pairs of the
        // first three folded characters (21 bits each, 0 past the end) and the row's place, so
        // most comparisons are of two numbers side by side; equal prefixes compare the whole keys,
        // and equal keys the texts' own code units, which follow each key in the same buffer:
        // rows of one album or artist compare without reading the records' scattered texts. Each
        // part of the rows has a buffer of its own, and the parts are read and folded at once.
        struct Row {
            // 21 bits hold any Unicode character, the highest being 0x10FFFF, and three of them
            // take 63 of the 64 bits.
            uint64_t prefix;
            uint32_t place;
        };
        struct Key {
            std::u32string_view folded;
            std::u32string_view text;   // the UTF-16 code units, each widened
        };
        std::vector<Row> rows(n);
        std::vector<Key> keys(n);
        const size_t parts = partsFor(n);
        // Declared outside the callback because the keys point into these buffers until the sort
        // is over, and given its full size at once so that no string moves while parts are being
        // filled.
        std::vector<std::u32string> buffers(parts);
        forEachPart(n, parts, [&](size_t part, size_t begin, size_t end) {
            // The texts are collected first so that the buffer can be reserved in one go. Folding
            // adds one entry per UTF-16 unit, so a key and its text together take twice the text's
            // size.
            std::vector<QString> texts(end - begin);
            size_t total = 0;
            for (size_t i = begin; i < end; ++i) {
                texts[i - begin] = tracks_[i] ? tracks_[i]->stringValue(identifier) : QString();
                total += 2 * static_cast<size_t>(texts[i - begin].size());
            }
            std::u32string& buffer = buffers[part];
            buffer.reserve(total);
            // Two starts per row, the folded key's and the text's, then the end. For the rows "Ab"
            // and "C" the buffer holds abAbcC and the starts are 0, 2, 4, 5 and 6.
            std::vector<size_t> starts(2 * (end - begin) + 1);
            for (size_t i = begin; i < end; ++i) {
                const QString& text = texts[i - begin];
                starts[2 * (i - begin)] = buffer.size();
                appendFoldedKey(buffer, text);
                starts[2 * (i - begin) + 1] = buffer.size();
                for (const QChar c : text)
                    buffer.push_back(c.unicode());
            }
            starts.back() = buffer.size();
            // The buffer has its final place now.
            const std::u32string_view all(buffer);
            const auto piece = [&](size_t k) { return all.substr(starts[k], starts[k + 1] - starts[k]); };
            for (size_t i = begin; i < end; ++i) {
                const Key key{piece(2 * (i - begin)), piece(2 * (i - begin) + 1)};
                // The first character lands in the highest bits, so comparing two numbers compares
                // characters from the left: "ab" is padded with 0 and comes before "abc". A real
                // character 0 looks like padding, but equal prefixes go on to the whole keys,
                // which tell them apart.
                uint64_t prefix = 0;
                for (size_t k = 0; k < 3; ++k)
                    prefix = (prefix << 21) | (k < key.folded.size() ? key.folded[k] : 0u);
                keys[i] = key;
                rows[i] = {prefix, static_cast<uint32_t>(i)};
            }
        });
        const auto compare = [&](const Row& a, const Row& b) {
            if (a.prefix != b.prefix)
                return a.prefix < b.prefix ? -1 : 1;
            const Key& x = keys[a.place];
            const Key& y = keys[b.place];
            const int c = x.folded.compare(y.folded);
            return c != 0 ? c : x.text.compare(y.text);
        };
        if (ascending)
            parallelStableSort(rows.begin(), rows.end(), [&](const Row& a, const Row& b) { return compare(a, b) < 0; });
        else
            parallelStableSort(rows.begin(), rows.end(), [&](const Row& a, const Row& b) { return compare(a, b) > 0; });
        for (size_t i = 0; i < n; ++i)
            order[i] = rows[i].place;
    }
    // order names each row once, so a record can be moved out without being needed again. The old
    // list's pointers are spent after the loop, and tracks_ is replaced right after it.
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
        // CapacityString gets an unsigned number: a negative size cast as it stands would become a
        // huge one, so it is shown as 0.
        return Helpers::CapacityString(size > 0 ? static_cast<quint64>(size) : 0);
    }
    if (identifier == TrackKeys::Stars || identifier == TrackKeys::IconStatus)
        return {};   // shown as images
    return track->stringValue(identifier);
}

QString TracksTableModel::starImageName(qint64 storedRating)
{
    // Whole stars are 20 apart and the division drops the rest: 59 gives star2, 100 gives star5.
    // The clamp keeps 120 at star5 and a negative rating at star0, so the name is one of six.
    const qint64 stars = std::clamp<qint64>(storedRating / 20, 0, 5);
    return QString("star%1").arg(stars);
}

int TracksTableModel::compareTracks(const TrackRecordPtr& a, const TrackRecordPtr& b, const QString& key,
                                    TrackColumn::Kind kind)
{
    // Numbers are compared, not subtracted, as the difference of two 64-bit values can overflow. A
    // null record stands for 0 here and for an empty text below.
    if (kind == TrackColumn::Number) {
        const qint64 x = a ? a->intValue(key) : 0;
        const qint64 y = b ? b->intValue(key) : 0;
        return x < y ? -1 : (x > y ? 1 : 0);
    }
    return compareTexts(a ? a->stringValue(key) : QString(), b ? b->stringValue(key) : QString());
}

int TracksTableModel::compareTexts(const QString& x, const QString& y)
{
    // Case decides just between texts that are otherwise equal: "abba" and "ABBA" give 0 here,
    // then the second compare puts "ABBA" first, as 'A' (65) is below 'a' (97). The compare in
    // sortBy has to give the same sign, or its order would differ from this one.
    const int c = QString::compare(x, y, Qt::CaseInsensitive);
    return c != 0 ? c : QString::compare(x, y, Qt::CaseSensitive);
}

std::u32string TracksTableModel::foldedKey(const QString& text)
{
    std::u32string key;
    key.reserve(static_cast<size_t>(text.size()));
    appendFoldedKey(key, text);
    return key;
}

void TracksTableModel::appendFoldedKey(std::u32string& key, const QString& text)
{
    // Starts at 0 for each text, so a low surrogate at its beginning is not paired with whatever
    // the key already holds.
    char16_t last = 0;
    for (const QChar ch : text) {
        const char16_t unit = ch.unicode();
        if (unit < 0x80) {   // ASCII folds as it lowers
            key.push_back(unit >= 'A' && unit <= 'Z' ? char32_t(unit + ('a' - 'A')) : char32_t(unit));
            last = unit;
            continue;
        }
        char32_t c = unit;
        // The high surrogate has already been added by itself, so a pair still makes two entries:
        // U+10400 (D801 DC00) adds D801, then 0x10428. The key thus keeps the text's length, which
        // the reserve in sortBy counts on.
        if (QChar::isLowSurrogate(unit) && QChar::isHighSurrogate(last))
            c = QChar::surrogateToUcs4(last, unit);
        last = unit;
        key.push_back(QChar::toCaseFolded(c));
    }
}

namespace {

enum class TitleMark { None, NoFile, Playing };

// What the title shows of a record beside its text: a file it lacks comes before its playing.
TitleMark titleMark(const TrackRecordPtr& track, qint64 playingPID)
{
    if (!track)
        return TitleMark::None;
    if (Helpers::IsEmpty(track->stringValue(TrackKeys::Location)))
        return TitleMark::NoFile;
    // With nothing playing the id is 0, and without the first test a record whose own id reads as
    // 0 would be marked as playing.
    if (playingPID != 0 && track->intValue(TrackKeys::Pid) == playingPID)
        return TitleMark::Playing;
    return TitleMark::None;
}

}   // namespace

// Draws on the same titleMark as titleState, so the colour and the spoken words cannot disagree.
// An empty value leaves the text in the view's own colour.
QVariant TracksTableModel::titleColour(const TrackRecordPtr& track, qint64 playingPID)
{
    switch (titleMark(track, playingPID)) {
    case TitleMark::NoFile:
        return QColor::fromRgbF(0.0f, 128 / 255.0f, 235 / 255.0f);
    case TitleMark::Playing:
        return QColor(Qt::red);
    case TitleMark::None:
        break;
    }
    return {};
}

QString TracksTableModel::titleState(const TrackRecordPtr& track, qint64 playingPID)
{
    switch (titleMark(track, playingPID)) {
    case TitleMark::NoFile:
        return QStringLiteral("No file");
    case TitleMark::Playing:
        return QStringLiteral("Playing");
    case TitleMark::None:
        break;
    }
    return {};
}

QString TracksTableModel::statusText(const QString& iconName)
{
    // The name is matched with or without its ending: "error.png" and "error" both give "Failed".
    QString name = iconName;
    if (name.endsWith(QLatin1String(".png")))
        name.chop(4);
    if (name == QLatin1String("already-in-itunes"))
        return QStringLiteral("In library");
    if (name == QLatin1String("error"))
        return QStringLiteral("Failed");
    if (name == QLatin1String("downloading"))
        return QStringLiteral("Copying");
    if (name == QLatin1String("addingToLibrary"))
        return QStringLiteral("Adding to library");
    return {};
}

int TracksTableModel::rowCount(const QModelIndex& parent) const
{
    // The table is flat: a valid parent is a cell, and cells have no children.
    return parent.isValid() ? 0 : static_cast<int>(tracks_.size());
}

int TracksTableModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(columns_.size());
}

QVariant TracksTableModel::data(const QModelIndex& index, int role) const
{
    const TrackRecordPtr track = trackAt(index.row());
    // Stops a null record and a column outside the table here, so the roles below can use both
    // unchecked.
    if (!track || index.column() < 0 || index.column() >= columnCount())
        return {};
    const QString& id = columns_[static_cast<size_t>(index.column())].identifier;
    switch (role) {
    case Qt::DisplayRole:
        return cellText(track, id);
    case Qt::DecorationRole:
        if (id == TrackKeys::IconStatus) {
            // A record without a status name gets no picture, and no image is looked up for it.
            const QString name = track->stringValue(TrackKeys::IconStatus);
            return name.isEmpty() ? QVariant() : QVariant(NamedImages::pixmap(name, kStatusIconSize));
        }
        if (id == TrackKeys::Stars)
            return NamedImages::pixmap(starImageName(track->intValue(TrackKeys::Stars)), kStarsSize);
        return {};
    case Qt::AccessibleTextRole:
        // The stars are only a picture: a screen reader reads their number.
        if (id == TrackKeys::Stars) {
            // The same steps as in starImageName, so the words match the picture: a stored 20 to
            // 39 reads "1 star", 40 reads "2 stars".
            const qint64 stars = std::clamp<qint64>(track->intValue(TrackKeys::Stars) / 20, 0, 5);
            return stars == 1 ? QString("1 star") : QString("%1 stars").arg(stars);
        }
        // The status is only an icon.
        if (id == TrackKeys::IconStatus)
            return statusText(track->stringValue(TrackKeys::IconStatus));
        return {};
    case Qt::AccessibleDescriptionRole:
        // The title's colour alone tells a track without a file and the one playing.
        if (id == TrackKeys::Title)
            return titleState(track, playingPID_ ? playingPID_() : 0);
        return {};
    case Qt::ForegroundRole:
        // The provider may not be set, and calling an empty std::function throws, so 0 stands in
        // for nothing playing.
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
    // Rows have no header text; titles are given for columns alone.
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
    // Cells can be selected but not edited, as no editable flag is given.
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable;
}
