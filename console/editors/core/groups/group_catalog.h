#pragma once
// CGroupCatalog: every group of one group file ("ichgroup.dfl" or another compound file of the
// same layout) as uniform entries, whatever table or stream the group lives in. Five types live
// in shared tables of the file (application, service, network, file type, content type groups);
// web content, erase-content and web site groups live in one stream each, named after the group
// with the extension ".cat", ".era" or ".uct".
//
// The tables are read once, when the catalogue is opened; CopyGroup and DeleteGroup read the
// table they change afresh, so what other editors stored since is kept. Per-group streams are
// opened at the moment of use.
//
// Threads: a catalogue is used by one thread at a time.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "storage/records/content_category.h"
#include "storage/records/group_tables.h"
#include "storage/records/service_table.h"
#include "storage/records/url_category.h"

namespace nfx::editors {

using Status = platform::Status;

// Group type bits.
inline constexpr std::uint32_t kTypeApplication = 1;
inline constexpr std::uint32_t kTypeService = 2;
inline constexpr std::uint32_t kTypeWebContent = 4;
inline constexpr std::uint32_t kTypeFileType = 8;
inline constexpr std::uint32_t kTypeWebSite = 16;
inline constexpr std::uint32_t kTypeNetwork = 32;
inline constexpr std::uint32_t kTypeEraseContent = 64;
inline constexpr std::uint32_t kTypeContentType = 128;
inline constexpr std::uint32_t kTypeAll = 255;

inline constexpr std::string_view kApplicationName = "Application";
inline constexpr std::string_view kServiceName = "Service";
inline constexpr std::string_view kWebContentName = "Web Content";
inline constexpr std::string_view kFileTypeName = "File Type";
inline constexpr std::string_view kWebSiteName = "Web Site";
inline constexpr std::string_view kNetworkName = "Network";
inline constexpr std::string_view kEraseContentName = "Erase Content";
inline constexpr std::string_view kContentTypeName = "Content Type";
inline constexpr std::string_view kAllName = "<All>";

// Longest group name an editor accepts.
inline constexpr std::size_t kMaxGroupName = 25;

struct GroupEntry {
    std::string type;  // a display name of the table above
    std::string name;
    std::uint8_t builtin = 0;  // 1 for a built-in service (never stored, cannot be deleted)
    // Type and name compared without regard to letter case; the built-in flag takes no part.
    bool operator==(const GroupEntry& other) const;
};

// The type bit of a display name without regard to case, 255 for "<All>", 0 for any other text.
[[nodiscard]] std::uint32_t GroupTypeFromName(std::string_view name);
// The display name of one type bit; empty for any other value.
[[nodiscard]] std::string_view GroupTypeName(std::uint32_t type);
// The eight display names in the order the type choice lists offer them.
[[nodiscard]] std::vector<std::string> FillGroupTypeCombo();

// True when a group name may become (part of) a stream name: 1 to 25 characters after trimming
// is the caller's rule; this one refuses '/', '\', ':', '!' and control characters, which the
// compound file or the path rule of the stores would read differently.
[[nodiscard]] bool IsStreamSafeGroupName(std::string_view name);
// The name with blanks, tabs, CR and LF removed at both ends.
[[nodiscard]] std::string TrimBlanks(std::string_view text);
// A group name as the editors accept it: trimmed, 1 to 25 characters, stream-safe.
[[nodiscard]] bool IsValidGroupName(std::string_view trimmed_name);

// A group object of any type, as CreateGroup gives it.
using GroupObject =
    std::variant<std::monostate, storage::AppGroup, storage::ServiceGroup, storage::TypeGroup,
                 storage::NetworkGroup, storage::ContentCategory, storage::UrlCategory>;

enum class CopyResult {
    kCopied,
    kInvalidName,  // the name cannot be a group name here; nothing written
    kNotFound,     // the source has no such group (its stream cannot be read); nothing written
    kWriteFailed,  // the store refused the write; the stored group is unchanged
};

class CGroupCatalog {
public:
    // Opens the five tables of `file`. kStatusUnavailable for an empty name; kStatusFail (or the
    // store's status) when a table stream is present but fails its integrity check or has a
    // newer version: no catalogue then. A file that cannot be opened, or lacks a table stream,
    // gives empty tables.
    [[nodiscard]] static Status Open(std::string_view file, std::unique_ptr<CGroupCatalog>& out);

    [[nodiscard]] const std::string& file() const { return file_; }

    // Every group whose type bit is in the mask, built-in services included.
    [[nodiscard]] std::vector<GroupEntry> ListGroups(std::uint32_t mask) const;
    // The same, built-in services left out when asked, gathered type by type in the order web
    // content, erase content, application, network, file type, content type, service, web site.
    [[nodiscard]] std::vector<GroupEntry> CollectGroups(std::uint32_t mask,
                                                        bool leave_out_builtins) const;
    // True when ListGroups of the entry's type holds an equal entry.
    [[nodiscard]] bool GroupExists(const GroupEntry& entry) const;
    // A new group object of the type, filled from this file's group of that name when there is
    // one; std::monostate for an unknown type. Categories are loaded from the file now.
    [[nodiscard]] GroupObject CreateGroup(std::uint32_t type, std::string_view name) const;
    // Copies the group from `source` into this file (replacing one of that name). Names that
    // could not be group names are refused (kInvalidName) without writing.
    [[nodiscard]] CopyResult CopyGroup(std::string_view type_name, std::string_view name,
                                       const CGroupCatalog& source);
    // Deletes the group. Table types: the table is read afresh and written only when the group
    // existed. 0 deleted or absent; the store's status when a write or removal failed.
    [[nodiscard]] Status DeleteGroup(std::string_view type_name, std::string_view name);

private:
    explicit CGroupCatalog(std::string file);
    [[nodiscard]] Status OpenTables();
    void AppendStreamGroups(std::string_view extension, std::string_view type,
                            std::vector<GroupEntry>& out) const;

    std::string file_;
    storage::AppGroupTable applications_;
    storage::ServiceTable services_;
    storage::NetworkGroupTable networks_;
    storage::TypeGroupTable file_types_;
    storage::TypeGroupTable content_types_;
};

}  // namespace nfx::editors
