// Any file and any mask through "Выбор по маске": the lines selected are
// exactly those a plain reading gives (lines up to the first 0x1A, key word
// from byte 17 up to a space, '?' for any byte), in file order.
//
// The input's first line is the mask, the rest the file, so that seeds of
// real records with their mask stay close to matches under mutation.
#include <cstdint>
#include <sys/mman.h>
#include <unistd.h>

#include "core/records.h"
#include "fuzzcheck.h"
#include "reference.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const int fd = memfd_create("fuzz_select", MFD_CLOEXEC);
    FUZZ_CHECK(fd >= 0);
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t lineEnd = input.find('\n');
    const std::string mask(input.substr(0, lineEnd));
    const std::string_view file = lineEnd == std::string_view::npos ? std::string_view() : input.substr(lineEnd + 1);

    FUZZ_CHECK(ftruncate(fd, 0) == 0);
    FUZZ_CHECK(pwrite(fd, file.data(), file.size(), 0) == static_cast<ssize_t>(file.size()));

    std::vector<std::string> selected;
    records::SelectMatching("/proc/self/fd/" + std::to_string(fd), mask,
                            [&](std::string_view line) { selected.emplace_back(line); });

    std::vector<std::string> expected;
    for (const std::string& line : ref::RecordLines(file))
        if (ref::MatchesMask(ref::KeyWord(line), mask)) expected.push_back(line);
    FUZZ_CHECK(selected == expected);
    return 0;
}
