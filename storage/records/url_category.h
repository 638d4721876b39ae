#pragma once
// Web site groups: one stream per group, named by the group's name followed by ".uct", framed as
// named records: "Urls" (the addresses, each followed by CR LF, or the editor's raw text) and
// "Url Cat Name" (the group's name). Records of other names are kept and written back after
// these two.
//
// A UrlCategory is used by one thread at a time.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "storage/records/group_tables.h"
#include "storage/records/record_framing.h"
#include "storage/records/stream_store.h"

namespace nfx::storage {

inline constexpr std::string_view kUrlCategoryExtension = ".uct";
inline constexpr std::string_view kUrlsRecord = "Urls";
inline constexpr std::string_view kUrlCatNameRecord = "Url Cat Name";

// What one web site group stream holds.
struct UrlCategoryContent {
    std::string name;               // unchanged when the stream has no (or an empty) name record
    std::vector<std::string> urls;  // the parsed "Urls" payload
    std::uint32_t urls_offset = 0;  // stream position of the "Urls" payload
    std::uint32_t urls_length = 0;
    std::vector<KeptRecord> kept;  // records of other names, in stream order
};

// Splits a "Urls" payload: an address runs up to the first CR, NUL or the payload's end; the two
// bytes after it are skipped; empty addresses are dropped.
[[nodiscard]] std::vector<std::string> ParseUrlLines(std::span<const std::uint8_t> payload);

// Reads a group stream into `content` (fields of records not present stay as they are). false
// when the header is short or unsupported, a record header lacks its marker, or a payload runs
// past the end; what was read before stays.
[[nodiscard]] bool ParseUrlCategoryStream(std::span<const std::uint8_t> bytes,
                                          UrlCategoryContent& content);

// The stream of a group: "Urls" as a line list of `urls`, or as the raw text when one is given,
// then "Url Cat Name", then the kept records.
[[nodiscard]] std::vector<std::uint8_t> SerializeUrlCategoryStream(
    const UrlCategoryContent& content, const std::string* raw_urls_text = nullptr);

class UrlCategory {
public:
    explicit UrlCategory(std::string storage_name = std::string(kGroupFile))
        : storage_name_(std::move(storage_name)) {}

    [[nodiscard]] const std::string& GetStorageName() const { return storage_name_; }

    // Load the group's stream. A stream that is missing or fails verification loads as an
    // empty group (true); false when the file cannot be opened or the stream is malformed.
    // Load parses the addresses; LoadIndex only notes where the "Urls" payload lies.
    bool Load(std::string_view group_name);
    bool LoadIndex(std::string_view group_name);

    // Writes the stream from `name` and `urls`. false when the stream cannot be written.
    bool Save() const;
    // Writes the stream with the "Urls" record holding the text unchanged.
    bool SaveText(std::string_view text) const;

    // Copies the raw "Urls" payload found by the last LoadIndex into the buffer's front (not
    // terminated). 1 when the buffer is smaller than the payload or the stream cannot be read.
    [[nodiscard]] Status ReadUrlsText(std::span<std::uint8_t> buffer) const;

    // Copies name and addresses from another group.
    void Assign(const UrlCategory& other);

    std::string name;
    std::vector<std::string> urls;
    [[nodiscard]] std::uint32_t urls_length() const { return urls_length_; }
    [[nodiscard]] const std::vector<KeptRecord>& kept_records() const { return kept_; }

private:
    bool LoadStream(std::string_view group_name, bool parse_urls);
    [[nodiscard]] bool Write(const std::string* raw_text) const;

    std::string storage_name_;
    std::uint32_t urls_offset_ = 0;
    std::uint32_t urls_length_ = 0;
    std::vector<KeptRecord> kept_;
};

// The group of "ichgroup.dfl" by an indexing load; an empty name gives a new empty group. 0 with
// the group, 1 (nothing written) when the load fails.
[[nodiscard]] Status GetUrlCategory(std::string_view group_name, std::optional<UrlCategory>& out);
// The group of the named file by a parsing load. 1 for an empty file or group name or a failed
// load.
[[nodiscard]] Status OpenUrlCategory(std::string_view file, std::string_view group_name,
                                     std::optional<UrlCategory>& out);
// Appends the names of the file's groups (streams whose name ends with its first ".uct").
// 1 when the file cannot be opened.
[[nodiscard]] Status ListUrlCategories(std::string_view file, std::vector<std::string>& names);
// Removes the group's stream; false when that fails.
bool DeleteUrlCategory(const UrlCategory& group);

}  // namespace nfx::storage
