#pragma once

#include <QString>
#include <QVariantMap>

// Reads one artwork or photo database ("ArtworkDB", "Photo Database": the same record tree of
// mhfd / mhsd / mhli, mhla, mhlf / mhii, mhba, mhif / mhod / mhni) from a local copy into a map:
//   "ImageList":       decimal image id -> {iid, songID, rating, tempDate, digitizedDate,
//                      sourceImageSize, subImages: decimal correlation id -> thumbnail map}
//   "AlbumList":       list of {name, items (image ids)} in file order
//   "CorrelationInfo": list of {correlationID, imageSize} in file order
// A thumbnail map holds correlationID, iThumbOffSet, imageSize, verticalPadding,
// horizontalPadding, imageHeight, imageWidth, imageSize2 and, from its file-name object,
// mhodString (the thumbnail file, ":"-separated). A part whose section is absent is absent.
//
// The file is outside input: every length and count is checked against the bytes of the
// record that holds it; a truncated or malformed record ends its list and keeps what was
// complete before it. A missing, empty or oversized file gives an empty result.
class PhotoDBReader {
public:
    explicit PhotoDBReader(const QString& path);

    // Empties the result and reads the file.
    void load();
    const QVariantMap& photos() const { return photos_; }

    // The map of a database's bytes.
    static QVariantMap read(const QByteArray& bytes);

    // Files larger than this are not read (real databases are a few MiB at most).
    static constexpr qint64 kMaxFileSize = qint64(256) << 20;

private:
    QString path_;
    QVariantMap photos_;
};
