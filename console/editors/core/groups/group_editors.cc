/*
 * Keeps the state and the save rules behind the group editors; messages to the user go through
 * EditorPrompter. In the editors that store to a file, Load turns the named group into rows or
 * text, the add and remove calls change them in memory, and Save checks the input, builds a
 * storage record and writes it through a newly opened table. Load also marks the group as
 * existing, which turns off the name-taken test that GroupNameTaken answers from a fresh
 * CGroupCatalog. The computer group editor instead gets its data from the caller and leaves the
 * result in its members. The content wizard loads in its constructor and stores in Finish.
 */
#include "console/editors/core/groups/group_editors.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <set>

#include "common/md5.h"
#include "console/shell/core/file_version_info.h"
#include "console/shell/core/utilities.h"
#include "platform/base/case_fold.h"
#include "storage/records/group_tables.h"
#include "storage/records/service_table.h"

namespace nfx::editors {
namespace {

using console::BoxIcon;

// Copies at most N - 1 bytes and leaves zeros behind them, so the text is terminated and no stale
// bytes reach the stored record. A field of 20 bytes takes 19 characters of a longer text. The
// text must not lie inside the field, which is cleared first.
template <std::size_t N>
void CopyText(char (&field)[N], std::string_view text) {
    std::memset(field, 0, N);
    std::memcpy(field, text.data(), std::min(text.size(), N - 1));
}

// The name checks every group editor makes on Save: the trimmed name is valid, and a new
// group's name is free in its type.
bool CheckNewName(EditorPrompter& prompter, std::string_view file, std::string_view type,
                  std::string_view name, bool is_new, BoxIcon name_icon,
                  std::string_view name_caption, std::string_view exists_text) {
    // The name must arrive trimmed; the callers do that. The form is tested first, so no catalogue
    // is opened for a name that could not be stored anyway.
    if (!IsValidGroupName(name)) {
        prompter.ShowMessage(kValidGroupName, name_caption, name_icon);
        return false;
    }
    // An existing group skips this test, because it would find itself and could not be saved under
    // its own name.
    if (is_new && GroupNameTaken(file, type, name)) {
        prompter.ShowMessage(exists_text, kGroupErrorCaption, BoxIcon::kWarning);
        return false;
    }
    return true;
}

// The cast is needed because isxdigit is undefined for negative values, which a signed char gives
// for bytes above 0x7F.
bool IsHexDigit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Removes dashes and blanks wherever they stand: "00-1A-2B" and "00 1A 2B" both become "001A2B".
// Other separators stay, so an address written with colons keeps 17 characters and fails the
// length test in Insert.
std::string StripMacText(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c != '-' && c != ' ') out.push_back(c);
    }
    return TrimBlanks(out);
}

}  // namespace

std::vector<std::string> TextToLines(std::string_view text) {
    return console::RichEditToStrings(text);
}

// Every line gets CR LF, the last one included: {"zip", "rar"} becomes "zip\r\nrar\r\n", and an
// empty list gives an empty text.
std::string LinesToText(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\r\n";
    return text;
}

bool GroupNameTaken(std::string_view file, std::string_view type, std::string_view name) {
    std::unique_ptr<CGroupCatalog> catalog;
    // A file the catalogue refuses counts as holding the name, so no new group is stored where the
    // existing names could not be read. A file that does not exist yet opens as an empty catalogue
    // and leaves the name free.
    if (CGroupCatalog::Open(file, catalog) != 0) return true;
    // The lookup covers built-in services too, so a new service cannot take the name of one.
    return catalog->GroupExists({std::string(type), std::string(name), 0});
}

// ---- application groups

storage::AppGroupItem BuildAppGroupItem(const AppRow& row) {
    storage::AppGroupItem item{};
    CopyText(item.name, row.name);
    // The stored path is in lower case, but the digest below is computed from row.path as it was
    // given: on a file system that tells letter case apart, the lower-case spelling may not name
    // the file.
    CopyText(item.path, platform::LowerAscii(row.path));
    CopyText(item.version, row.version.substr(0, 19));
    common::Md5Digest digest{};
    // A file that cannot be read gets 32 '0' characters, the same length as a real MD5 digest in
    // hex (16 bytes, two digits each).
    const std::string hex =
        common::Md5File(row.path, digest) ? common::BytesToHex(digest) : std::string(32, '0');
    CopyText(item.digest, hex);
    return item;
}

// Gives an empty text when no version information can be loaded; the application row is still
// added, with an empty version.
std::string ReadFileVersion(const std::string& path) {
    console::CFileVersionInfo info;
    if (!info.Load(path)) return {};
    return info.GetValue("FileVersion");
}

AppGroupEditor::AppGroupEditor(EditorPrompter& prompter, std::string file)
    : prompter_(prompter), file_(std::move(file)) {}

void AppGroupEditor::Load(std::string_view name) {
    storage::AppGroupTable table = storage::OpenAppGroupTable(file_);
    storage::AppGroup group;
    // The result of GetGroup is ignored below, so the group has to hold usable defaults before the
    // call.
    storage::ResetAppGroup(group);
    (void)table.GetGroup(name, group);
    complement_ = group.complement != 0;
    std::vector<AppRow> rows;
    for (const storage::AppGroupItem& item : group.items) {
        // The stored fields are fixed arrays that may be filled to the last byte; strnlen stops at
        // the array's end when there is no closing zero.
        rows.push_back({std::string(item.name, strnlen(item.name, sizeof item.name)),
                        std::string(item.path, strnlen(item.path, sizeof item.path)),
                        std::string(item.version, strnlen(item.version, sizeof item.version))});
    }
    AddRows(rows);
    name_ = std::string(name);
    // From here on Save treats the group as existing and no longer asks whether its name is free.
    new_group_ = false;
}

bool AppGroupEditor::AddLocation(std::string_view location) {
    constexpr std::string_view kCaption = "Definition Error";
    if (location.empty()) {
        prompter_.ShowMessage("Please enter a valid application Location", kCaption,
                              BoxIcon::kError);
        return false;
    }
    struct stat status {};
    const std::string path(location);
    // The file has to be reachable at this moment, since its version is read right after. Whatever
    // makes stat fail leads to the same message.
    if (::stat(path.c_str(), &status) != 0) {
        prompter_.ShowMessage("Application Location is not valid", kCaption, BoxIcon::kError);
        return false;
    }
    // Both separators count: "/opt/mail/client" gives the name "client", and a text without a
    // separator is its own name. A text that ends in a separator leaves no name and is refused
    // without a message.
    const std::size_t slash = path.find_last_of("/\\");
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.empty()) return false;
    AddRows({{name, path, ReadFileVersion(path)}});
    return true;
}

// Returns how many rows were new. Each row is compared with rows_ as it grows, so repeats inside
// the batch are dropped too: two equal rows given to an empty list return 1.
std::size_t AppGroupEditor::AddRows(const std::vector<AppRow>& rows) {
    std::size_t added = 0;
    for (const AppRow& row : rows) {
        if (std::find(rows_.begin(), rows_.end(), row) != rows_.end()) continue;
        rows_.push_back(row);
        ++added;
    }
    return added;
}

void AppGroupEditor::RemoveRow(std::size_t index) {
    // An index past the end is ignored, so the caller need not check the selection first.
    if (index < rows_.size()) rows_.erase(rows_.begin() + static_cast<std::ptrdiff_t>(index));
}

bool AppGroupEditor::Save(std::string_view typed_name, bool complement) {
    const std::string name = TrimBlanks(typed_name);
    if (!IsValidGroupName(name)) {
        prompter_.ShowMessage(kValidGroupName, kGroupErrorCaption, BoxIcon::kWarning);
        return false;
    }
    // This test sits between the two name tests and so fixes which message appears first.
    // CheckNewName makes both name tests in one go, so it does not fit here.
    if (rows_.empty()) {
        prompter_.ShowMessage("Please select atleast one valid application", kGroupErrorCaption,
                              BoxIcon::kWarning);
        return false;
    }
    if (new_group_ && GroupNameTaken(file_, kApplicationName, name)) {
        prompter_.ShowMessage(kNameExistsNoStop, kGroupErrorCaption, BoxIcon::kWarning);
        return false;
    }
    storage::AppGroup group;
    storage::ResetAppGroup(group);
    group.name = name;
    group.complement = complement ? 1 : 0;
    // Digests are computed here and not when a row is added, so each save reads the listed files
    // again and stores the digest of their present content.
    for (const AppRow& row : rows_) group.items.push_back(BuildAppGroupItem(row));
    // The table is opened after the checks, so the group goes into the table as it is stored now,
    // together with what other editors saved while this one was open.
    storage::AppGroupTable table = storage::OpenAppGroupTable(file_);
    if (table.SetGroup(group) != 0) {
        prompter_.ShowMessage("Unable to save group", kApplicationName, BoxIcon::kError);
        return false;
    }
    // The members change after the write has succeeded; a failed save leaves them as they were.
    name_ = name;
    complement_ = complement;
    return true;
}

// ---- service groups

std::string ProtocolText(std::uint16_t protocol) {
    // Gives the words ParseProtocolText accepts, so a loaded protocol can be saved again
    // unchanged: 6 shows as "TCP" and parses to 6 through 6, 47 shows as "47". The value 0 shows
    // as "ALL" because that span begins at 0.
    switch (protocol) {
        case 0:
            return "ALL";
        case 1:
            return "ICMP";
        case 6:
            return "TCP";
        case 17:
            return "UDP";
        default:
            return std::to_string(protocol);
    }
}

std::optional<std::pair<std::uint16_t, std::uint16_t>> ParseProtocolText(std::string_view text,
                                                                         EditorPrompter& prompter) {
    using platform::EqualsNoCase;
    if (EqualsNoCase(text, "TCP")) return std::pair<std::uint16_t, std::uint16_t>{6, 6};
    if (EqualsNoCase(text, "UDP")) return std::pair<std::uint16_t, std::uint16_t>{17, 17};
    if (EqualsNoCase(text, "ICMP")) return std::pair<std::uint16_t, std::uint16_t>{1, 1};
    // The one text that gives a span of several protocols; the other accepted texts give an equal
    // first and last value.
    if (EqualsNoCase(text, "ALL")) return std::pair<std::uint16_t, std::uint16_t>{0, 255};
    if (text.empty()) {
        prompter.ShowMessage("This protocol field can't be empty.", kGroupErrorCaption,
                             BoxIcon::kWarning);
        return std::nullopt;
    }
    // Read as a decimal number the way the dialog's conversion does: leading digits, sign
    // allowed; anything that is no number reads as 0.
    long value = 0;
    if (std::sscanf(std::string(text).c_str(), "%ld", &value) != 1) value = 0;
    // The range is tested before the value is narrowed to 16 bits. Otherwise 65542 would become 6
    // and pass as TCP.
    if (value < 1 || value > 255) {
        prompter.ShowMessage("Protocol value should be between 0 and 255.", kGroupErrorCaption,
                             BoxIcon::kWarning);
        return std::nullopt;
    }
    const auto protocol = static_cast<std::uint16_t>(value);
    return std::pair<std::uint16_t, std::uint16_t>{protocol, protocol};
}

ServiceGroupEditor::ServiceGroupEditor(EditorPrompter& prompter, std::string file)
    : prompter_(prompter), file_(std::move(file)) {}

void ServiceGroupEditor::Load(std::string_view name) {
    storage::ServiceTable table = storage::OpenServiceTable(file_);
    storage::ServiceGroup group;
    table.FindService(name, group);
    rows_.clear();
    for (std::uint32_t range : group.port_ranges) {
        // The first port is in the low 16 bits and the last in the high ones: 0x01BB0050 is port
        // 80 (0x0050) to 443 (0x01BB). Save packs the pair again through storage::PortRange.
        const auto first = static_cast<std::uint16_t>(range & 0xFFFFu);
        const auto last = static_cast<std::uint16_t>(range >> 16);
        // Equal ranges collapse into one row, the same rule AddRange keeps.
        if (std::find(rows_.begin(), rows_.end(), std::pair{first, last}) == rows_.end()) {
            rows_.emplace_back(first, last);
        }
    }
    protocol_text_ = ProtocolText(group.first_protocol);
    builtin_ = group.builtin;
    // Marks a service as built-in when its name is in the built-in set and no user-defined service
    // has that name, even if the record itself came with the flag at 0.
    if (builtin_ == 0 && table.builtins().count(std::string(name)) != 0 &&
        table.custom().count(std::string(name)) == 0) {
        builtin_ = 1;
    }
    remote_ = group.port_side == 1;
    name_ = std::string(name);
    new_group_ = false;
}

bool ServiceGroupEditor::AddRange(std::int64_t from, std::int64_t to) {
    constexpr std::string_view kCaption = "Port Error";
    // An end of 0 means a single port: 25 and 0 become 25 to 25. This has to come before the order
    // test, which would refuse 0 as smaller than 25.
    if (to == 0) to = from;
    // The limits are tested on the 64-bit values, because the casts below would turn 65536 into
    // port 0.
    if (from < 0 || to < 0 || from > 65535 || to > 65535) {
        prompter_.ShowMessage("Port value should be between 0 and 65535.", kCaption,
                              BoxIcon::kWarning);
        return false;
    }
    if (to < from) {
        prompter_.ShowMessage("'From' port should be less than or equal to 'To' port", kCaption,
                              BoxIcon::kWarning);
        return false;
    }
    const std::pair range{static_cast<std::uint16_t>(from), static_cast<std::uint16_t>(to)};
    // A range already listed is refused without a message. The pair has to match exactly, so 20 to
    // 30 and 25 to 25 can stand side by side.
    if (std::find(rows_.begin(), rows_.end(), range) != rows_.end()) return false;
    rows_.push_back(range);
    return true;
}

void ServiceGroupEditor::RemoveRow(std::size_t index) {
    if (index < rows_.size()) rows_.erase(rows_.begin() + static_cast<std::ptrdiff_t>(index));
}

bool ServiceGroupEditor::Save(std::string_view typed_name, std::string_view protocol_text,
                              bool remote) {
    const std::string name = TrimBlanks(typed_name);
    if (!IsValidGroupName(name)) {
        prompter_.ShowMessage(kValidGroupName, kPlainCaption, BoxIcon::kInformation);
        return false;
    }
    if (rows_.empty()) {
        prompter_.ShowMessage("Please select a valid Port Range", kPlainCaption,
                              BoxIcon::kInformation);
        return false;
    }
    if (new_group_ && GroupNameTaken(file_, kServiceName, name)) {
        prompter_.ShowMessage(kNameExists, kGroupErrorCaption, BoxIcon::kWarning);
        return false;
    }
    // The blanks are removed here because ParseProtocolText compares whole words, and " TCP" would
    // match none of them. It shows its own message on bad input, so the next line returns
    // silently.
    const auto protocol = ParseProtocolText(TrimBlanks(protocol_text), prompter_);
    if (!protocol) return false;
    storage::ServiceGroup group;
    group.name = name;
    group.builtin = builtin_;
    group.first_protocol = protocol->first;
    group.last_protocol = protocol->second;
    group.port_side = remote ? 1 : 0;
    for (const auto& [first, last] : rows_) {
        group.port_ranges.push_back(storage::PortRange(first, last));
    }
    // A built-in service's edited ports are stored as a user-defined service of its name,
    // which the table finds before the built-in one.
    group.builtin = 0;
    storage::ServiceTable table = storage::OpenServiceTable(file_);
    if (table.SetService(group) != 0) {
        prompter_.ShowMessage("Unable to save group", kServiceName, BoxIcon::kError);
        return false;
    }
    name_ = name;
    return true;
}

// ---- network groups

NetworkGroupEditor::NetworkGroupEditor(EditorPrompter& prompter, std::string file)
    : prompter_(prompter), file_(std::move(file)) {}

void NetworkGroupEditor::Load(std::string_view name) {
    storage::NetworkGroupTable table = storage::OpenNetworkGroupTable(file_);
    storage::NetworkGroup group;
    (void)table.GetGroup(name, group);
    complement_ = group.complement != 0;
    // Rows hold dotted text, which the lists can show as it is; Save parses it back into numbers.
    for (const auto& item : group.ranges) {
        ranges_.emplace_back(console::IpToString(item.first), console::IpToString(item.last));
    }
    for (const auto& item : group.networks) {
        networks_.emplace_back(console::IpToString(item.first), console::IpToString(item.mask));
    }
    new_group_ = false;
}

// Adds one address range and refuses a blank start without a message.
bool NetworkGroupEditor::AddRange(const AddressFields& from, const AddressFields& to) {
    if (from.blank()) return false;
    const std::uint32_t first = from.value();
    const std::uint32_t last = to.value() == 0 ? first : to.value();
    ranges_.emplace_back(console::IpToString(first), console::IpToString(last));
    return true;
}

bool NetworkGroupEditor::AddNetwork(const AddressFields& network, const AddressFields& mask) {
    // A network needs both its address and its mask; if either is blank nothing is added and no
    // message appears.
    if (network.blank() || mask.blank()) return false;
    networks_.emplace_back(console::IpToString(network.value()), console::IpToString(mask.value()));
    return true;
}

void NetworkGroupEditor::RemoveRange(std::size_t index) {
    if (index < ranges_.size()) ranges_.erase(ranges_.begin() + static_cast<std::ptrdiff_t>(index));
}

void NetworkGroupEditor::RemoveNetwork(std::size_t index) {
    if (index < networks_.size()) {
        networks_.erase(networks_.begin() + static_cast<std::ptrdiff_t>(index));
    }
}

bool NetworkGroupEditor::Save(std::string_view typed_name, bool complement) {
    const std::string name = TrimBlanks(typed_name);
    if (!IsValidGroupName(name)) {
        prompter_.ShowMessage(kValidGroupName, kPlainCaption, BoxIcon::kWarning);
        return false;
    }
    // One of the two lists is enough; a group may hold ranges, networks or both.
    if (ranges_.empty() && networks_.empty()) {
        prompter_.ShowMessage("Please enter a atleast one Network/Host group", kPlainCaption,
                              BoxIcon::kWarning);
        return false;
    }
    if (new_group_ && GroupNameTaken(file_, kNetworkName, name)) {
        prompter_.ShowMessage(kNameExists, kGroupErrorCaption, BoxIcon::kWarning);
        return false;
    }
    storage::NetworkGroup group;
    group.name = name;
    group.complement = complement ? 1 : 0;
    for (const auto& [from, to] : ranges_) {
        group.ranges.push_back(
            {ParseDottedAddress(from).value_or(0), ParseDottedAddress(to).value_or(0), 0});
    }
    for (const auto& [network, mask] : networks_) {
        group.networks.push_back(
            {ParseDottedAddress(network).value_or(0), 0, ParseDottedAddress(mask).value_or(0)});
    }
    storage::NetworkGroupTable table = storage::OpenNetworkGroupTable(file_);
    if (table.SetGroup(group) != 0) {
        prompter_.ShowMessage("Unable to save group", kNetworkName, BoxIcon::kError);
        return false;
    }
    complement_ = complement;
    return true;
}

// ---- web site groups

std::string CleanSitesText(std::string_view text) {
    std::string out;
    // Line breaks between sites have to survive, as they separate the entries; other white space
    // goes, even inside a line. " news.example \r\n wire .example" becomes
    // "news.example\r\nwire.example". Trimming first also removes line breaks at both ends.
    for (char c : TrimBlanks(text)) {
        if (c == '\r' || c == '\n') {
            out.push_back(c);
        } else if (std::isspace(static_cast<unsigned char>(c)) == 0) {
            out.push_back(c);
        }
    }
    return out;
}

std::string ToCrLf(std::string_view text) {
    std::string out;
    // The extra sixteenth leaves room for one added CR per 16 characters; a text with shorter
    // lines just makes the string grow again.
    out.reserve(text.size() + text.size() / 16);
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A CR is added only before an LF that has none: "a\nb" becomes "a\r\nb", while "a\r\nb"
        // stays as it is. The test looks at the input and not at the output, so "\n\n" becomes two
        // complete line ends.
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out.push_back('\r');
        out.push_back(text[i]);
    }
    return out;
}

bool CheckWebSiteSave(EditorPrompter& prompter, std::string_view file, std::string_view typed_name,
                      bool is_new) {
    // This does the name checks alone; nothing is stored here, so the caller saves the sites after
    // a true result.
    const std::string name = TrimBlanks(typed_name);
    return CheckNewName(prompter, file, kWebSiteName, name, is_new, BoxIcon::kInformation,
                        kPlainCaption, kNameExistsNoStop);
}

// ---- file type and content type groups

TypeGroupEditor::TypeGroupEditor(EditorPrompter& prompter, std::uint32_t type, std::string file)
    : prompter_(prompter), type_(type), file_(std::move(file)) {}

void TypeGroupEditor::Load(std::string_view name) {
    // Any type other than kTypeFileType works on the content type table. Save makes the same
    // choice, so a group goes back to the table it was read from.
    storage::TypeGroupTable table = type_ == kTypeFileType
                                        ? storage::OpenFileTypeGroupTable(file_)
                                        : storage::OpenContentTypeGroupTable(file_);
    title_ = type_ == kTypeFileType ? "File Type Group" : "Content Type Group";
    storage::TypeGroup group;
    (void)table.GetGroup(name, group);
    entries_text_ = LinesToText(group.items);
    new_group_ = false;
}

bool TypeGroupEditor::Save(std::string_view typed_name, std::string_view entries_text) {
    const std::string name = TrimBlanks(typed_name);
    // The display name serves twice: as the type in which the name must be free, and as the
    // caption when the write fails.
    const std::string_view type_name = type_ == kTypeFileType ? kFileTypeName : kContentTypeName;
    if (!CheckNewName(prompter_, file_, type_name, name, new_group_, BoxIcon::kInformation,
                      kPlainCaption, kNameExists)) {
        return false;
    }
    storage::TypeGroup group;
    group.name = name;
    group.items = TextToLines(entries_text);
    storage::TypeGroupTable table = type_ == kTypeFileType
                                        ? storage::OpenFileTypeGroupTable(file_)
                                        : storage::OpenContentTypeGroupTable(file_);
    if (table.SetGroup(group) != 0) {
        prompter_.ShowMessage("Unable to save group", type_name, BoxIcon::kError);
        return false;
    }
    // Keeps the text as typed, and only after the table has been written.
    entries_text_ = std::string(entries_text);
    return true;
}

// ---- computer groups

std::array<std::uint8_t, 6> ParseMacText(std::string_view text) {
    std::array<std::uint8_t, 6> mac{};
    // Six bytes need twelve hex digits; anything beyond them is cut off.
    const std::string digits = StripMacText(text).substr(0, 12);
    // Reads two digits per byte. The first condition is i < digits.size() with 1 added on both
    // sides. A single digit left over or a pair that is not hex ends the loop, and the remaining
    // bytes stay 0: "00-1A-2" gives 00 1A 00 00 00 00.
    for (std::size_t i = 0; i + 1 < digits.size() + 1 && i / 2 < mac.size(); i += 2) {
        if (i + 1 >= digits.size() || !IsHexDigit(digits[i]) || !IsHexDigit(digits[i + 1])) {
            break;
        }
        // Both characters were just tested as hex digits, so stoul cannot throw and the value fits
        // in one byte.
        mac[i / 2] = static_cast<std::uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16));
    }
    return mac;
}

std::string FormatMac(const std::array<std::uint8_t, 6>& mac) {
    // Six pairs and five dashes make 17 characters, plus the closing zero.
    char text[18];
    std::snprintf(text, sizeof text, "%02X-%02X-%02X-%02X-%02X-%02X", mac[0], mac[1], mac[2],
                  mac[3], mac[4], mac[5]);
    return text;
}

storage::ComputerEntry MakeComputerEntry(std::string_view name, std::string_view mac_text) {
    storage::ComputerEntry entry{};
    // Computer names are stored with at most 15 characters; a longer one is cut without a message.
    CopyText(entry.name, name.substr(0, 15));
    // has_mac separates an entry without an address from one whose address bytes are zero, so it
    // is set only when there is a text.
    if (!mac_text.empty()) {
        entry.has_mac = 1;
        const auto mac = ParseMacText(mac_text);
        std::memcpy(entry.mac, mac.data(), mac.size());
    }
    return entry;
}

// Both callbacks may be empty: Save then leaves out the name-in-use test, and Find reports that it
// got no address.
ComputerGroupEditor::ComputerGroupEditor(EditorPrompter& prompter, NameInUse name_in_use,
                                         Resolver resolver)
    : prompter_(prompter), name_in_use_(std::move(name_in_use)), resolver_(std::move(resolver)) {}

void ComputerGroupEditor::Load(const std::string& name, std::uint32_t kind,
                               const std::vector<storage::ComputerEntry>& computers) {
    // A name marks an existing group, for which Save does not call name_in_use_; an empty name
    // starts a new one.
    editing_ = !name.empty();
    name_ = name;
    kind_ = kind;
    // Only the kind that lists computers has rows to fill; for the others `computers` is ignored.
    if (kind != kComputerNames) return;
    for (const storage::ComputerEntry& entry : computers) {
        std::array<std::uint8_t, 6> mac{};
        std::memcpy(mac.data(), entry.mac, mac.size());
        AddRow(std::string(entry.name, strnlen(entry.name, sizeof entry.name)), FormatMac(mac));
    }
}

// Returns false for an empty value, with a message, and for a name already listed, without one;
// Insert and Find add their own message in the second case. Names are compared without regard to
// case, so "PC1" and "pc1" count as one computer. The row limit is not tested here, which leaves
// it to the callers.
bool ComputerGroupEditor::AddRow(std::string_view computer, std::string_view mac_text) {
    if (computer.empty() || mac_text.empty()) {
        prompter_.ShowMessage("Invalid computer name or MAC address", kPlainCaption,
                              BoxIcon::kError);
        return false;
    }
    for (const auto& row : rows_) {
        if (platform::EqualsNoCase(row.first, computer)) return false;
    }
    rows_.emplace_back(std::string(computer), std::string(mac_text));
    return true;
}

void ComputerGroupEditor::LimitMessage() {
    char text[64];
    std::snprintf(text, sizeof text, "Exceeded maximum items (%d) allowed in the list",
                  static_cast<int>(kMaxComputers));
    prompter_.ShowMessage(text, kPlainCaption, BoxIcon::kError);
}

bool ComputerGroupEditor::Insert(std::string_view computer, std::string_view mac_text) {
    // The limit has to be tested before AddRow, which would accept the row.
    if (rows_.size() >= kMaxComputers) {
        LimitMessage();
        return false;
    }
    if (computer.empty() || mac_text.empty()) return false;
    const std::string digits = StripMacText(mac_text);
    if (digits.size() != 12) {
        prompter_.ShowMessage("Invalid MAC address!", kPlainCaption, BoxIcon::kError);
        return false;
    }
    // Empty values were ruled out above, so a refusal by AddRow can only mean a repeated name. The
    // row holds the twelve characters without dashes, while Load and Find give the dashed form;
    // ParseMacText reads both.
    if (!AddRow(computer, digits)) {
        prompter_.ShowMessage("This computer name already exists in the list!", kPlainCaption,
                              BoxIcon::kError);
        return false;
    }
    return true;
}

bool ComputerGroupEditor::Find(std::string_view computer, std::string& mac_text) {
    if (computer.empty()) {
        prompter_.ShowMessage("Invalid computer name", kPlainCaption, BoxIcon::kError);
        return false;
    }
    if (rows_.size() >= kMaxComputers) {
        LimitMessage();
        return false;
    }
    // A missing resolver is treated like a lookup that found nothing.
    const auto mac = resolver_ ? resolver_(std::string(computer)) : std::nullopt;
    if (!mac) {
        prompter_.ShowMessage("Unable to get a valid MAC Adress", kPlainCaption, BoxIcon::kError);
        return false;
    }
    // Set before the row is added, so the caller receives the address even when the computer is
    // already in the list.
    mac_text = FormatMac(*mac);
    if (!AddRow(computer, mac_text)) {
        prompter_.ShowMessage("This computer name already exists in the list!", kPlainCaption,
                              BoxIcon::kError);
        return false;
    }
    return true;
}

void ComputerGroupEditor::AddBrowsed(const std::vector<storage::ComputerEntry>& computers) {
    for (const storage::ComputerEntry& entry : computers) {
        // Tested before each entry, so a long selection fills the list up to the limit and the
        // rest is dropped after a single message.
        if (rows_.size() >= kMaxComputers) {
            LimitMessage();
            return;
        }
        std::array<std::uint8_t, 6> mac{};
        std::memcpy(mac.data(), entry.mac, mac.size());
        const std::string name(entry.name, strnlen(entry.name, sizeof entry.name));
        // Looked up here first so that computers already listed are passed over quietly, unlike in
        // Insert and Find.
        const bool listed = std::any_of(rows_.begin(), rows_.end(), [&](const auto& row) {
            return platform::EqualsNoCase(row.first, name);
        });
        if (!listed) AddRow(name, FormatMac(mac));
    }
}

// Takes the indexes by value because it sorts its own copy; they may come in any order.
void ComputerGroupEditor::RemoveRows(std::vector<std::size_t> indexes) {
    std::sort(indexes.begin(), indexes.end());
    // Repeats have to go, or {1, 1} would remove row 1 and then the row that moved into its place.
    indexes.erase(std::unique(indexes.begin(), indexes.end()), indexes.end());
    // Removes from the highest index down, so the indexes still to come keep their meaning. With
    // rows A B C D and {1, 3}, D goes first and then B, leaving A and C; going upwards, D would
    // have moved to index 2 and stayed.
    for (auto it = indexes.rbegin(); it != indexes.rend(); ++it) {
        if (*it < rows_.size()) rows_.erase(rows_.begin() + static_cast<std::ptrdiff_t>(*it));
    }
}

void ComputerGroupEditor::RemoveAll() { rows_.clear(); }

bool ComputerGroupEditor::CheckAddress(const AddressFields& fields, std::string_view incomplete,
                                       std::string_view invalid, int control, int& focus) {
    if (!fields.complete()) {
        prompter_.ShowMessage(incomplete, kPlainCaption, BoxIcon::kInformation);
        focus = control;
        return false;
    }
    if (fields.value() == 0 || fields.value() == 0xFFFFFFFFu) {
        prompter_.ShowMessage(invalid, kPlainCaption, BoxIcon::kInformation);
        focus = control;
        return false;
    }
    return true;
}

bool ComputerGroupEditor::CheckMask(const AddressFields& fields, std::string_view incomplete,
                                    int& focus) {
    if (!fields.complete()) {
        prompter_.ShowMessage(incomplete, kPlainCaption, BoxIcon::kInformation);
        focus = kMaskControl;
        return false;
    }
    // A complete mask must also be one IsKnownNetmask accepts. As in CheckAddress, focus is
    // written only on failure and tells the caller which control to go to.
    if (!IsKnownNetmask(fields.value())) {
        prompter_.ShowMessage("Please enter the correct Subnet Mask address", kPlainCaption,
                              BoxIcon::kInformation);
        focus = kMaskControl;
        return false;
    }
    return true;
}

std::size_t CharacterCount(std::string_view text) {
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        // Counts UTF-8 characters by skipping continuation bytes, which have the bit form
        // 10xxxxxx. The letter é is stored as C3 A9: C3 is counted and A9 is not, so it adds one.
        return (static_cast<unsigned char>(c) & 0xC0u) != 0x80u;
    }));
}

bool ComputerGroupEditor::Save(const ComputerGroupInput& input, int& focus) {
    focus = 0;
    const std::string name = TrimBlanks(input.name);
    // Cleared so that addresses from an earlier save cannot remain under a kind that does not fill
    // them, such as the list of computers.
    start_ = end_ = network_ = mask_ = 0;
    kind_ = kComputerAddress;
    if (name.empty()) {
        prompter_.ShowMessage("Please enter Computer/Group Name", kPlainCaption,
                              BoxIcon::kInformation);
        focus = kGroupNameControl;
        return false;
    }
    // The limit counts characters and not bytes, so a name with accented letters may be as long as
    // a plain one.
    if (CharacterCount(name) > kMaximumSubjectName) {
        prompter_.ShowMessage(kLongNameText, kPlainCaption, BoxIcon::kInformation);
        focus = kGroupNameControl;
        return false;
    }
    const bool reserved = platform::EqualsNoCase(name, "Default User") ||
                          platform::EqualsNoCase(name, "Default Computer");
    // The two reserved names are refused for existing groups as well; whether another entry uses
    // the name is asked for new groups only.
    if (reserved || (!editing_ && name_in_use_ && name_in_use_(name))) {
        prompter_.ShowMessage("Computer name is already in use.\nPlease provide a new name.",
                              kPlainCaption, BoxIcon::kInformation);
        if (reserved) focus = kGroupNameControl;
        return false;
    }
    switch (input.kind) {
        case kComputerAddress: {
            // The || stops at the first failed check, so the user sees one message and focus
            // points to the control it is about.
            if (!CheckAddress(input.first, "Please enter the complete IP address",
                              "Please enter a valid IP address", kFirstAddressControl, focus) ||
                !CheckMask(input.mask, "Please enter the complete Subnet Mask address", focus)) {
                return false;
            }
            start_ = end_ = input.first.value();
            mask_ = input.mask.value();
            network_ = start_ & mask_;
            kind_ = kComputerAddress;
            break;
        }
        case kComputerRange: {
            if (!CheckAddress(input.first, "Please enter the complete Start IP address",
                              "Please enter a valid Start IP address", kFirstAddressControl,
                              focus) ||
                !CheckAddress(input.end, "Please enter the complete End IP address",
                              "Please enter a valid End IP address", kEndAddressControl, focus)) {
                return false;
            }
            const std::uint32_t start = input.first.value();
            const std::uint32_t end = input.end.value();
            if (start > end) {
                prompter_.ShowMessage(
                    "End IP Address should be greter than or equal to Begin IP Address",
                    kPlainCaption, BoxIcon::kInformation);
                focus = kEndAddressControl;
                return false;
            }
            if (!CheckMask(input.mask, "Please enter the complete Subnet Mask address", focus)) {
                return false;
            }
            const std::uint32_t mask = input.mask.value();
            if (!IsMaskValidForClass(start, mask)) {
                prompter_.ShowMessage("Invalid Subnet Mask for Start IP Address", kPlainCaption,
                                      BoxIcon::kInformation);
                focus = kMaskControl;
                return false;
            }
            if ((start & mask) != (end & mask)) {
                prompter_.ShowMessage(
                    "Invalid End IP Address. \nBoth Start IP and End IP should be part of the "
                    "same network.",
                    kPlainCaption, BoxIcon::kInformation);
                focus = kEndAddressControl;
                return false;
            }
            // The members are filled after the last test, so a refused range does not leave half
            // of its values behind.
            start_ = start;
            end_ = end;
            mask_ = mask;
            network_ = start & mask;
            kind_ = kComputerRange;
            break;
        }
        case kComputerSubnet: {
            if (!CheckAddress(input.first, "Please enter the complete Network address",
                              "Please enter a valid Network address", kFirstAddressControl,
                              focus) ||
                !CheckMask(input.mask, "Please enter the complete Mask address", focus)) {
                return false;
            }
            // A subnet is described by its address and mask alone; start_ and end_ keep the 0 set
            // above.
            network_ = input.first.value();
            mask_ = input.mask.value();
            kind_ = kComputerSubnet;
            break;
        }
        default: {
            // Rebuilt from the rows on each save; without the clear, a second save would append
            // the computers again.
            computers_.clear();
            for (const auto& [computer, mac] : rows_) {
                computers_.push_back(MakeComputerEntry(computer, mac));
            }
            kind_ = kComputerNames;
            break;
        }
    }
    name_ = name;
    return true;
}

// ---- content filter wizard

const std::array<WizardPageDef, 4>& WizardPages() {
    // The order matters, because ContentWizard picks pages by index: 0 to 2 for web content and 3
    // for erase content. Section names such as "Index 1" must be ones ContentCategory::Section
    // knows, since its result is dereferenced directly.
    static const std::array<WizardPageDef, 4> pages = {{
        {"CNfxPage4", 1041, "Web Content Filter Wizard (Header)",
         "Block access to the web page when the following phrases appear in the title or header",
         true, "Index 1", "Index 2"},
        {"CNfxPage5", 1043, "Web Content Filter Wizard (Body)",
         "Block access to the web page when the following phrases appear in the body", false,
         "Body 1", "Body 2"},
        {"CNfxPage7", 1045, "Web Content Filter Wizard (Search)",
         "Block the following phrases in web searches", false, "Search 1", "Search 2"},
        {"CNfxPage6", 1044, "Content Erase Filter (Incoming content)",
         "Erase content when the following phrases appear in the content \n(replace with '*'s)",
         true, "Erase 1", "Erase 2"},
    }};
    return pages;
}

ContentWizard::ContentWizard(EditorPrompter& prompter, std::uint32_t type, std::string name,
                             std::string file)
    : prompter_(prompter), type_(type), file_(std::move(file)), name_(std::move(name)) {
    // The numbers are indexes into WizardPages and also into exact_ and embedded_, so the erase
    // wizard uses slot 3 and not slot 0.
    pages_ =
        type_ == kTypeWebContent ? std::vector<std::size_t>{0, 1, 2} : std::vector<std::size_t>{3};
    // Done in the body because LoadCategory needs type_, file_ and name_ to be set already.
    const storage::ContentCategory category = LoadCategory();
    for (std::size_t page : pages_) {
        const WizardPageDef& def = WizardPages()[page];
        exact_[page] = LinesToText(*category.Section(def.exact_section));
        embedded_[page] = LinesToText(*category.Section(def.embedded_section));
    }
    typed_name_ = category.name;
    // A category that comes back with a name is treated as existing, so ValidateName lets it pass.
    if (!category.name.empty()) new_group_ = false;
}

storage::ContentCategory ContentWizard::LoadCategory() const {
    return type_ == kTypeWebContent ? storage::OpenWebContentCategory(file_, name_)
                                    : storage::OpenEraseCategory(file_, name_);
}

bool ContentWizard::ValidateName() {
    // Finish does not repeat this check, so for a new group it has to run before Finish.
    if (!new_group_) return true;
    const std::string name = TrimBlanks(typed_name_);
    const std::string_view type = type_ == kTypeWebContent ? kWebContentName : kEraseContentName;
    return CheckNewName(prompter_, file_, type, name, true, BoxIcon::kWarning, kGroupErrorCaption,
                        kNameExists);
}

std::string ContentWizard::Finish() {
    // Read again instead of keeping the copy from the constructor, so sections that are not on
    // this wizard's pages keep what is stored now. Only the two sections of each page are
    // replaced.
    storage::ContentCategory category = LoadCategory();
    // An existing category keeps its stored name whatever was typed; the typed name counts for a
    // new one.
    if (category.name.empty()) category.name = TrimBlanks(typed_name_);
    for (std::size_t page : pages_) {
        const WizardPageDef& def = WizardPages()[page];
        *category.Section(def.exact_section) = TextToLines(exact_[page]);
        *category.Section(def.embedded_section) = TextToLines(embedded_[page]);
    }
    // Without a name there is no stream to write, so an empty text is returned and nothing is
    // shown. After a failed save the result is empty too, but a message has appeared.
    if (category.name.empty()) return {};
    if (category.Save() != 0) {
        prompter_.ShowMessage("Unable to save group", kPlainCaption, BoxIcon::kError);
        return {};
    }
    // LoadCategory looks the category up by name_, so from here on it finds the one just stored.
    name_ = category.name;
    return category.name;
}

}  // namespace nfx::editors
