#include "linestream.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <unistd.h>

#include "files.h"

namespace doctext {

LineStream::LineStream(int fd, std::size_t chunkSize)
    : fd_(fd), buffer_(std::max(chunkSize, kMinChunkSize), '\0'), data_(buffer_.data()), capacity_(buffer_.size()) {}

LineStream::LineStream(std::string_view bytes)
    : data_(bytes.data()),
      capacity_(std::numeric_limits<std::size_t>::max()),  // never full: no line is cut
      end_(bytes.size()),
      eof_(true) {}

bool LineStream::Fill() {
    if (eof_) return false;
    if (begin_ > 0) {  // keep the unfinished line, drop what was returned
        std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
    }
    const long n = core::ReadSome(fd_, buffer_.data() + end_, buffer_.size() - end_);
    if (n < 0) throw core::OsError{core::OsError::Stage::Open, errno};
    end_ += static_cast<std::size_t>(n);
    eof_ = n == 0;
    return n > 0;
}

// Everything Next leaves out: a line end behind the buffered bytes, the LF
// after a CR that ended the last read, a line longer than the buffer.
bool LineStream::NextAcrossReads(LinePiece& piece) {
    for (;;) {
        if (begin_ == end_ && !Fill()) {
            skipLF_ = false;
            if (!inLine_) return false;
            // The file ended right behind a piece that filled the buffer.
            inLine_ = false;
            piece = {{}, true};
            return true;
        }
        if (!skipLF_) break;
        skipLF_ = false;
        if (data_[begin_] != '\n') break;
        ++begin_;
    }
    std::size_t scanned = 0;  // bytes from begin_ on known to hold no line end
    for (;;) {
        const char* base = data_;
        const char* brk = core::FindLineStop<false>(base + begin_ + scanned, base + end_);
        if (brk != base + end_) {
            piece = {std::string_view(base + begin_, static_cast<std::size_t>(brk - (base + begin_))), true};
            begin_ = static_cast<std::size_t>(brk - base) + 1;
            if (*brk == '\r') {
                // The LF of a CR LF may still be unread; it is skipped when it comes.
                if (begin_ == end_) {
                    skipLF_ = true;
                } else if (data_[begin_] == '\n') {
                    ++begin_;
                }
            }
            inLine_ = false;
            return true;
        }
        if (begin_ == 0 && end_ == capacity_) {  // the whole buffer is one line's
            piece = {std::string_view(base, end_), false};
            begin_ = end_;
            inLine_ = true;
            return true;
        }
        scanned = end_ - begin_;
        if (!Fill()) {  // the last line needs no line end
            piece = {std::string_view(data_ + begin_, end_ - begin_), true};
            begin_ = end_;
            inLine_ = false;
            return true;
        }
    }
}

}  // namespace doctext
