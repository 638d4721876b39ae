/*
 * Finds the version resource inside a Windows program file and turns it into numbers and UTF-8
 * texts. Load, LoadFile and LoadImage clear the reader and wrap their input in a Source, so
 * LoadFrom has one path for descriptors and memory: PE headers, section table, three directory
 * levels, then a copy of the resource into block_. ParseBlock walks that copy as a tree of nodes
 * and fills the fields. GetValue walks the same copy again on request, so it answers from the
 * latest load. Inside the copy, ParseNode sets the bounds that later accesses rely on.
 */
#include "common/version_info.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/base/little_endian.h"

namespace nfx::common {

namespace {

constexpr std::uint32_t kFixedInfoSignature = 0xFEEF04BD;
// Must stay equal to kFixedInfoWords * 4: ParseBlock checks a value against this size once and
// then reads all thirteen words without further checks.
constexpr std::size_t kFixedInfoSize = 52;  // thirteen u32
constexpr std::uint32_t kVersionResourceType = 16;
constexpr std::uint16_t kMaxSections = 96;  // the most sections a PE loader accepts
// Entries looked at in one resource directory: a version resource sits among a few dozen types.
constexpr std::uint32_t kMaxDirectoryEntries = 4096;

// Borrows the caller's bytes without copying them; it lives only for the LoadFrom call it is
// passed to.
class SpanSource final : public VersionInfoReader::Source {
public:
    explicit SpanSource(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
    std::size_t ReadAt(std::uint64_t offset, void* out, std::size_t n) const override {
        // Must come before the subtraction below, which would wrap around for an offset past the
        // end.
        if (offset >= bytes_.size()) return 0;
        const std::size_t available = bytes_.size() - static_cast<std::size_t>(offset);
        const std::size_t count = n < available ? n : available;
        std::memcpy(out, bytes_.data() + offset, count);
        return count;
    }

private:
    std::span<const std::uint8_t> bytes_;
};

// Borrows the descriptor and never closes it: Load closes its own, and LoadFile leaves the
// caller's open. pread takes an explicit offset, so the caller's file position does not move.
class FileSource final : public VersionInfoReader::Source {
public:
    explicit FileSource(int fd) : fd_(fd) {}
    std::size_t ReadAt(std::uint64_t offset, void* out, std::size_t n) const override {
        std::size_t done = 0;
        // pread may return fewer bytes than asked for, so the loop goes on until n bytes are
        // there. An interrupted call is repeated; end of file and any other error both end the
        // loop and show up as a short count.
        while (done < n) {
            const ssize_t r = ::pread(fd_, static_cast<char*>(out) + done, n - done,
                                      static_cast<off_t>(offset + done));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) break;
            done += static_cast<std::size_t>(r);
        }
        return done;
    }

private:
    int fd_;
};

// Tells a short read from a value: out is written only when both bytes were there, so on failure
// it keeps what it held before.
bool ReadU16(const VersionInfoReader::Source& source, std::uint64_t offset, std::uint16_t& out) {
    std::uint8_t b[2];
    if (source.ReadAt(offset, b, 2) != 2) return false;
    out = platform::Le16(b);
    return true;
}

bool ReadU32(const VersionInfoReader::Source& source, std::uint64_t offset, std::uint32_t& out) {
    std::uint8_t b[4];
    if (source.ReadAt(offset, b, 4) != 4) return false;
    out = platform::Le32(b);
    return true;
}

// Reads without a bounds check. The caller must know that at + 2 lies within b, normally because
// ParseNode has accepted the node around it.
std::uint16_t U16(std::span<const std::uint8_t> b, std::size_t at) {
    return platform::Le16(b.data() + at);
}

std::uint32_t U32(std::span<const std::uint8_t> b, std::size_t at) {
    return platform::Le32(b.data() + at);
}

struct Section {
    std::uint32_t virtual_address, virtual_size, raw_size, raw_offset;
};

// The file offset of an RVA, through the section table; false when no section's raw data holds
// length bytes there.
bool RvaToOffset(const VersionInfoReader::Source& source, std::uint64_t sections,
                 std::uint16_t count, std::uint32_t rva, std::uint32_t length,
                 std::uint64_t& offset) {
    for (std::uint16_t i = 0; i < count; ++i) {
        // A section header takes 40 bytes. The index is widened first so that the sum is done in
        // 64 bits.
        const std::uint64_t at = sections + std::uint64_t{i} * 40;
        Section s{};
        if (!ReadU32(source, at + 8, s.virtual_size) ||
            !ReadU32(source, at + 12, s.virtual_address) || !ReadU32(source, at + 16, s.raw_size) ||
            !ReadU32(source, at + 20, s.raw_offset)) {
            return false;
        }
        // With this test passed, the subtraction below cannot wrap.
        if (rva < s.virtual_address) continue;
        const std::uint32_t into = rva - s.virtual_address;
        // Comparing length with what is left after into avoids the sum into + length, which could
        // overflow. For a section at RVA 0x3000 with raw size 0x400 and raw offset 0x1200, RVA
        // 0x3010 gives into 0x10 and file offset 0x1210, and length may be at most 0x3F0.
        if (into >= s.raw_size || length > s.raw_size - into) continue;
        offset = std::uint64_t{s.raw_offset} + into;
        return true;
    }
    return false;
}

// One entry of a resource directory at offset (relative to the resource section start base):
// the first entry with the given id, or the first entry of all when id is 0.
bool FindEntry(const VersionInfoReader::Source& source, std::uint64_t base, std::uint32_t directory,
               std::uint32_t id, std::uint32_t& target) {
    // The 16-byte directory header ends with two counts: entries identified by name come first,
    // then those identified by number.
    std::uint16_t named = 0, ids = 0;
    if (!ReadU16(source, base + directory + 12, named) ||
        !ReadU16(source, base + directory + 14, ids)) {
        return false;
    }
    const std::uint32_t count = std::uint32_t{named} + ids;
    for (std::uint32_t i = 0; i < count && i < kMaxDirectoryEntries; ++i) {
        const std::uint64_t entry = base + directory + 16 + std::uint64_t{i} * 8;
        std::uint32_t name = 0;
        // target is overwritten for each entry looked at, so it means something only when the
        // function returns true.
        if (!ReadU32(source, entry, name) || !ReadU32(source, entry + 4, target)) return false;
        // An entry before index named holds a string offset in this word, not an id, so a numeric
        // match counts only from index named on.
        if (id == 0 || (i >= named && name == id)) return true;
    }
    return false;
}

// A node of the version resource: {u16 length, u16 value length, u16 type, UTF-16 key, padding,
// value, padding, children}, every part on a 4-byte boundary of the resource.
struct Node {
    std::size_t start = 0, end = 0;      // the node
    std::size_t key = 0, key_units = 0;  // its key, in UTF-16 units without the terminator
    std::size_t value = 0, value_size = 0;
    std::size_t children = 0;
};

// Rounds up to a multiple of 4: 38 becomes 40, and 40 stays 40.
std::size_t Align4(std::size_t at) { return (at + 3) & ~std::size_t{3}; }

// The node at start within [start, limit); false when it does not fit.
bool ParseNode(std::span<const std::uint8_t> block, std::size_t start, std::size_t limit,
               Node& node) {
    // The order matters: start is known to be below limit before the subtraction, and the 6 header
    // bytes are known to exist before U16 reads them.
    if (limit > block.size() || start >= limit || limit - start < 6) return false;
    const std::size_t length = U16(block, start);
    // A length below the header size would let a node end before its own key; one beyond limit
    // would reach out of the parent.
    if (length < 6 || length > limit - start) return false;
    node.start = start;
    node.end = start + length;
    node.key = start + 6;
    std::size_t at = node.key;
    while (at + 2 <= node.end && U16(block, at) != 0) at += 2;
    if (at + 2 > node.end) return false;  // no terminator within the node
    node.key_units = (at - node.key) / 2;
    // For the root, the 15 units of "VS_VERSION_INFO" start at 6, the terminator is at 36, and the
    // value starts at Align4(38) = 40. With a 52-byte value the children start at 92.
    node.value = Align4(at + 2);
    const std::size_t value_length = U16(block, start + 2);
    const std::size_t type = U16(block, start + 4);
    // Type 1 marks text, whose length is counted in UTF-16 units; other values are counted in
    // bytes.
    const std::size_t value_bytes = type == 1 ? value_length * 2 : value_length;
    // Alignment can step past the end of a node that has no value. Pulling the offset back keeps
    // the subtraction below from wrapping and gives such a node an empty value.
    if (node.value > node.end) node.value = node.end;
    // Some writers count a text value in bytes: what the node holds is the limit.
    node.value_size = value_bytes < node.end - node.value ? value_bytes : node.end - node.value;
    node.children = Align4(node.value + node.value_size);
    if (node.children > node.end) node.children = node.end;
    return true;
}

// Keys compare without regard to ASCII case, as the system looks them up.
bool KeyIs(std::span<const std::uint8_t> block, const Node& node, const char* key) {
    const auto fold = [](std::uint32_t c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; };
    const std::size_t length = std::strlen(key);
    // Comparing lengths first rules out prefix matches and keeps the loop within the key.
    if (node.key_units != length) return false;
    for (std::size_t i = 0; i < length; ++i) {
        if (fold(U16(block, node.key + i * 2)) != fold(static_cast<unsigned char>(key[i]))) {
            return false;
        }
    }
    return true;
}

// Calls visit for each child of parent, in order; stops when visit returns true.
template <typename Visit>
void ForEachChild(std::span<const std::uint8_t> block, const Node& parent, Visit&& visit) {
    std::size_t at = parent.children;
    // Every child takes at least 8 bytes, so the walk ends within the parent.
    while (at < parent.end) {
        Node child;
        // A child that does not parse ends the walk without an error, because its length is what
        // locates the next one. Children already visited keep their effect.
        if (!ParseNode(block, at, parent.end, child)) return;
        if (visit(child)) return;
        // The length of a node leaves out the padding after it, so the next sibling starts at the
        // next 4-byte boundary. This may lie past parent.end, which ends the loop.
        at = Align4(child.end);
    }
}

// UTF-16 text (little-endian, up to its terminator or the end) to UTF-8 into out (size bytes, at
// least one, terminated); unpaired surrogates become "?".
void Utf16ToUtf8(std::span<const std::uint8_t> block, std::size_t at, std::size_t bytes, char* out,
                 std::size_t size) {
    std::size_t o = 0;
    const std::size_t units = bytes / 2;
    for (std::size_t i = 0; i < units; ++i) {
        std::uint32_t c = U16(block, at + i * 2);
        if (c == 0) break;
        // The i + 1 < units test keeps the look at the second half inside the value; a high
        // surrogate in the last unit falls through to the "?" case.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units) {
            const std::uint32_t low = U16(block, at + (i + 1) * 2);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                // Each half carries 10 bits. D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
                // 0x1F600, written below as F0 9F 98 80.
                c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
                ++i;
            } else {
                c = '?';
            }
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = '?';
        }
        char encoded[4];
        std::size_t n = 0;
        if (c < 0x80) {
            encoded[n++] = static_cast<char>(c);
        } else if (c < 0x800) {
            encoded[n++] = static_cast<char>(0xC0 | c >> 6);
            encoded[n++] = static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            encoded[n++] = static_cast<char>(0xE0 | c >> 12);
            encoded[n++] = static_cast<char>(0x80 | (c >> 6 & 0x3F));
            encoded[n++] = static_cast<char>(0x80 | (c & 0x3F));
        } else {
            encoded[n++] = static_cast<char>(0xF0 | c >> 18);
            encoded[n++] = static_cast<char>(0x80 | (c >> 12 & 0x3F));
            encoded[n++] = static_cast<char>(0x80 | (c >> 6 & 0x3F));
            encoded[n++] = static_cast<char>(0x80 | (c & 0x3F));
        }
        // o never exceeds size - 1, so the subtraction cannot wrap and a byte is always left for
        // the terminator. A character that does not fit whole ends the text, so the output is
        // never cut inside a sequence.
        if (n > size - 1 - o) break;
        std::memcpy(out + o, encoded, n);
        o += n;
    }
    out[o] = '\0';
}

}  // namespace

// The bytes of block_ stay as they are; a zero block_size_ is what hides them from GetValue. The
// constructor relies on this function to set the arrays that have no initializer of their own.
void VersionInfoReader::Clear() {
    path_[0] = '\0';
    block_size_ = 0;
    for (std::uint32_t& word : fixed_) word = 0;
    has_translation_ = false;
    language_ = code_page_ = 0;
    for (int i = 0; i < 4; ++i) file_version_[i] = product_version_[i] = 0;
    file_flags_ = file_os_ = file_type_ = file_subtype_ = 0;
    checksum_ = time_stamp_ = 0;
    company_[0] = product_[0] = description_[0] = '\0';
}

bool VersionInfoReader::Load(const char* path) {
    Clear();
    if (path == nullptr) return false;
    const std::size_t length = ::strnlen(path, kTextSize);
    // No terminator within kTextSize bytes means the path does not fit path_. The longest accepted
    // path has 519 bytes.
    if (length == kTextSize) return false;
    std::memcpy(path_, path, length + 1);
    // O_NONBLOCK keeps open from waiting for a writer when the path names a FIFO.
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    const bool found = LoadFrom(FileSource(fd));
    ::close(fd);
    return found;
}

bool VersionInfoReader::LoadFile(int fd) {
    Clear();
    return fd >= 0 && LoadFrom(FileSource(fd));
}

bool VersionInfoReader::LoadImage(std::span<const std::uint8_t> image) {
    Clear();
    return LoadFrom(SpanSource(image));
}

bool VersionInfoReader::LoadFrom(const Source& source) {
    std::uint8_t mz[2];
    std::uint32_t pe_at = 0;
    // The word at 0x3C of the DOS header holds the file offset of the PE signature.
    if (source.ReadAt(0, mz, 2) != 2 || mz[0] != 'M' || mz[1] != 'Z' ||
        !ReadU32(source, 0x3C, pe_at)) {
        return false;
    }
    std::uint8_t signature[4];
    std::uint16_t sections = 0, optional_size = 0, magic = 0;
    // Offsets count from the signature: the 4 signature bytes, then the 20-byte file header, so
    // the optional header starts at 24. The time stamp goes straight into its field and therefore
    // survives a later failure.
    if (source.ReadAt(pe_at, signature, 4) != 4 || std::memcmp(signature, "PE\0\0", 4) != 0 ||
        !ReadU16(source, pe_at + 6, sections) || !ReadU32(source, pe_at + 8, time_stamp_) ||
        !ReadU16(source, pe_at + 20, optional_size)) {
        return false;
    }
    const std::uint64_t optional = std::uint64_t{pe_at} + 24;
    if (!ReadU16(source, optional, magic)) return false;
    // PE32 and PE32+ differ in where the data directories begin.
    const std::uint64_t count_at = magic == 0x20B ? 108 : magic == 0x10B ? 92 : 0;
    // The checksum is at offset 64 in both header forms, so it needs no distinction by magic.
    if (count_at == 0 || !ReadU32(source, optional + 64, checksum_)) return false;
    std::uint32_t directories = 0, resource_rva = 0, resource_size = 0;
    // The resource directory has index 2, so at least three entries must exist. Its RVA is at
    // count_at + 4 + 2 * 8 = count_at + 20. The optional header must cover all three entries: 120
    // bytes for PE32, 136 for PE32+.
    if (!ReadU32(source, optional + count_at, directories) || directories < 3 ||
        optional_size < count_at + 4 + 3 * 8 ||
        !ReadU32(source, optional + count_at + 20, resource_rva) ||
        !ReadU32(source, optional + count_at + 24, resource_size) || resource_rva == 0 ||
        sections > kMaxSections) {
        return false;
    }
    const std::uint64_t section_table = optional + optional_size;
    std::uint64_t base = 0;
    // The resource section must hold at least its root directory.
    if (!RvaToOffset(source, section_table, sections, resource_rva, 16, base)) return false;
    std::uint32_t entry = 0;
    // The levels are type, name and language, and the first name and first language are taken. The
    // high bit marks an offset to a further directory, so it must be set after the first two steps
    // and clear after the third, which leads to the data entry.
    if (!FindEntry(source, base, 0, kVersionResourceType, entry) || (entry & 0x80000000u) == 0 ||
        !FindEntry(source, base, entry & 0x7FFFFFFFu, 0, entry) || (entry & 0x80000000u) == 0 ||
        !FindEntry(source, base, entry & 0x7FFFFFFFu, 0, entry) || (entry & 0x80000000u) != 0) {
        return false;
    }
    std::uint32_t data_rva = 0, data_size = 0;
    if (!ReadU32(source, base + entry, data_rva) || !ReadU32(source, base + entry + 4, data_size) ||
        data_size == 0) {
        return false;
    }
    // block_ has room for kMaxBlock bytes, so the cut must come before the read. The root's 16-bit
    // length cannot reach beyond it anyway.
    if (data_size > kMaxBlock) data_size = kMaxBlock;
    std::uint64_t data = 0;
    // The data entry holds an RVA, unlike the directory offsets, which are relative to base, so it
    // goes through the section table again.
    if (!RvaToOffset(source, section_table, sections, data_rva, data_size, data) ||
        source.ReadAt(data, block_, data_size) != data_size) {
        return false;
    }
    // Set before parsing because ParseBlock and GetValue both take their view of block_ from it.
    // When parsing fails it goes back to 0, so that GetValue finds nothing.
    block_size_ = data_size;
    if (ParseBlock()) return true;
    block_size_ = 0;
    return false;
}

// Returns false only before the first field is written, so a refused block leaves the cleared
// values in place. A missing fixed part or translation is not a failure.
bool VersionInfoReader::ParseBlock() {
    const std::span<const std::uint8_t> block(block_, block_size_);
    Node root;
    if (!ParseNode(block, 0, block.size(), root) || !KeyIs(block, root, "VS_VERSION_INFO")) {
        return false;
    }
    if (root.value_size >= kFixedInfoSize && U32(block, root.value) == kFixedInfoSignature) {
        const std::size_t v = root.value;
        for (std::size_t i = 0; i < kFixedInfoWords; ++i) fixed_[i] = U32(block, v + i * 4);
        const std::uint32_t file_ms = U32(block, v + 8), file_ls = U32(block, v + 12);
        const std::uint32_t product_ms = U32(block, v + 16), product_ls = U32(block, v + 20);
        const std::uint32_t words[4] = {file_ms, file_ls, product_ms, product_ls};
        for (int i = 0; i < 2; ++i) {
            // Each version is two words with two numbers each, high half first: 0x00030008 and
            // 0x000004B1 give 3, 8, 0, 1201.
            file_version_[i * 2] = static_cast<std::uint16_t>(words[i] >> 16);
            file_version_[i * 2 + 1] = static_cast<std::uint16_t>(words[i] & 0xFFFF);
            product_version_[i * 2] = static_cast<std::uint16_t>(words[2 + i] >> 16);
            product_version_[i * 2 + 1] = static_cast<std::uint16_t>(words[2 + i] & 0xFFFF);
        }
        file_flags_ = U32(block, v + 28);
        file_os_ = U32(block, v + 32);
        file_type_ = U32(block, v + 36);
        file_subtype_ = U32(block, v + 40);
    }

    // The first language and code page of the translation list name the string table.
    ForEachChild(block, root, [&](const Node& child) {
        if (!KeyIs(block, child, "VarFileInfo")) return false;
        ForEachChild(block, child, [&](const Node& var) {
            // Language and code page take two bytes each, so a shorter value is passed over and
            // the walk goes on.
            if (!KeyIs(block, var, "Translation") || var.value_size < 4) return false;
            language_ = U16(block, var.value);
            code_page_ = U16(block, var.value + 2);
            has_translation_ = true;
            return true;
        });
        // Stops after a list that gave a translation; otherwise a later "VarFileInfo" node may
        // still supply one.
        return has_translation_;
    });
    if (!has_translation_) return true;
    // The results can be ignored: GetValue empties its output first, so a missing text stays "".
    // The has_translation_ test above must come first, since these calls use the pair it stands
    // for.
    GetValue(language_, code_page_, "CompanyName", company_);
    GetValue(language_, code_page_, "ProductName", product_);
    GetValue(language_, code_page_, "FileDescription", description_);
    return true;
}

bool VersionInfoReader::GetValue(std::uint16_t language, std::uint16_t code_page, const char* name,
                                 std::span<char> out) const {
    if (out.empty()) return false;
    out[0] = '\0';
    const std::span<const std::uint8_t> block(block_, block_size_);
    Node root;
    if (name == nullptr || !ParseNode(block, 0, block.size(), root)) return false;
    char table_name[9];
    const char* digits = "0123456789abcdef";
    const std::uint32_t table_id = std::uint32_t{language} << 16 | code_page;
    // Writes the eight hex digits from the highest down. Language 0x0409 and code page 1200
    // (0x04B0) make 0x040904B0 and the name "040904b0".
    for (int i = 0; i < 8; ++i) table_name[i] = digits[table_id >> (28 - 4 * i) & 0xF];
    table_name[8] = '\0';
    bool found = false;
    // The first string list, its table of that name, and the value in it.
    ForEachChild(block, root, [&](const Node& strings) {
        if (!KeyIs(block, strings, "StringFileInfo")) return false;
        ForEachChild(block, strings, [&](const Node& table) {
            if (!KeyIs(block, table, table_name)) return false;
            ForEachChild(block, table, [&](const Node& text) {
                if (!KeyIs(block, text, name)) return false;
                Utf16ToUtf8(block, text.value, text.value_size, out.data(), out.size());
                found = true;
                return true;
            });
            // The walk ends at the first table of that name even if the value is not in it, so a
            // second table with the same name is not searched.
            return true;
        });
        return true;
    });
    return found;
}

void VersionInfoReader::GetFixedInfo(std::uint32_t (&out)[kFixedInfoWords]) const {
    for (std::size_t i = 0; i < kFixedInfoWords; ++i) out[i] = fixed_[i];
}

void VersionInfoReader::CopyText(const char* text, std::span<char> out) {
    if (out.empty()) return;
    std::size_t n = ::strnlen(text, kTextSize);
    if (n > out.size() - 1) {
        // text[n] is the first byte left out. If it is a continuation byte, the cut falls inside a
        // character, and n moves back to that character's lead byte, which is then left out too.
        n = out.size() - 1;
        // Never end inside a UTF-8 sequence.
        while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    }
    std::memcpy(out.data(), text, n);
    out[n] = '\0';
}

void VersionInfoReader::CopyVersion(const std::uint16_t (&version)[4], std::uint16_t (&out)[4]) {
    for (int i = 0; i < 4; ++i) out[i] = version[i];
}

}  // namespace nfx::common
