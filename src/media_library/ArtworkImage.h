#pragma once

#include <QByteArray>
#include <QImage>
#include <QVariantList>
#include <QVariantMap>

#include <cstdint>

// Decoding of the artwork thumbnails that devices pack into ".ithmb" files (the slices indexed
// by the artwork database, see PhotoDBReader). Decoded images are RGBA8888 (8-bit red, green,
// blue, alpha interleaved, rows of exactly 4 x width bytes) in sRGB. A null QImage means no image.
//
// Raw slices hold 16-bit little-endian pixels in rows of the width rounded up to an even number
// of pixels; the extra pixel of an odd-width row is skipped. A slice is never read past its
// end: the image has the rows the slice holds completely, at most the height asked for, and is
// null when not even one row is complete.
namespace ArtworkImage {

// RGB555: red bits 10-14, green 5-9, blue 0-4, each shifted left 3; bit 15 ignored; alpha 255.
QImage ImageFromRGB555(const QByteArray& pixels, int width, int height);
// RGB565: red bits 11-15 and blue 0-4 shifted left 3, green 5-10 shifted left 2, each with its
// top bits repeated below (so 0xF800 is red 255); alpha 255.
QImage ImageFromRGB565(const QByteArray& pixels, int width, int height);

// Any format the image loader reads (JPEG, PNG, ...).
QImage imageFromEncodedData(const QByteArray& bytes);

// One thumbnail slice decoded by its thumbnail map (the imageWidth, imageHeight, paddings,
// imageSize, imageSize2 and correlationID of the artwork database):
// W = imageWidth + horizontalPadding, H = imageHeight + verticalPadding; a slice with a zero
// dimension or with imageSize equal to imageSize2 is first tried as an encoded image; then
// 3004 and 3011 decode as RGB555 of W x H, 3005 and 3008 as RGB555 of W rounded up to even x H,
// any other format as RGB565 of W x H.
QImage imageFromSlice(const QVariantMap& thumbnail, const QByteArray& slice);

// The correlation id of the largest sub-image (by imageSize; the first of equal sizes met in
// map order wins); 0 without sub-images.
int64_t correlationIDForFullsize(const QVariantMap& subImages);
// The thumbnail format to show small: over the database's CorrelationInfo list, the first entry
// that is 3004, or above 20000 bytes and not 3143; otherwise the smallest entry, passing over a
// final 3143 for the one before it. 0 for an empty list.
int64_t correlationIDForThumbnail(const QVariantList& correlationInfo);

// Slices larger than this are not read from the device.
constexpr uint64_t kMaxSliceBytes = uint64_t(64) << 20;

}   // namespace ArtworkImage
