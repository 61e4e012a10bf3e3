#include "core/linestream.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <unistd.h>
#include <utility>

#include "core/files.h"

namespace editorfile {

LineStream::LineStream(int fd, std::string name, std::size_t chunkSize, LineRules rules)
    : fd_(fd),
      name_(std::move(name)),
      rules_(rules),
      bufferSize_(std::max(chunkSize, kMinChunkSize)),
      buffer_(std::make_unique_for_overwrite<char[]>(bufferSize_)),
      data_(buffer_.get()),
      capacity_(bufferSize_) {}

LineStream::LineStream(std::string_view bytes, LineRules rules)
    : rules_(rules),
      data_(bytes.data()),
      capacity_(std::numeric_limits<std::size_t>::max()),  // never full: no line is cut
      end_(bytes.size()),
      eof_(true),
      inMemory_(true) {
    CutAtEndOfData(0);
}

LineStream::LineStream(std::string_view bytes, int fd, std::string name, std::size_t chunkSize, LineRules rules)
    : fd_(fd),
      name_(std::move(name)),
      rules_(rules),
      bufferSize_(std::max(chunkSize, kMinChunkSize)),
      buffer_(std::make_unique_for_overwrite<char[]>(bufferSize_)),
      data_(bytes.data()),
      capacity_(std::numeric_limits<std::size_t>::max()),
      end_(bytes.size()),
      inMemory_(true) {
    CutAtEndOfData(0);
}

LineStream::LineStream(int fd, std::string name, std::uint64_t from, std::uint64_t to, std::size_t chunkSize,
                       LineRules rules)
    : LineStream(fd, std::move(name), chunkSize, rules) {
    positional_ = true;
    at_ = from;
    to_ = std::max(from, to);
}

void LineStream::CutAtEndOfData(std::size_t from) {
    if (rules_ != LineRules::Records || from >= end_) return;
    if (const void* stop = std::memchr(data_ + from, '\x1A', end_ - from)) {
        end_ = static_cast<std::size_t>(static_cast<const char*>(stop) - data_);
        eof_ = true;
        metEndOfData_ = true;
    }
}

bool LineStream::Fill() {
    if (eof_) return false;
    if (inMemory_) {
        // The bytes in memory are used up: the unfinished line, which
        // NextAcrossReads left only when it leaves room to read, goes on in
        // the buffer.
        std::memcpy(buffer_.get(), data_ + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
        data_ = buffer_.get();
        capacity_ = bufferSize_;
        inMemory_ = false;
    } else if (begin_ > 0) {  // keep the unfinished line, drop what was returned
        std::memmove(buffer_.get(), buffer_.get() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
    }
    long n = 0;
    if (!positional_) {
        n = core::ReadSome(fd_, buffer_.get() + end_, bufferSize_ - end_);
    } else if (at_ < to_) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(bufferSize_ - end_, to_ - at_));
        n = core::RetryOnInterrupt([&] { return ::pread(fd_, buffer_.get() + end_, want, static_cast<off_t>(at_)); });
        if (n > 0) at_ += static_cast<std::uint64_t>(n);
    }
    if (n < 0) throw core::OsError(core::OsError::Stage::Read, errno, name_);
    const std::size_t before = end_;
    end_ += static_cast<std::size_t>(n);
    eof_ = n == 0;
    CutAtEndOfData(before);
    return end_ > before;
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
        if (inMemory_ && !eof_ && end_ - begin_ >= bufferSize_) {
            // The bytes in memory end inside a line too long for the buffer:
            // what there is goes on as a piece, at least a chunk long.
            piece = {std::string_view(base + begin_, end_ - begin_), false};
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

}  // namespace editorfile
