// The check that stops a fuzz target when a property fails.
#pragma once

#include <cstdio>
#include <cstdlib>

// Stops the run with the failed property's text: libFuzzer then saves the
// input that caused it.
#define FUZZ_CHECK(cond)                                                                  \
    do {                                                                                  \
        if (!(cond)) {                                                                    \
            std::fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__, #cond); \
            std::abort();                                                                 \
        }                                                                                 \
    } while (0)
