#pragma once

#include "media_library/TrackRecord.h"

#include <QAbstractTableModel>
#include <QPixmap>
#include <QString>

#include <functional>
#include <string>
#include <vector>

// One column of the tracks table: the record key it shows, its title, how its values compare
// when the table is sorted by it, and its starting width.
struct TrackColumn {
    enum Kind { Text, Number };
    QString identifier;
    QString title;
    Kind kind = Text;
    int width = 100;
};

// The rows of the tracks table are the records of the displayed list, shown, not copied: the
// table and the loader share them. Every value is shown as plain text.
class TracksTableModel : public QAbstractTableModel {
    Q_OBJECT
public:
    explicit TracksTableModel(QObject* parent = nullptr);

    // The columns the tracks page offers, in order.
    static std::vector<TrackColumn> defaultColumns();
    const std::vector<TrackColumn>& columns() const { return columns_; }
    int columnOf(const QString& identifier) const;

    const TrackList& tracks() const { return tracks_; }
    // New rows (the view's selection is cleared).
    void setTracks(TrackList tracks);
    TrackRecordPtr trackAt(int row) const;

    // Redraws every row, keeping the selection (the rows themselves are unchanged).
    void reloadData();

    // Sorts the rows in place by one column, ascending or not; equal keys keep their order.
    void sortBy(const QString& identifier, bool ascending);

    // The id of the track the preview player plays (0: none); its title is drawn red.
    void setPlayingTrackPID(std::function<qint64()> provider) { playingPID_ = std::move(provider); }

    // What a cell of a column shows for a record.
    static QString cellText(const TrackRecordPtr& track, const QString& identifier);
    // The star image of a stored rating (0 to 100): "star0" to "star5".
    static QString starImageName(qint64 storedRating);
    // Orders two records by a key of the given kind: numbers by value (texts read as their
    // number), texts without regard to case. Negative, zero or positive.
    static int compareTracks(const TrackRecordPtr& a, const TrackRecordPtr& b, const QString& key,
                             TrackColumn::Kind kind);
    // The order of two texts of a text column: without regard to case, then by case.
    static int compareTexts(const QString& x, const QString& y);
    // A text's sort key without regard to case: two keys compare (as code unit sequences) as
    // QString::compare(x, y, Qt::CaseInsensitive) compares their texts. It folds each UTF-16
    // unit, a low surrogate after a high one as the whole character, as that compare does, so a
    // sort compares keys without folding at every comparison.
    static std::u32string foldedKey(const QString& text);
    // The same key appended to out.
    static void appendFoldedKey(std::u32string& out, const QString& text);
    // The title colour for a record: blue without a file, red while it plays; invalid otherwise.
    static QVariant titleColour(const TrackRecordPtr& track, qint64 playingPID);
    // What the title colour tells, as words for a screen reader: "No file", "Playing" or empty.
    static QString titleState(const TrackRecordPtr& track, qint64 playingPID);
    // What a status icon tells, as words for a screen reader; empty for the plain track icon.
    static QString statusText(const QString& iconName);

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

private:
    std::vector<TrackColumn> columns_;
    TrackList tracks_;
    std::function<qint64()> playingPID_;
};
