// The CgBI converter and the image loader of the file tree, on any bytes: what must hold is
// checked by the converter's own fuzz entry (tests/file_browser/PNGNormalizerFuzz).
#include "FuzzTarget.h"

#include "PNGNormalizerFuzz.h"

int fuzzOne(const uint8_t* data, size_t size) { return pngfuzz::fuzzPNGNormalizer(data, size); }
