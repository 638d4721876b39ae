/*
 * Presents the groups of one store file as a single catalogue, whichever way each type is stored.
 * Applications, services, networks, file types and content types live in tables that Open loads
 * into memory; web content, erase content and web sites are streams that are listed and opened
 * from the file on each call. Type names are turned into bits by GroupTypeFromName, and those bits
 * choose the branch in listing, reading, copying and deleting. CopyGroup and DeleteGroup load a
 * table again before changing it, while listing and reading use the tables as last loaded.
 */
#include "console/editors/core/groups/group_catalog.h"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include "platform/base/case_fold.h"

namespace nfx::editors {
namespace {

using platform::EqualsNoCase;

// Pairs one type bit with its name, so that lookups in both directions share a single table.
struct TypeRow {
    std::uint32_t bit;
    std::string_view name;
};

// The order GroupTypeFromName tests the names in.
constexpr std::array<TypeRow, 9> kLookupOrder = {{{kTypeWebSite, kWebSiteName},
                                                  {kTypeApplication, kApplicationName},
                                                  {kTypeService, kServiceName},
                                                  {kTypeNetwork, kNetworkName},
                                                  {kTypeFileType, kFileTypeName},
                                                  {kTypeContentType, kContentTypeName},
                                                  {kTypeWebContent, kWebContentName},
                                                  {kTypeEraseContent, kEraseContentName},
                                                  {kTypeAll, kAllName}}};

// A table whose load failed is kept (empty) when its file cannot be opened or holds no such
// stream; a stream that is there but unreadable (integrity, newer version) fails the catalogue.
template <typename Table>
Status LoadTable(Table& table, std::string_view file, std::string_view stream) {
    const Status status = table.Load();
    if (status == 0) return 0;
    std::vector<std::string> names;
    if (storage::CurrentStreamStore().ListStreams(file, names) != 0) return 0;
    // The stream name is compared exactly, case included. A result of 0 therefore means "usable,
    // perhaps empty", which lets CopyGroup go on to store into a file that has no such stream yet.
    const bool present = std::any_of(names.begin(), names.end(),
                                     [&](const std::string& name) { return name == stream; });
    return present ? status : 0;
}

// Everything but web content gets the erase extension, so call it only for the two content types.
std::string_view CategoryExtension(std::uint32_t type) {
    return type == kTypeWebContent ? storage::kWebContentExtension : storage::kEraseExtension;
}

}  // namespace

// Compares type and name without regard to case and ignores the built-in mark, so a custom and a
// built-in service of the same name count as equal.
bool GroupEntry::operator==(const GroupEntry& other) const {
    return EqualsNoCase(type, other.type) && EqualsNoCase(name, other.name);
}

// An unknown name gives 0, which as a mask selects nothing. The name for all types is accepted
// here although GroupTypeName never returns it.
std::uint32_t GroupTypeFromName(std::string_view name) {
    for (const TypeRow& row : kLookupOrder) {
        if (EqualsNoCase(name, row.name)) return row.bit;
    }
    return 0;
}

std::string_view GroupTypeName(std::uint32_t type) {
    for (const TypeRow& row : kLookupOrder) {
        // The bit must be equal, not merely contained: a mask of two types has no name and gives
        // an empty view, as does kTypeAll.
        if (row.bit == type && row.bit != kTypeAll) return row.name;
    }
    return {};
}

// The eight single types in display order, which differs from the lookup order; the entry for all
// types is left out because a group has exactly one type.
std::vector<std::string> FillGroupTypeCombo() {
    return {std::string(kApplicationName),  std::string(kServiceName),
            std::string(kNetworkName),      std::string(kWebSiteName),
            std::string(kFileTypeName),     std::string(kWebContentName),
            std::string(kEraseContentName), std::string(kContentTypeName)};
}

bool IsStreamSafeGroupName(std::string_view name) {
    return std::none_of(name.begin(), name.end(), [](char c) {
        // Where char is signed, a byte such as 0xE9 would be negative and count as below 0x20; the
        // cast keeps accented letters allowed.
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7F || c == '/' || c == '\\' || c == ':' || c == '!';
    });
}

// Only the ends are trimmed: " My group\t" has its first kept character at 1 and its last at 8,
// giving the 8 characters "My group". A text of blanks alone gives an empty string.
std::string TrimBlanks(std::string_view text) {
    constexpr std::string_view kBlanks = " \t\r\n";
    const std::size_t first = text.find_first_not_of(kBlanks);
    if (first == std::string_view::npos) return {};
    const std::size_t last = text.find_last_not_of(kBlanks);
    return std::string(text.substr(first, last - first + 1));
}

// Expects a name that is already trimmed and does not check that. The limit counts bytes, not
// characters.
bool IsValidGroupName(std::string_view trimmed_name) {
    return !trimmed_name.empty() && trimmed_name.size() <= kMaxGroupName &&
           IsStreamSafeGroupName(trimmed_name);
}

// The tables are built from file_, and members are initialised in the order of their declaration,
// so file_ has to stay declared ahead of them.
CGroupCatalog::CGroupCatalog(std::string file)
    : file_(std::move(file)),
      applications_(file_, storage::kAppGroupStream),
      services_(file_),
      networks_(file_, storage::kNetworkGroupStream),
      file_types_(file_, storage::kFileTypeGroupStream),
      content_types_(file_, storage::kContentTypeGroupStream) {}

// "out" is assigned only after every table has loaded; on failure the caller's pointer keeps its
// old value.
Status CGroupCatalog::Open(std::string_view file, std::unique_ptr<CGroupCatalog>& out) {
    if (file.empty()) return storage::kStatusUnavailable;
    std::unique_ptr<CGroupCatalog> catalog(new CGroupCatalog(std::string(file)));
    const Status status = catalog->OpenTables();
    if (status != 0) return status;
    out = std::move(catalog);
    return 0;
}

Status CGroupCatalog::OpenTables() {
    // The first failing table ends the chain and its status is returned. A table whose stream is
    // absent counts as loaded, so a file with only some of the streams still opens.
    Status status = LoadTable(applications_, file_, storage::kAppGroupStream);
    if (status == 0) status = LoadTable(services_, file_, storage::kServiceStream);
    if (status == 0) status = LoadTable(networks_, file_, storage::kNetworkGroupStream);
    if (status == 0) status = LoadTable(file_types_, file_, storage::kFileTypeGroupStream);
    if (status == 0) status = LoadTable(content_types_, file_, storage::kContentTypeGroupStream);
    return status;
}

void CGroupCatalog::AppendStreamGroups(std::string_view extension, std::string_view type,
                                       std::vector<GroupEntry>& out) const {
    std::vector<std::string> names;
    // URL categories have a listing call of their own; the other stream types are told apart by
    // extension. The status is dropped in both cases, so a caller cannot tell a failed listing
    // from an empty one.
    if (extension == storage::kUrlCategoryExtension) {
        (void)storage::ListUrlCategories(file_, names);
    } else {
        (void)storage::ListCategoryStreams(file_, extension, names);
    }
    for (std::string& name : names) out.push_back({std::string(type), std::move(name), 0});
}

std::vector<GroupEntry> CGroupCatalog::ListGroups(std::uint32_t mask) const {
    return CollectGroups(mask, false);
}

// The order of the result is fixed by the order of these blocks, not by the mask.
// leave_out_builtins concerns services only, as no other type has built-in entries here.
std::vector<GroupEntry> CGroupCatalog::CollectGroups(std::uint32_t mask,
                                                     bool leave_out_builtins) const {
    std::vector<GroupEntry> out;
    auto add_names = [&out](std::string_view type, const std::vector<std::string>& names,
                            std::uint8_t builtin) {
        for (const std::string& name : names) out.push_back({std::string(type), name, builtin});
    };
    // One list is reused by all blocks, so each clears it before filling it; otherwise names of
    // one type would show up under the next.
    std::vector<std::string> names;
    if (mask & kTypeWebContent)
        AppendStreamGroups(storage::kWebContentExtension, kWebContentName, out);
    if (mask & kTypeEraseContent)
        AppendStreamGroups(storage::kEraseExtension, kEraseContentName, out);
    if (mask & kTypeApplication) {
        names.clear();
        (void)applications_.ListNames(names);
        add_names(kApplicationName, names, 0);
    }
    if (mask & kTypeNetwork) {
        names.clear();
        (void)networks_.ListNames(names);
        add_names(kNetworkName, names, 0);
    }
    if (mask & kTypeFileType) {
        names.clear();
        (void)file_types_.ListNames(names);
        add_names(kFileTypeName, names, 0);
    }
    if (mask & kTypeContentType) {
        names.clear();
        (void)content_types_.ListNames(names);
        add_names(kContentTypeName, names, 0);
    }
    if (mask & kTypeService) {
        names.clear();
        services_.ListCustomNames(names);
        add_names(kServiceName, names, 0);
        // Built-in services follow the custom ones and carry the mark 1, where every other entry
        // has 0.
        if (!leave_out_builtins) {
            names.clear();
            services_.ListBuiltinNames(names);
            add_names(kServiceName, names, 1);
        }
    }
    if (mask & kTypeWebSite) AppendStreamGroups(storage::kUrlCategoryExtension, kWebSiteName, out);
    return out;
}

bool CGroupCatalog::GroupExists(const GroupEntry& entry) const {
    // Lists just the entry's own type and searches that; an unknown type name gives mask 0, hence
    // an empty list and false.
    const std::vector<GroupEntry> listed = ListGroups(GroupTypeFromName(entry.type));
    return std::find(listed.begin(), listed.end(), entry) != listed.end();
}

// Returns the alternative that belongs to the type, and monostate for an unknown type or a mask of
// several. A failed lookup is not reported, so callers have to look at the object's name, as
// CopyGroup does when it takes an empty one for "not found".
GroupObject CGroupCatalog::CreateGroup(std::uint32_t type, std::string_view name) const {
    switch (type) {
        case kTypeApplication: {
            storage::AppGroup group;
            // Reset first, because the status of the lookup is dropped and the group is returned
            // whether or not GetGroup filled it.
            storage::ResetAppGroup(group);
            (void)applications_.GetGroup(name, group);
            return group;
        }
        case kTypeService: {
            storage::ServiceGroup group;
            services_.FindService(name, group);
            return group;
        }
        case kTypeFileType:
        case kTypeContentType: {
            storage::TypeGroup group;
            (void)(type == kTypeFileType ? file_types_ : content_types_).GetGroup(name, group);
            return group;
        }
        case kTypeNetwork: {
            storage::NetworkGroup group;
            (void)networks_.GetGroup(name, group);
            return group;
        }
        case kTypeWebContent:
        case kTypeEraseContent:
            return storage::OpenCategory(file_, name, CategoryExtension(type));
        case kTypeWebSite: {
            std::optional<storage::UrlCategory> category;
            // A category that cannot be opened is replaced by a fresh one tied to the same file,
            // so the caller still receives the expected alternative.
            if (storage::OpenUrlCategory(file_, name, category) != 0) {
                return storage::UrlCategory(file_);
            }
            return std::move(*category);
        }
        default:
            return std::monostate{};
    }
}

CopyResult CGroupCatalog::CopyGroup(std::string_view type_name, std::string_view name,
                                    const CGroupCatalog& source) {
    const std::uint32_t type = GroupTypeFromName(type_name);
    // Tested before the source is read. A name with outer blanks is refused, not trimmed, so the
    // stored name is always the one the caller passed. Whether this catalogue already has such a
    // group is not asked; callers who care call GroupExists first.
    if (!IsValidGroupName(name) || TrimBlanks(name) != name) return CopyResult::kInvalidName;
    GroupObject object = source.CreateGroup(type, name);
    if (std::holds_alternative<std::monostate>(object)) return CopyResult::kNotFound;

    // Table types: the table is read afresh so that what others stored since is kept.
    auto store = [&](auto& table, const auto& group) {
        // A stream that is present but unreadable ends the copy here, before SetGroup could write
        // a table in its place.
        if (LoadTable(table, file_, table.stream_name()) != 0) return CopyResult::kWriteFailed;
        return table.SetGroup(group) == 0 ? CopyResult::kCopied : CopyResult::kWriteFailed;
    };
    switch (type) {
        case kTypeApplication: {
            auto& group = std::get<storage::AppGroup>(object);
            if (group.name.empty()) return CopyResult::kNotFound;
            return store(applications_, group);
        }
        case kTypeNetwork: {
            auto& group = std::get<storage::NetworkGroup>(object);
            if (group.name.empty()) return CopyResult::kNotFound;
            return store(networks_, group);
        }
        case kTypeFileType:
        case kTypeContentType: {
            auto& group = std::get<storage::TypeGroup>(object);
            if (group.name.empty()) return CopyResult::kNotFound;
            return store(type == kTypeFileType ? file_types_ : content_types_, group);
        }
        case kTypeService: {
            auto& group = std::get<storage::ServiceGroup>(object);
            // Built-in services are reported as not found: only custom ones can be copied.
            if (group.name.empty() || group.builtin != 0) return CopyResult::kNotFound;
            if (LoadTable(services_, file_, storage::kServiceStream) != 0) {
                return CopyResult::kWriteFailed;
            }
            return services_.SetService(group) == 0 ? CopyResult::kCopied
                                                    : CopyResult::kWriteFailed;
        }
        case kTypeWebContent:
        case kTypeEraseContent: {
            const auto& from = std::get<storage::ContentCategory>(object);
            if (from.name.empty()) return CopyResult::kNotFound;
            // Opened in this catalogue's file under the requested name, then filled from the
            // source, so Save writes here and not to the source.
            storage::ContentCategory to =
                storage::OpenCategory(file_, name, CategoryExtension(type));
            to.Assign(from);
            return to.Save() == 0 ? CopyResult::kCopied : CopyResult::kWriteFailed;
        }
        case kTypeWebSite: {
            const auto& from = std::get<storage::UrlCategory>(object);
            if (from.name.empty()) return CopyResult::kNotFound;
            storage::UrlCategory to(file_);
            to.Assign(from);
            // Set after Assign, so the requested name holds whatever Assign put there.
            to.name = std::string(name);
            // Save reports success as true here, whereas the content category above reports it as
            // 0.
            return to.Save() ? CopyResult::kCopied : CopyResult::kWriteFailed;
        }
        default:
            // CreateGroup has already answered monostate for such types, so they return before the
            // switch.
            return CopyResult::kNotFound;
    }
}

// Removing a group that is not in its table counts as success, so deleting twice is harmless for
// the table types.
Status CGroupCatalog::DeleteGroup(std::string_view type_name, std::string_view name) {
    const std::uint32_t type = GroupTypeFromName(type_name);
    auto remove = [&](auto& table) -> Status {
        // Loaded again first, so that groups others have stored since are not lost when the table
        // is written. If the stream is present but unreadable, nothing is removed.
        const Status loaded = LoadTable(table, file_, table.stream_name());
        if (loaded != 0) return loaded;
        const Status status = table.RemoveGroup(name);
        // kStatusUnavailable is taken as "nothing to remove" and becomes 0; any other failure
        // reaches the caller.
        return status == storage::kStatusUnavailable ? 0 : status;
    };
    switch (type) {
        case kTypeApplication:
            return remove(applications_);
        case kTypeNetwork:
            return remove(networks_);
        case kTypeFileType:
            return remove(file_types_);
        case kTypeContentType:
            return remove(content_types_);
        case kTypeService: {
            const Status loaded = LoadTable(services_, file_, storage::kServiceStream);
            if (loaded != 0) return loaded;
            const Status status = services_.RemoveService(name);
            return status == storage::kStatusUnavailable ? 0 : status;
        }
        case kTypeWebContent:
        case kTypeEraseContent: {
            // The category is not read before it is deleted: file, extension and name are all that
            // is filled in.
            storage::ContentCategory category{file_, CategoryExtension(type)};
            category.name = std::string(name);
            return storage::DeleteCategoryStream(category);
        }
        case kTypeWebSite: {
            storage::UrlCategory category(file_);
            category.name = std::string(name);
            // This call answers with a bool, which is turned into a Status to match the other
            // branches.
            return storage::DeleteUrlCategory(category) ? 0 : storage::kStatusFail;
        }
        default:
            // An unknown type name has nothing to delete and is reported as success, unlike in
            // CopyGroup, where it is "not found".
            return 0;
    }
}

}  // namespace nfx::editors
