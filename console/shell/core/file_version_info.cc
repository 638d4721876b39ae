#include "console/shell/core/file_version_info.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <optional>

namespace nfx::console {
namespace {

constexpr std::size_t kMaxImage = 256u * 1024 * 1024;
constexpr std::uint32_t kResourceVersion = 16;
constexpr int kMaxChildren = 4096;  // children of one block

using Bytes = std::span<const std::uint8_t>;

std::optional<std::uint16_t> U16(Bytes b, std::size_t at) {
    if (at > b.size() || b.size() - at < 2) return std::nullopt;
    return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}

std::optional<std::uint32_t> U32(Bytes b, std::size_t at) {
    if (at > b.size() || b.size() - at < 4) return std::nullopt;
    return std::uint32_t{b[at]} | std::uint32_t{b[at + 1]} << 8 | std::uint32_t{b[at + 2]} << 16 |
           std::uint32_t{b[at + 3]} << 24;
}

// UTF-16LE text from `at` up to a NUL or the end of b; `end` receives the offset after the NUL.
std::string Utf16(Bytes b, std::size_t at, std::size_t& end) {
    std::string out;
    std::size_t i = at;
    while (i + 1 < b.size()) {
        std::uint32_t unit = static_cast<std::uint32_t>(b[i] | b[i + 1] << 8);
        i += 2;
        if (unit == 0) break;
        if (unit >= 0xD800 && unit < 0xDC00 && i + 1 < b.size()) {
            const std::uint32_t low = static_cast<std::uint32_t>(b[i] | b[i + 1] << 8);
            if (low >= 0xDC00 && low < 0xE000) {
                unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
                i += 2;
            }
        }
        if (unit < 0x80) {
            out.push_back(static_cast<char>(unit));
        } else if (unit < 0x800) {
            out.push_back(static_cast<char>(0xC0 | unit >> 6));
            out.push_back(static_cast<char>(0x80 | (unit & 0x3F)));
        } else if (unit < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | unit >> 12));
            out.push_back(static_cast<char>(0x80 | ((unit >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (unit & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | unit >> 18));
            out.push_back(static_cast<char>(0x80 | ((unit >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((unit >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (unit & 0x3F)));
        }
    }
    end = i;
    return out;
}

std::size_t Align4(std::size_t n) { return (n + 3) & ~std::size_t{3}; }

struct Section {
    std::uint32_t virtual_address;
    std::uint32_t virtual_size;
    std::uint32_t raw_size;
    std::uint32_t raw_offset;
};

// The file bytes of an RVA range, or nothing.
std::optional<Bytes> AtRva(Bytes image, const std::vector<Section>& sections, std::uint32_t rva,
                           std::uint32_t size) {
    for (const Section& s : sections) {
        const std::uint32_t extent = std::max(s.virtual_size, s.raw_size);
        if (rva < s.virtual_address || rva - s.virtual_address >= extent) continue;
        const std::uint32_t into = rva - s.virtual_address;
        if (into > s.raw_size || s.raw_size - into < size) return std::nullopt;
        const std::size_t offset = std::size_t{s.raw_offset} + into;
        if (offset > image.size() || image.size() - offset < size) return std::nullopt;
        return image.subspan(offset, size);
    }
    return std::nullopt;
}

// The first entry of a resource directory at `offset` (by id when `id` is given), as the
// entry's target offset and whether it is a subdirectory.
std::optional<std::pair<std::uint32_t, bool>> DirectoryEntry(Bytes resources, std::uint32_t offset,
                                                             std::optional<std::uint32_t> id) {
    const auto named = U16(resources, std::size_t{offset} + 12);
    const auto ids = U16(resources, std::size_t{offset} + 14);
    if (!named || !ids) return std::nullopt;
    const std::size_t count = std::size_t{*named} + *ids;
    for (std::size_t k = 0; k < count; ++k) {
        const std::size_t at = std::size_t{offset} + 16 + 8 * k;
        const auto name = U32(resources, at);
        const auto target = U32(resources, at + 4);
        if (!name || !target) return std::nullopt;
        if (id && ((*name & 0x80000000u) != 0 || *name != *id)) continue;
        return std::make_pair(*target & 0x7FFFFFFFu, (*target & 0x80000000u) != 0);
    }
    return std::nullopt;
}

// The version resource's bytes.
std::optional<Bytes> VersionResource(Bytes image) {
    const auto pe_offset = U32(image, 0x3C);
    if (image.size() < 64 || image[0] != 'M' || image[1] != 'Z' || !pe_offset) return std::nullopt;
    const std::size_t pe = *pe_offset;
    const auto signature = U32(image, pe);
    if (!signature || *signature != 0x00004550u) return std::nullopt;
    const auto section_count = U16(image, pe + 6);
    const auto optional_size = U16(image, pe + 20);
    const auto magic = U16(image, pe + 24);
    if (!section_count || !optional_size || !magic) return std::nullopt;
    const std::size_t optional = pe + 24;
    std::size_t directories = 0;
    if (*magic == 0x10B) {
        directories = optional + 96;
    } else if (*magic == 0x20B) {
        directories = optional + 112;
    } else {
        return std::nullopt;
    }
    const auto directory_count = U32(image, directories - 4);
    if (!directory_count || *directory_count < 3 || directories + 24 > optional + *optional_size) {
        return std::nullopt;
    }
    const auto resource_rva = U32(image, directories + 16);
    const auto resource_size = U32(image, directories + 20);
    if (!resource_rva || !resource_size || *resource_rva == 0) return std::nullopt;
    std::vector<Section> sections;
    const std::size_t table = optional + *optional_size;
    for (std::size_t i = 0; i < *section_count; ++i) {
        const std::size_t at = table + 40 * i;
        const auto vsize = U32(image, at + 8);
        const auto vaddr = U32(image, at + 12);
        const auto rsize = U32(image, at + 16);
        const auto roff = U32(image, at + 20);
        if (!vsize || !vaddr || !rsize || !roff) return std::nullopt;
        sections.push_back({*vaddr, *vsize, *rsize, *roff});
    }
    // The resource section from its start to the end of its raw bytes.
    std::optional<Bytes> resources;
    for (const Section& s : sections) {
        if (*resource_rva >= s.virtual_address &&
            *resource_rva - s.virtual_address < std::max(s.virtual_size, s.raw_size)) {
            const std::uint32_t into = *resource_rva - s.virtual_address;
            if (into >= s.raw_size) return std::nullopt;
            resources = AtRva(image, sections, *resource_rva, s.raw_size - into);
        }
    }
    if (!resources) return std::nullopt;
    // Type 16, then the first name, then the first language.
    auto level = DirectoryEntry(*resources, 0, kResourceVersion);
    if (!level || !level->second) return std::nullopt;
    level = DirectoryEntry(*resources, level->first, std::nullopt);
    if (!level || !level->second) return std::nullopt;
    level = DirectoryEntry(*resources, level->first, std::nullopt);
    if (!level || level->second) return std::nullopt;
    const auto data_rva = U32(*resources, level->first);
    const auto data_size = U32(*resources, std::size_t{level->first} + 4);
    if (!data_rva || !data_size) return std::nullopt;
    return AtRva(image, sections, *data_rva, *data_size);
}

struct Block {
    std::string key;
    Bytes value;  // the value's bytes (wValueLength units: bytes for binary, words for text)
    bool text = false;
    Bytes children;  // the bytes after the value, up to the block's end
};

// The block at the start of b (b begins 4-aligned within its parent).
std::optional<Block> ReadBlock(Bytes b) {
    const auto length = U16(b, 0);
    const auto value_length = U16(b, 2);
    const auto type = U16(b, 4);
    if (!length || !value_length || !type || *length < 6 || *length > b.size()) return std::nullopt;
    const Bytes block = b.first(*length);
    Block out;
    std::size_t end = 0;
    out.key = Utf16(block, 6, end);
    std::size_t value_at = Align4(end);
    const std::size_t value_bytes = *type == 1 ? std::size_t{*value_length} * 2 : *value_length;
    out.text = *type == 1;
    if (value_at > block.size()) value_at = block.size();
    const std::size_t available = block.size() - value_at;
    out.value = block.subspan(value_at, std::min(value_bytes, available));
    const std::size_t children_at = std::min(block.size(), Align4(value_at + out.value.size()));
    out.children = block.subspan(children_at);
    return out;
}

template <typename F>
void EachChild(Bytes children, F&& f) {
    std::size_t at = 0;
    for (int k = 0; k < kMaxChildren && at < children.size(); ++k) {
        const auto child = ReadBlock(children.subspan(at));
        if (!child) return;
        f(*child);
        const std::size_t length = *U16(children, at);
        at = Align4(at + length);
    }
}

}  // namespace

bool CFileVersionInfo::Load(const std::string& path) {
    fixed_ = {};
    code_page_ = 1252;
    strings_.clear();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return false;
    struct stat st {};
    std::vector<std::uint8_t> image;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
        static_cast<std::uint64_t>(st.st_size) <= kMaxImage) {
        image.resize(static_cast<std::size_t>(st.st_size));
        std::size_t done = 0;
        while (done < image.size()) {
            const ssize_t n = ::read(fd, image.data() + done, image.size() - done);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        image.resize(done);
    }
    ::close(fd);
    return LoadImage(image);
}

bool CFileVersionInfo::LoadImage(std::span<const std::uint8_t> image) {
    fixed_ = {};
    code_page_ = 1252;
    language_ = 0;
    strings_.clear();
    const auto resource = VersionResource(image);
    if (!resource) return false;
    const auto root = ReadBlock(*resource);
    if (!root || root->value.size() < sizeof(FixedFileInfo)) return false;
    std::uint32_t words[13];
    for (std::size_t i = 0; i < 13; ++i) words[i] = *U32(root->value, 4 * i);
    std::memcpy(&fixed_, words, sizeof fixed_);
    static_assert(sizeof(FixedFileInfo) == 52);

    bool have_translation = false;
    EachChild(root->children, [&](const Block& child) {
        if (child.key == "VarFileInfo") {
            EachChild(child.children, [&](const Block& var) {
                if (var.key == "Translation" && var.value.size() >= 4 && !have_translation) {
                    language_ = *U16(var.value, 0);
                    code_page_ = *U16(var.value, 2);
                    have_translation = true;
                }
            });
        } else if (child.key == "StringFileInfo") {
            EachChild(child.children, [&](const Block& table) {
                std::string key = table.key;
                for (char& c : key)
                    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                EachChild(table.children, [&](const Block& entry) {
                    std::size_t end = 0;
                    std::string value = Utf16(entry.value, 0, end);
                    strings_.emplace(key + "\\" + entry.key, std::move(value));
                });
            });
        }
    });
    return fixed_.signature == kFixedFileInfoSignature;
}

std::string CFileVersionInfo::GetValue(const std::string& name) const {
    char table[16];
    std::snprintf(table, sizeof table, "%04x%04x", language_, code_page_);
    const auto it = strings_.find(std::string(table) + "\\" + name);
    return it == strings_.end() ? std::string() : it->second;
}

}  // namespace nfx::console
