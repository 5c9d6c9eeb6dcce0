#pragma once

// Included once by each reply target: the token is planted before the first input, so that
// every check can look for it in the lines.
#include "fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzzing::plant_token();
    return 0;
}
