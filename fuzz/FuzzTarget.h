#pragma once

// The one function a fuzz target defines. The libFuzzer program (LibFuzzerMain.cpp) calls it for
// every generated input; the replay test (ReplayMain.cpp) calls it for every file of the target's
// regression folder and seeds. It returns 0; a broken expectation ends the process
// (FUZZ_EXPECT), as a crash or sanitizer report does.

#include "FuzzSupport.h"

#include <cstddef>
#include <cstdint>

int fuzzOne(const uint8_t* data, size_t size);
