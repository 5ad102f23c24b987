#pragma once

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>

// The converter's properties over any input, for the fuzz target and the replay of inputs that
// once broke it.
namespace pngfuzz {

// Runs the converter and the image loader on `input` and checks what must hold whatever the
// bytes: no value for what is not a PNG, the input itself for a standard PNG, and for a CgBI
// datastream an output of whole chunks with one IDAT at most, whose CRC is right and whose zlib
// stream inflates to exactly the rows the header asks for. Returns what did not hold, or an
// empty string.
QString checkPNGNormalizer(const QByteArray& input);

// The fuzz entry: checkPNGNormalizer() on the bytes; aborts with the message when it fails.
int fuzzPNGNormalizer(const uint8_t* data, size_t size);

}   // namespace pngfuzz
