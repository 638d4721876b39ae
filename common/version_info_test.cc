/*
 * Checks the reader against a real resource library, against paths that have no version resource,
 * and against cut and altered copies of the library. Fixture supplies the raw bytes for the
 * in-memory tests, while the first test loads the same file by path. ExpectEmpty states what a
 * refused load must leave behind. Each test reuses one static reader over several loads, so it
 * also shows that nothing remains from the load before.
 */
#include "common/version_info.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace nfx::common {
namespace {

// version.dll: a resource-only library built by testdata/version_info/make_fixture.sh.
std::vector<std::uint8_t> Fixture() {
    // istreambuf_iterator takes the raw bytes, whitespace included. A file that cannot be opened
    // gives an empty vector.
    std::ifstream in(NFX_VERSION_FIXTURE, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string Company(const VersionInfoReader& reader) {
    char text[VersionInfoReader::kTextSize];
    reader.GetCompanyName(text);
    return text;
}

// Leaves out the time stamp and checksum, which a refused PE file may keep, and the path, which
// Load stores before it opens the file.
void ExpectEmpty(const VersionInfoReader& reader) {
    char text[VersionInfoReader::kTextSize];
    reader.GetCompanyName(text);
    EXPECT_STREQ(text, "");
    reader.GetProductName(text);
    EXPECT_STREQ(text, "");
    reader.GetFileDescription(text);
    EXPECT_STREQ(text, "");
    // Starts from nonzero numbers so that the test sees the getter write zeros. The sum is done in
    // int, so it is 0 only when all four are 0.
    std::uint16_t version[4] = {9, 9, 9, 9};
    reader.GetFileVersion(version);
    EXPECT_EQ(version[0] + version[1] + version[2] + version[3], 0);
    EXPECT_EQ(reader.FileFlags(), 0u);
    EXPECT_FALSE(reader.HasFixedInfo());
    EXPECT_FALSE(reader.HasTranslation());
    // The "x" shows that a failed GetValue empties the buffer itself.
    char value[VersionInfoReader::kTextSize] = "x";
    EXPECT_FALSE(reader.GetValue(0x0409, 1200, "CompanyName", value));
    EXPECT_STREQ(value, "");
}

TEST(VersionInfoReader, ReadsTheVersionResourceOfAProgramFile) {
    // The object holds a 64 KiB block besides its texts; static storage keeps that off the stack.
    static VersionInfoReader reader;
    ASSERT_TRUE(reader.Load(NFX_VERSION_FIXTURE));
    char text[VersionInfoReader::kTextSize];
    reader.GetPath(text);
    EXPECT_STREQ(text, NFX_VERSION_FIXTURE);
    EXPECT_EQ(Company(reader), "Zanthor Software");
    reader.GetProductName(text);
    EXPECT_STREQ(text, "Velmora");
    reader.GetFileDescription(text);
    EXPECT_STREQ(text, "Policy service test library");
    std::uint16_t version[4];
    reader.GetFileVersion(version);
    EXPECT_EQ((std::vector<int>{version[0], version[1], version[2], version[3]}),
              (std::vector<int>{3, 8, 0, 1201}));
    reader.GetProductVersion(version);
    EXPECT_EQ((std::vector<int>{version[0], version[1], version[2], version[3]}),
              (std::vector<int>{3, 8, 0, 0}));
    EXPECT_EQ(reader.FileFlags(), 2u);
    EXPECT_EQ(reader.FileOs(), 0x40004u);
    EXPECT_EQ(reader.FileType(), 2u);
    EXPECT_EQ(reader.FileSubtype(), 0u);

    // Any value of a string table by name, without regard to case, and the raw fixed part.
    ASSERT_TRUE(reader.HasTranslation());
    EXPECT_EQ(reader.Language(), 0x0409);
    EXPECT_EQ(reader.CodePage(), 1200);
    // "FileVersion" is missing as a text although the fixed part has the number. The last two rows
    // each change one half of the table name: 0x0407 asks for "040704b0" and 1252 for "040904e4".
    // All rows share the text buffer, so a miss must also clear the value found before it.
    const struct {
        std::uint16_t language, code_page;
        const char* name;
        bool found;
        const char* value;
    } values[] = {
        {0x0409, 1200, "FileDescription", true, "Policy service test library"},
        {0x0409, 1200, "productname", true, "Velmora"},
        {0x0409, 1200, "FileVersion", false, ""},
        {0x0407, 1200, "ProductName", false, ""},
        {0x0409, 1252, "ProductName", false, ""},
    };
    for (const auto& v : values) {
        SCOPED_TRACE(v.name);
        EXPECT_EQ(reader.GetValue(v.language, v.code_page, v.name, text), v.found);
        EXPECT_STREQ(text, v.value);
    }
    std::uint32_t fixed[VersionInfoReader::kFixedInfoWords];
    reader.GetFixedInfo(fixed);
    EXPECT_TRUE(reader.HasFixedInfo());
    EXPECT_EQ(fixed[0], 0xFEEF04BDu);
    EXPECT_EQ(fixed[2], 0x00030008u);  // file version, most significant word
    EXPECT_EQ(fixed[3], 1201u);

    // A caller buffer gets at most its size - 1 characters.
    char small[8];
    // Eight bytes leave room for seven characters, exactly the first word of "Zanthor Software".
    reader.GetCompanyName(small);
    EXPECT_STREQ(small, "Zanthor");
    // One byte holds only the terminator, which must replace the text from the call before.
    reader.GetCompanyName(std::span<char>(small, 1));
    EXPECT_STREQ(small, "");
}

TEST(VersionInfoReader, FilesWithoutAVersionResourceGiveEmptyFields) {
    static VersionInfoReader reader;
    // Each row fails at a different step: the ELF file opens but does not start with "MZ", the
    // missing file fails in open, and the folder opens but cannot be read, which the reader sees
    // as a short read.
    const struct {
        const char* name;
        std::string path;
    } files[] = {
        {"an ELF program", "/proc/self/exe"},
        {"a missing file", "/nonexistent/x.dll"},
        {"a folder", "/"},
    };
    for (const auto& f : files) {
        SCOPED_TRACE(f.name);
        EXPECT_FALSE(reader.Load(f.path.c_str()));
        ExpectEmpty(reader);
    }
    EXPECT_FALSE(reader.Load(nullptr));
    // 520 characters without room for a terminator: one more than the longest path Load accepts.
    const std::string overlong(VersionInfoReader::kTextSize, 'a');
    EXPECT_FALSE(reader.Load(overlong.c_str()));
    ExpectEmpty(reader);
}

TEST(VersionInfoReader, EveryCutOrDamageOfTheFileIsBounded) {
    // Every prefix of the file and every single-byte change must leave the reader consistent: the
    // fields come whole from the full file, or not at all.
    static VersionInfoReader reader;
    const std::vector<std::uint8_t> fixture = Fixture();
    // Also guards the loops below: with an empty fixture they would pass without testing anything.
    ASSERT_TRUE(reader.LoadImage(fixture));
    for (std::size_t size = 0; size < fixture.size(); ++size) {
        const bool found = reader.LoadImage(std::span<const std::uint8_t>(fixture.data(), size));
        if (!found) ExpectEmpty(reader);
    }
    std::vector<std::uint8_t> damaged = fixture;
    for (std::size_t at = 0; at < damaged.size(); ++at) {
        // The lowest and highest byte values push lengths, counts and offsets towards both ends of
        // their ranges.
        for (const std::uint8_t value : {std::uint8_t{0x00}, std::uint8_t{0xFF}}) {
            const std::uint8_t kept = damaged[at];
            damaged[at] = value;
            // A changed image may still load, for instance when the byte belongs to a text, so
            // only refusals are held to empty fields.
            if (!reader.LoadImage(damaged)) ExpectEmpty(reader);
            // Restores the byte so that each image differs from the fixture in one place only.
            damaged[at] = kept;
        }
    }
}

}  // namespace
}  // namespace nfx::common
