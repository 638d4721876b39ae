/*
 * Moves little-endian integers, byte runs and fixed-width text between memory and stored bytes.
 * Reads test Has before they advance position_, so it never passes the end; remaining() relies on
 * this, because its subtraction is unsigned. ByteWriter appends, and PatchU32 alone changes bytes
 * already written.
 */
#include "storage/byte_io.h"

#include <algorithm>

namespace nfx::storage {

bool ByteReader::ReadU8(std::uint8_t& value) {
    if (!Has(1)) return false;
    value = bytes_[position_++];
    return true;
}

bool ByteReader::ReadU16(std::uint16_t& value) {
    std::span<const std::uint8_t> bytes;
    if (!ReadSpan(2, bytes)) return false;
    value = static_cast<std::uint16_t>(bytes[0] | (bytes[1] << 8));
    return true;
}

bool ByteReader::ReadU32(std::uint32_t& value) {
    std::span<const std::uint8_t> bytes;
    if (!ReadSpan(4, bytes)) return false;
    // Each byte is widened before its shift; as a plain int, a top byte of 0x80 or more would run
    // into the sign bit.
    value = static_cast<std::uint32_t>(bytes[0]) | (static_cast<std::uint32_t>(bytes[1]) << 8) |
            (static_cast<std::uint32_t>(bytes[2]) << 16) |
            (static_cast<std::uint32_t>(bytes[3]) << 24);
    return true;
}

bool ByteReader::ReadSpan(std::uint64_t n, std::span<const std::uint8_t>& out) {
    if (!Has(n)) return false;
    // Has(n) bounds n by the bytes left, so the narrowing loses nothing. The result points into
    // the reader's input and copies nothing.
    out = bytes_.subspan(position_, static_cast<std::size_t>(n));
    position_ += static_cast<std::size_t>(n);
    return true;
}

bool ByteReader::Skip(std::uint64_t n) {
    if (!Has(n)) return false;
    position_ += static_cast<std::size_t>(n);
    return true;
}

// The end itself is a valid position and leaves the reader empty.
bool ByteReader::Seek(std::size_t position) {
    if (position > bytes_.size()) return false;
    position_ = position;
    return true;
}

void ByteWriter::U16(std::uint16_t value) {
    bytes_.push_back(static_cast<std::uint8_t>(value));
    bytes_.push_back(static_cast<std::uint8_t>(value >> 8));
}

void ByteWriter::U32(std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) {
        bytes_.push_back(static_cast<std::uint8_t>(value >> shift));
    }
}

void ByteWriter::Bytes(std::span<const std::uint8_t> bytes) {
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
}

void ByteWriter::Text(std::string_view text) {
    bytes_.insert(bytes_.end(), text.begin(), text.end());
}

void ByteWriter::FixedText(std::string_view text, std::size_t width) {
    // Keeps width - 1 from wrapping. With width 8, "abc" gives 3 characters and 5 zeros; ten
    // characters are cut to 7 and one zero.
    if (width == 0) return;
    const std::size_t kept = std::min(text.size(), width - 1);
    Text(text.substr(0, kept));
    Zeros(width - kept);
}

void ByteWriter::PatchU32(std::size_t position, std::uint32_t value) {
    // Subtracting avoids the overflow that position + 4 could have. A position without four bytes
    // behind it is ignored.
    if (position > bytes_.size() || bytes_.size() - position < 4) return;
    for (int i = 0; i < 4; ++i) {
        bytes_[position + static_cast<std::size_t>(i)] =
            static_cast<std::uint8_t>(value >> (8 * i));
    }
}

std::string FixedFieldText(const char* field, std::size_t width) {
    const auto* end = static_cast<const char*>(std::memchr(field, 0, width));
    return std::string(field, end != nullptr ? static_cast<std::size_t>(end - field) : width);
}

std::string TextUpToNul(std::span<const std::uint8_t> bytes) {
    const auto nul = std::find(bytes.begin(), bytes.end(), std::uint8_t{0});
    return std::string(bytes.begin(), nul);
}

void SetFixedField(char* field, std::size_t width, std::string_view text) {
    if (width == 0) return;
    std::memset(field, 0, width);
    // At most width - 1 bytes are copied, so the last zero from memset remains as the terminator.
    std::memcpy(field, text.data(), std::min(text.size(), width - 1));
}

// "a\0\0b" gives "a", "" and "b"; "a\0" gives just "a", and an empty payload gives no strings.
std::vector<std::string> SplitAtNul(std::span<const std::uint8_t> payload) {
    std::vector<std::string> strings;
    auto start = payload.begin();
    while (start != payload.end()) {
        const auto nul = std::find(start, payload.end(), std::uint8_t{0});
        strings.emplace_back(start, nul);
        if (nul == payload.end()) break;
        start = nul + 1;
    }
    return strings;
}

}  // namespace nfx::storage
