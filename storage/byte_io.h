#pragma once
// Bounded little-endian reading and writing of stored stream bytes.
//
// ByteReader hands out values and sub-spans of one byte span and never reads past it: every
// request is compared with what is left, in 64-bit arithmetic, so a stored 32-bit length can never
// wrap a size. A failed request consumes nothing. ByteWriter builds a whole stream in memory.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace nfx::storage {

static_assert(std::endian::native == std::endian::little,
              "stored records are little-endian and copied as they lie in memory");

class ByteReader {
public:
    explicit ByteReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    [[nodiscard]] std::size_t position() const { return position_; }
    [[nodiscard]] std::size_t remaining() const { return bytes_.size() - position_; }
    [[nodiscard]] bool empty() const { return remaining() == 0; }

    // True when n more bytes are there.
    [[nodiscard]] bool Has(std::uint64_t n) const { return n <= remaining(); }

    [[nodiscard]] bool ReadU8(std::uint8_t& value);
    [[nodiscard]] bool ReadU16(std::uint16_t& value);
    [[nodiscard]] bool ReadU32(std::uint32_t& value);

    // The next n bytes as a sub-span; false (nothing consumed) when fewer are left.
    [[nodiscard]] bool ReadSpan(std::uint64_t n, std::span<const std::uint8_t>& out);

    // Skips n bytes; false (nothing consumed) when fewer are left.
    [[nodiscard]] bool Skip(std::uint64_t n);

    // Copies sizeof(T) bytes into a fixed record.
    template <typename T>
    [[nodiscard]] bool ReadRecord(T& record) {
        static_assert(std::is_trivially_copyable_v<T>);
        std::span<const std::uint8_t> bytes;
        if (!ReadSpan(sizeof(T), bytes)) return false;
        std::memcpy(&record, bytes.data(), sizeof(T));
        return true;
    }

    // Moves to an absolute position; false when it lies beyond the end.
    [[nodiscard]] bool Seek(std::size_t position);

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t position_ = 0;
};

class ByteWriter {
public:
    void U8(std::uint8_t value) { bytes_.push_back(value); }
    void U16(std::uint16_t value);
    void U32(std::uint32_t value);
    void Bytes(std::span<const std::uint8_t> bytes);
    // The characters without a terminator.
    void Text(std::string_view text);
    // A fixed text field of width bytes: at most width - 1 characters, NUL-terminated, the rest
    // zero.
    void FixedText(std::string_view text, std::size_t width);
    void Zeros(std::size_t count) { bytes_.insert(bytes_.end(), count, 0); }

    template <typename T>
    void Record(const T& record) {
        static_assert(std::is_trivially_copyable_v<T>);
        const std::size_t at = bytes_.size();
        bytes_.resize(at + sizeof(T));
        std::memcpy(bytes_.data() + at, &record, sizeof(T));
    }

    // Overwrites the u32 at an earlier position (back-patching a length).
    void PatchU32(std::size_t position, std::uint32_t value);

    [[nodiscard]] std::size_t size() const { return bytes_.size(); }
    [[nodiscard]] const std::vector<std::uint8_t>& bytes() const { return bytes_; }
    [[nodiscard]] std::vector<std::uint8_t> Take() { return std::move(bytes_); }

private:
    std::vector<std::uint8_t> bytes_;
};

// The text of a fixed character field: the bytes up to the first NUL, or all of them.
[[nodiscard]] std::string FixedFieldText(const char* field, std::size_t width);
template <std::size_t N>
[[nodiscard]] std::string FixedFieldText(const char (&field)[N]) {
    return FixedFieldText(field, N);
}
// The text of a byte span up to its first NUL, or all of it.
[[nodiscard]] std::string TextUpToNul(std::span<const std::uint8_t> bytes);

// Fills a fixed character field: at most N - 1 characters, NUL-terminated, the rest zero.
void SetFixedField(char* field, std::size_t width, std::string_view text);
template <std::size_t N>
void SetFixedField(char (&field)[N], std::string_view text) {
    SetFixedField(field, N, text);
}

// Splits a payload at its NUL bytes: every string ended by a NUL, and a last string without
// one that runs to the end of the payload.
[[nodiscard]] std::vector<std::string> SplitAtNul(std::span<const std::uint8_t> payload);

}  // namespace nfx::storage
