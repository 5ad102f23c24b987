// The libFuzzer entry of every fuzz target: each input goes to the target's fuzzOne.
#include "FuzzTarget.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::initialize();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return fuzzOne(data, size); }
