/*
 * Pins the exact wording shown to a user for byte amounts and for running out of memory, one
 * expected string per input.
 */
#include "core/messages.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

TEST(Messages, AmountsReadAsAUserReadsThem) {
    struct Case {
        // Half a GB is 1 << 29 bytes, so five GB plus that reads 5.5 GB, while 600 MB is past ten
        // and drops its decimal.
        std::uint64_t bytes;
        const char* shown;
    } const cases[] = {
        {0, "0 bytes"},
        {1, "1 byte"},
        {1023, "1023 bytes"},
        {1024, "1.0 KB"},
        {10 * 1024 - 1, "10.0 KB"},  // rounds up; still one decimal below ten
        {600ull << 20, "600 MB"},
        {(5ull << 30) + (1ull << 29), "5.5 GB"},
        {3ull << 50, "3072 TB"},  // no unit above TB
    };
    for (const auto& c : cases) EXPECT_EQ(core::messages::Amount(c.bytes), c.shown) << c.bytes;
}

TEST(Messages, NotEnoughMemorySaysForWhat) {
    EXPECT_EQ(core::messages::NotEnoughMemory("paste " + core::messages::Amount(600ull << 20)),
              "Not enough memory to paste 600 MB");
}

}  // namespace
