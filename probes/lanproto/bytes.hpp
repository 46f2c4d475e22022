// The bytes a LAN decoder reads and the one reader they go through: every
// read is checked against the end, and one that does not fit gives none,
// takes nothing and marks the reader short; a short reader gives none for
// every later read. Nothing here allocates.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace tarvi {

using Bytes = std::span<const uint8_t>;

// A cursor over a view of bytes.
class ByteReader {
public:
    explicit ByteReader(Bytes data) : data_(data) {}

    std::optional<uint8_t> u8() {
        if (!fits(1)) return std::nullopt;
        return data_[at_++];
    }
    // Big-endian (network order) integers.
    std::optional<uint16_t> be16() {
        if (!fits(2)) return std::nullopt;
        const uint16_t v = uint16_t(data_[at_] << 8 | data_[at_ + 1]);
        at_ += 2;
        return v;
    }
    std::optional<uint32_t> be32() {
        if (!fits(4)) return std::nullopt;
        const uint32_t v = uint32_t(data_[at_]) << 24 | uint32_t(data_[at_ + 1]) << 16 |
                           uint32_t(data_[at_ + 2]) << 8 | uint32_t(data_[at_ + 3]);
        at_ += 4;
        return v;
    }
    // The next N bytes as an array (an address, a fixed-size name).
    template <size_t N>
    std::optional<std::array<uint8_t, N>> array() {
        if (!fits(N)) return std::nullopt;
        std::array<uint8_t, N> v;
        std::copy_n(data_.begin() + at_, N, v.begin());
        at_ += N;
        return v;
    }
    // The next `n` bytes, all of them or none.
    std::optional<Bytes> take(size_t n) {
        if (!fits(n)) return std::nullopt;
        Bytes v = data_.subspan(at_, n);
        at_ += n;
        return v;
    }
    // The next `n` bytes, or all that are left when fewer are (a cut field,
    // not a short read; nothing after a short read).
    Bytes take_at_most(size_t n) {
        if (short_) return {};
        Bytes v = data_.subspan(at_, std::min(n, remaining()));
        at_ += v.size();
        return v;
    }
    // Steps over `n` bytes; false (nothing skipped) when fewer are left.
    bool skip(size_t n) {
        if (!fits(n)) return false;
        at_ += n;
        return true;
    }
    // Moves to `at` bytes from the start; false (not moved, the reader short)
    // when that is past the end.
    bool seek(size_t at) {
        if (short_ || at > data_.size()) {
            short_ = true;
            return false;
        }
        at_ = at;
        return true;
    }
    // All the bytes not read yet.
    Bytes rest() const { return data_.subspan(at_); }
    size_t remaining() const { return data_.size() - at_; }
    size_t offset() const { return at_; }
    // Whether a read did not fit.
    bool short_read() const { return short_; }

private:
    bool fits(size_t n) {
        if (!short_ && n <= remaining()) return true;
        short_ = true;
        return false;
    }

    Bytes data_;
    size_t at_ = 0;
    bool short_ = false;
};

}  // namespace tarvi
