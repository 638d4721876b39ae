#pragma once
// Content categories (".cat", web content phrases) and erase lists (".era"): one text stream per
// category in a compound file, lines ended by LF:
//
//   [yyyy-mm-dd][hh:mm:ss:mmm]          time stamp of the save, never interpreted
//   [Category]
//   <name>
//   0xFE "[" <name> "](" <section> ")"   one per non-empty list, then "|item|item|...|"
//
// A ContentCategory is used by one thread at a time.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/clock.h"
#include "storage/records/group_tables.h"
#include "storage/records/stream_store.h"

namespace nfx::storage {

inline constexpr std::string_view kWebContentExtension = ".cat";
inline constexpr std::string_view kEraseExtension = ".era";
inline constexpr std::uint8_t kSectionMark = 0xFE;

// Section names in stream order.
inline constexpr std::string_view kCategorySections[] = {
    "Options", "Allow URL",     "Deny URL",      "Index 1",       "Index 2",
    "Body 1",  "Body 2",        "Search 1",      "Search 2",      "Erase 1",
    "Erase 2", "Include CType", "Include FType", "Exclude CType", "Exclude FType"};
// Option flag names in the order the "Options" section lists them.
inline constexpr std::string_view kCategoryOptions[] = {"Erase Web",  "Erase Email", "Erase IM",
                                                        "Erase News", "Erase Chat",  "Enable Urls",
                                                        "Enable Type"};

struct ContentCategory {
    explicit ContentCategory(std::string file = std::string(kGroupFile),
                             std::string_view stream_extension = kWebContentExtension)
        : storage_name(std::move(file)), extension(stream_extension) {}

    // Reads the stream of the named category (name + extension). Only sections whose bracket
    // name equals `category_name` are taken. false when the file cannot be opened or the stream
    // is missing or fails verification.
    bool Load(std::string_view category_name);
    // Rewrites the stream whole with a fresh time stamp and one commit. kStatusUnavailable when
    // the file cannot be opened; 0 otherwise.
    [[nodiscard]] Status Save();
    // Copies the name, the phrase lists "Index 1" to "Erase 2" and the five erase flags.
    void Assign(const ContentCategory& other);

    // The list of a section name of kCategorySections ("Options" is the options list), or
    // nullptr.
    [[nodiscard]] std::vector<std::string>* Section(std::string_view section);
    [[nodiscard]] const std::vector<std::string>* Section(std::string_view section) const;
    // The flag of an option name of kCategoryOptions, or nullptr.
    [[nodiscard]] bool* Option(std::string_view option);
    [[nodiscard]] const bool* Option(std::string_view option) const;

    bool operator==(const ContentCategory&) const = default;

    std::string storage_name;
    std::string extension;
    std::string name;
    std::vector<std::string> deny_url;
    std::vector<std::string> allow_url;
    std::vector<std::string> index1;  // exact phrases in title or header
    std::vector<std::string> index2;  // embedded phrases in title or header
    std::vector<std::string> body1;
    std::vector<std::string> body2;
    std::vector<std::string> search1;
    std::vector<std::string> search2;
    std::vector<std::string> erase1;  // erased from incoming content
    std::vector<std::string> erase2;
    std::vector<std::string> options;  // names of the set flags, built by Save, read by Load
    std::vector<std::string> include_ftype;
    std::vector<std::string> include_ctype;
    std::vector<std::string> exclude_ftype;
    std::vector<std::string> exclude_ctype;
    bool erase_web = false;
    bool erase_email = false;
    bool erase_news = false;
    bool erase_chat = false;
    bool erase_im = false;
    bool enable_urls = false;
    bool enable_type = false;
};

// Reads the sections of `category_name` from a category stream into `category` (lists appended,
// flags set from the options found). true when any section of that name was found.
bool ParseContentCategoryStream(std::span<const std::uint8_t> bytes, std::string_view category_name,
                                ContentCategory& category);
// The stream text of a category, stamped with `now`; the options list is built from the flags.
[[nodiscard]] std::vector<std::uint8_t> SerializeContentCategoryStream(
    const ContentCategory& category, const platform::SystemTime& now);

// A category of `file` (empty: "ichgroup.dfl") with `extension`, loaded when `category_name` is
// not empty (and named by it when the load succeeds).
[[nodiscard]] ContentCategory OpenCategory(std::string_view file, std::string_view category_name,
                                           std::string_view extension);
[[nodiscard]] ContentCategory OpenWebContentCategory(std::string_view file,
                                                     std::string_view category_name);
[[nodiscard]] ContentCategory OpenEraseCategory(std::string_view file,
                                                std::string_view category_name);
[[nodiscard]] ContentCategory GetWebContentCategory(std::string_view category_name);
[[nodiscard]] ContentCategory GetEraseCategory(std::string_view category_name);

// Appends the names of the file's streams that end with `extension`, without it.
[[nodiscard]] Status ListCategoryStreams(std::string_view file, std::string_view extension,
                                         std::vector<std::string>& names);
[[nodiscard]] Status ListWebContentCategories(std::vector<std::string>& names);
[[nodiscard]] Status ListEraseCategories(std::vector<std::string>& names);
// Removes the category's stream.
[[nodiscard]] Status DeleteCategoryStream(const ContentCategory& category);

}  // namespace nfx::storage
