/*
 * Checks the PNG converter's promises on arbitrary bytes and offers the check as a fuzz entry.
 * checkPNGNormalizer() converts the input and judges the result by whether the input is no PNG, a
 * standard one or a CgBI one. Only a converted CgBI input goes on to checkConverted(), which walks
 * the output's chunks and inflates its image data. The first broken promise travels back as text,
 * and fuzzPNGNormalizer() turns it into an abort.
 */
#include "PNGNormalizerFuzz.h"

#include "CgBISamples.h"

#include "file_browser/PNGNormalizer.h"
#include "file_browser/SafeLoad.h"

#include <cstdio>
#include <cstdlib>

namespace pngfuzz {

namespace {

uint32_t be32At(const QByteArray& b, qsizetype i)
{
    const auto* p = reinterpret_cast<const uint8_t*>(b.constData() + i);
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

QString checkConverted(const QByteArray& input, const QByteArray& out)
{
    const cgbisamples::Walk w = cgbisamples::walk(out);
    if (!w.signature)
        return "the output has no PNG signature";
    if (!w.complete)
        return "the output does not end with a whole chunk";
    // Outputs under 20 bytes are exempt, the same minimum that checkPNGNormalizer() asks of an
    // input.
    if (!PNGNormalizer::isGoodPNGData(out) && out.size() >= 20)
        return "the output is still CgBI";
    const cgbisamples::Chunk* header = nullptr;
    int imageData = 0;
    for (qsizetype i = 0; i < w.chunks.size(); ++i) {
        const cgbisamples::Chunk& c = w.chunks[i];
        if (c.type == "CgBI")
            return "a CgBI chunk was copied";
        if (c.type == "IEND" && i != w.chunks.size() - 1)
            return "chunks follow IEND";
        if (c.type == "IHDR") {
            if (header)
                return "two IHDR chunks";
            if (c.data.size() < 13)
                return "a short IHDR was copied";
            header = &c;
        }
        if (c.type != "IDAT")
            continue;
        if (++imageData > 1)
            return "more than one IDAT chunk";
        if (!c.crcValid)
            return "the IDAT CRC is wrong";
        // The header counts only if it came earlier in the stream; without one there is no size to
        // check against, so only an empty IDAT passes.
        if (!header) {
            if (!c.data.isEmpty())
                return "image data before any header";
            continue;
        }
        const uint64_t width = be32At(header->data, 0), height = be32At(header->data, 4);
        const uint64_t bpp = uint8_t(header->data[9]) == 6 ? 4 : 3;
        // Each row has a filter byte before its pixels: 10 x 4 pixels with alpha make 4 * (1 + 40)
        // = 164 bytes.
        const uint64_t rows = height * (1 + bpp * width);
        // This has to come before zlibInflate(), which allocates a buffer of the size it is given.
        if (rows > PNGNormalizer::kMaxRawBytes)
            return "image data above the size limit";
        const QByteArray inflated = cgbisamples::zlibInflate(c.data, static_cast<qsizetype>(rows));
        if (uint64_t(inflated.size()) != rows)
            return QString("the IDAT inflates to %1 bytes, not %2").arg(inflated.size()).arg(rows);
    }
    if (uint64_t(out.size()) > uint64_t(input.size()) + PNGNormalizer::kMaxRawBytes + (1u << 20))
        return "the output is far larger than the input";
    return {};
}

}   // namespace

QString checkPNGNormalizer(const QByteArray& input)
{
    const auto out = PNGNormalizer::dataFromPNGData(input);
    const bool signature = input.size() >= 20 && input.startsWith(png::kSignature);
    if (!signature && out)
        return "a value for data that is not a PNG";
    if (signature && !png::isCgBI(input) && out != input)
        return "a standard PNG was changed";
    // A CgBI input may also be refused; no value is not a failure here.
    if (png::isCgBI(input) && out) {
        const QString failure = checkConverted(input, *out);
        if (!failure.isEmpty())
            return failure;
    }
    // The path the file tree takes: it must come back, with an image or without one.
    SafeLoad::safeImageWithData(input, true);
    return {};
}

int fuzzPNGNormalizer(const uint8_t* data, size_t size)
{
    // The bytes are not copied, so they must stay valid until the check returns.
    const QByteArray input = QByteArray::fromRawData(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const QString failure = checkPNGNormalizer(input);
    if (!failure.isEmpty()) {
        std::fprintf(stderr, "PNGNormalizer: %s\n", failure.toUtf8().constData());
        std::abort();
    }
    return 0;
}

}   // namespace pngfuzz
