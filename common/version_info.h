#pragma once
// VersionInfoReader: the version resource of one program file, for the crash report's module list.
//
// A Windows program file (PE) carries its version in a resource: fixed numbers (file and product
// version, flags, operating system, type and subtype) and texts in one or more languages. The
// reader takes the first language and code page listed under "\VarFileInfo\Translation" and reads
// "CompanyName", "ProductName" and "FileDescription" of the string table named "%04x%04x" after
// them; any other value of that table is found by name (GetValue). Files of other formats (the ELF
// programs and libraries of this system) have no version resource: every field stays empty or zero.
//
// The reader is bounded by the bytes it has: every offset and length of the file is checked both
// ways before use, and nothing is allocated, so the crash handler may use a static reader. A
// reader is used by one thread at a time.

#include <cstddef>
#include <cstdint>
#include <span>

namespace nfx::common {

class VersionInfoReader {
public:
    static constexpr std::size_t kTextSize = 520;    // path and texts, with their terminator
    static constexpr std::size_t kMaxBlock = 65536;  // a version resource's length is 16 bits
    // Room for the longest text value a resource can hold (UTF-16 to UTF-8 at most triples a
    // unit), with its terminator.
    static constexpr std::size_t kMaxValueSize = kMaxBlock / 2 * 3 + 1;
    static constexpr std::size_t kFixedInfoWords = 13;

    VersionInfoReader() { Clear(); }

    // Reads the version resource of the file at path (open, pread, close). True when the file is
    // a PE file with a readable version resource; otherwise false, with every field empty or zero
    // (the path kept). The image checksum and time stamp are kept for any PE file.
    bool Load(const char* path);
    // The same from a file the caller opened (and keeps); the path stays empty.
    bool LoadFile(int fd);
    // The same from the bytes of a whole file.
    bool LoadImage(std::span<const std::uint8_t> image);
    // Empties every field.
    void Clear();

    // Copy a text into out, at most out.size() - 1 bytes (UTF-8, never a partial character) and a
    // terminator; nothing for an empty span.
    void GetPath(std::span<char> out) const { CopyText(path_, out); }
    void GetCompanyName(std::span<char> out) const { CopyText(company_, out); }
    void GetProductName(std::span<char> out) const { CopyText(product_, out); }
    void GetFileDescription(std::span<char> out) const { CopyText(description_, out); }
    // The four numbers, the most significant first ("3.8.0.1201" gives 3, 8, 0, 1201).
    void GetFileVersion(std::uint16_t (&out)[4]) const { CopyVersion(file_version_, out); }
    void GetProductVersion(std::uint16_t (&out)[4]) const { CopyVersion(product_version_, out); }
    // The thirteen words of the fixed part as stored, from its signature 0xFEEF04BD on; all zero
    // when the resource has no fixed part with that signature.
    void GetFixedInfo(std::uint32_t (&out)[kFixedInfoWords]) const;
    [[nodiscard]] bool HasFixedInfo() const { return fixed_[0] != 0; }
    // The first language and code page of the translation list (both 0 when it has none).
    [[nodiscard]] bool HasTranslation() const { return has_translation_; }
    [[nodiscard]] std::uint16_t Language() const { return language_; }
    [[nodiscard]] std::uint16_t CodePage() const { return code_page_; }
    // Copies the text value called name (ASCII, compared without regard to case) of the string
    // table of that language and code page into out, as the texts above; false, with out empty,
    // when the table or the value is missing. Walks the loaded resource, bounded by its length.
    bool GetValue(std::uint16_t language, std::uint16_t code_page, const char* name,
                  std::span<char> out) const;
    [[nodiscard]] std::uint32_t FileFlags() const { return file_flags_; }
    [[nodiscard]] std::uint32_t FileOs() const { return file_os_; }
    [[nodiscard]] std::uint32_t FileType() const { return file_type_; }
    [[nodiscard]] std::uint32_t FileSubtype() const { return file_subtype_; }
    // From the PE headers; 0 for other files.
    [[nodiscard]] std::uint32_t ImageChecksum() const { return checksum_; }
    [[nodiscard]] std::uint32_t ImageTimeStamp() const { return time_stamp_; }

    // What Load reads the file through: bytes at an offset, fewer at the end of the file.
    class Source {
    public:
        virtual std::size_t ReadAt(std::uint64_t offset, void* out, std::size_t n) const = 0;

    protected:
        ~Source() = default;
    };

private:
    bool LoadFrom(const Source& source);
    bool ParseBlock();
    static void CopyText(const char* text, std::span<char> out);
    static void CopyVersion(const std::uint16_t (&version)[4], std::uint16_t (&out)[4]);

    char path_[kTextSize];
    std::uint8_t block_[kMaxBlock];  // the version resource as loaded
    std::size_t block_size_ = 0;
    std::uint32_t fixed_[kFixedInfoWords];
    bool has_translation_ = false;
    std::uint16_t language_ = 0;
    std::uint16_t code_page_ = 0;
    std::uint16_t file_version_[4];
    std::uint16_t product_version_[4];
    std::uint32_t file_flags_ = 0;
    std::uint32_t file_os_ = 0;
    std::uint32_t file_type_ = 0;
    std::uint32_t file_subtype_ = 0;
    std::uint32_t checksum_ = 0;
    std::uint32_t time_stamp_ = 0;
    char company_[kTextSize];
    char product_[kTextSize];
    char description_[kTextSize];
};

}  // namespace nfx::common
