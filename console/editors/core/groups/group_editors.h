#pragma once
// The logic of the group editors: what each dialog holds, checks and stores. The dialogs in ui/
// only show this state and forward their controls' events. Every editor stores into its group
// file (normally "ichgroup.dfl") at once on Save and posts no command: policies that name a group
// pick it up when they are next applied.
//
// Messages go through an EditorPrompter; after any message the dialog stays open and nothing is
// stored. Threads: the window thread only.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "console/editors/core/editor_prompter.h"
#include "console/editors/core/groups/group_catalog.h"
#include "console/editors/core/groups/ipv4.h"
#include "storage/records/fixed_records.h"

namespace nfx::editors {

inline constexpr std::string_view kGroupErrorCaption = "Group Error";
inline constexpr std::string_view kValidGroupName = "Please enter a valid Group Name";
inline constexpr std::string_view kNameExists =
    "This Group Name already exists in the system. \nPlease provide another name.";
// The application and web site editors end this message without the full stop.
inline constexpr std::string_view kNameExistsNoStop =
    "This Group Name already exists in the system. \nPlease provide another name";

// The lines of a multi-line edit: each line (at most 256 characters read) trimmed of blanks at
// both ends, CR and LF removed; empty lines dropped.
[[nodiscard]] std::vector<std::string> TextToLines(std::string_view text);
// The lines, each followed by CR LF.
[[nodiscard]] std::string LinesToText(const std::vector<std::string>& lines);
// True when `file` has a group of that type and name (a fresh catalogue). A catalogue that
// cannot be built counts as taken: nothing may be stored over a file that fails its checks.
[[nodiscard]] bool GroupNameTaken(std::string_view file, std::string_view type,
                                  std::string_view name);

// ---- application groups

struct AppRow {
    std::string name;     // file name part of the path
    std::string path;     // full path as typed or found
    std::string version;  // "FileVersion", shown whole
    bool operator==(const AppRow&) const = default;
};

// The stored item of a row: path lower-cased, version cut to 19 characters, digest of the file
// read from the path as listed (32 "0" when it cannot be read), every byte after a NUL zero.
[[nodiscard]] storage::AppGroupItem BuildAppGroupItem(const AppRow& row);
// The "FileVersion" text of a program file's version resource; empty when it has none.
[[nodiscard]] std::string ReadFileVersion(const std::string& path);

class AppGroupEditor {
public:
    explicit AppGroupEditor(EditorPrompter& prompter, std::string file = "ichgroup.dfl");
    // Loads the stored group of that name (rows, complement); the editor then edits it.
    void Load(std::string_view name);
    // The program at `location`: refused with a message when empty or not an existing file.
    bool AddLocation(std::string_view location);
    // Appends the rows not listed yet; returns how many were appended.
    std::size_t AddRows(const std::vector<AppRow>& rows);
    void RemoveRow(std::size_t index);
    // Validates and stores; true when the group was stored.
    bool Save(std::string_view typed_name, bool complement);

    [[nodiscard]] const std::vector<AppRow>& rows() const { return rows_; }
    [[nodiscard]] bool is_new() const { return new_group_; }
    [[nodiscard]] bool complement() const { return complement_; }
    [[nodiscard]] const std::string& name() const { return name_; }

private:
    EditorPrompter& prompter_;
    std::string file_;
    std::string name_;
    std::vector<AppRow> rows_;
    bool new_group_ = true;
    bool complement_ = false;
};

// ---- service groups

class ServiceGroupEditor {
public:
    explicit ServiceGroupEditor(EditorPrompter& prompter, std::string file = "ichgroup.dfl");
    // Loads the user-defined service of that name, else the built-in one.
    void Load(std::string_view name);
    // Adds the range (a To of 0 is From); refuses ports above 65535 and To below From.
    bool AddRange(std::int64_t from, std::int64_t to);
    void RemoveRow(std::size_t index);
    bool Save(std::string_view typed_name, std::string_view protocol_text, bool remote);

    [[nodiscard]] const std::vector<std::pair<std::uint16_t, std::uint16_t>>& rows() const {
        return rows_;
    }
    [[nodiscard]] bool is_new() const { return new_group_; }
    [[nodiscard]] bool builtin() const { return builtin_ != 0; }
    [[nodiscard]] const std::string& protocol_text() const { return protocol_text_; }
    [[nodiscard]] bool remote() const { return remote_; }
    [[nodiscard]] const std::string& name() const { return name_; }

private:
    EditorPrompter& prompter_;
    std::string file_;
    std::string name_;
    std::vector<std::pair<std::uint16_t, std::uint16_t>> rows_;
    std::string protocol_text_;
    std::uint8_t builtin_ = 0;
    bool remote_ = true;
    bool new_group_ = true;
};

// "TCP" 6-6, "UDP" 17-17, "ICMP" 1-1, "ALL" 0-255 (any case), a decimal 1 to 255 as itself.
// Refusals show their message and give nothing.
[[nodiscard]] std::optional<std::pair<std::uint16_t, std::uint16_t>> ParseProtocolText(
    std::string_view text, EditorPrompter& prompter);
// The protocol box's text of a stored protocol.
[[nodiscard]] std::string ProtocolText(std::uint16_t protocol);

// ---- network groups

class NetworkGroupEditor {
public:
    explicit NetworkGroupEditor(EditorPrompter& prompter, std::string file = "ichgroup.dfl");
    void Load(std::string_view name);
    // Host range row (From, To; an empty or zero To is From); nothing when From is blank.
    bool AddRange(const AddressFields& from, const AddressFields& to);
    // Network row; nothing when either control is blank.
    bool AddNetwork(const AddressFields& network, const AddressFields& mask);
    void RemoveRange(std::size_t index);
    void RemoveNetwork(std::size_t index);
    bool Save(std::string_view typed_name, bool complement);

    // Rows as the lists show them: dotted texts.
    [[nodiscard]] const std::vector<std::pair<std::string, std::string>>& ranges() const {
        return ranges_;
    }
    [[nodiscard]] const std::vector<std::pair<std::string, std::string>>& networks() const {
        return networks_;
    }
    [[nodiscard]] bool is_new() const { return new_group_; }
    [[nodiscard]] bool complement() const { return complement_; }

private:
    EditorPrompter& prompter_;
    std::string file_;
    std::vector<std::pair<std::string, std::string>> ranges_;
    std::vector<std::pair<std::string, std::string>> networks_;
    bool new_group_ = true;
    bool complement_ = false;
};

// ---- web site groups

// The stored form of a site list: trimmed at both ends, every white-space character other than
// CR and LF turned into a blank, then every blank removed.
[[nodiscard]] std::string CleanSitesText(std::string_view text);
// Line ends of a text box ("\n") as the stored text has them ("\r\n").
[[nodiscard]] std::string ToCrLf(std::string_view text);
// Longest site text the editor takes, in characters.
inline constexpr std::size_t kSitesTextLimit = 1282952;

// The Save checks of the web site editor; true when the dialog may end with OK.
[[nodiscard]] bool CheckWebSiteSave(EditorPrompter& prompter, std::string_view file,
                                    std::string_view typed_name, bool is_new);

// ---- file type and content type groups

class TypeGroupEditor {
public:
    // type: kTypeFileType or kTypeContentType.
    TypeGroupEditor(EditorPrompter& prompter, std::uint32_t type,
                    std::string file = "ichgroup.dfl");
    // Loads the stored group; the title becomes "File Type Group" or "Content Type Group".
    void Load(std::string_view name);
    bool Save(std::string_view typed_name, std::string_view entries_text);

    [[nodiscard]] const std::string& title() const { return title_; }
    [[nodiscard]] const std::string& entries_text() const { return entries_text_; }
    [[nodiscard]] bool is_new() const { return new_group_; }

private:
    EditorPrompter& prompter_;
    std::uint32_t type_;
    std::string file_;
    std::string title_;
    std::string entries_text_;
    bool new_group_ = true;
};

// ---- computer groups

inline constexpr std::uint32_t kComputerAddress = 2;
inline constexpr std::uint32_t kComputerRange = 4;
inline constexpr std::uint32_t kComputerSubnet = 8;
inline constexpr std::uint32_t kComputerNames = 16;
inline constexpr std::size_t kMaxComputers = 16;

// The six bytes of a MAC text: "-" and blanks removed, trimmed, two hexadecimal digits a byte
// (at most 12 digits), stopping at the first pair that is not hexadecimal; the rest stay 0.
[[nodiscard]] std::array<std::uint8_t, 6> ParseMacText(std::string_view text);
// "%02X-%02X-%02X-%02X-%02X-%02X".
[[nodiscard]] std::string FormatMac(const std::array<std::uint8_t, 6>& mac);

// Control ids the computer group editor puts the focus on after a message.
inline constexpr int kFirstAddressControl = 1164;
inline constexpr int kEndAddressControl = 1165;
inline constexpr int kMaskControl = 1169;
inline constexpr int kGroupNameControl = 1163;

// A policy subject's name (a local user or a computer group) holds at most this many characters:
// its property view keeps it in a 128-byte field. A longer name is refused with kLongNameText.
inline constexpr std::size_t kMaximumSubjectName = 127;
inline constexpr std::string_view kLongNameText =
    "The name is too long.\nPlease provide a name of at most 127 characters.";
// The characters of a UTF-8 text (its bytes that do not continue a character).
[[nodiscard]] std::size_t CharacterCount(std::string_view text);

struct ComputerGroupInput {
    std::string name;
    std::uint32_t kind = kComputerAddress;  // the selected radio button
    AddressFields first;                    // address, start or network
    AddressFields end;
    AddressFields mask;
};

class ComputerGroupEditor {
public:
    using NameInUse = std::function<bool(const std::string&)>;
    using Resolver = std::function<std::optional<std::array<std::uint8_t, 6>>(const std::string&)>;

    ComputerGroupEditor(EditorPrompter& prompter, NameInUse name_in_use, Resolver resolver);

    // Editing: the caller's stored group (rows from its computers when of kind 16).
    void Load(const std::string& name, std::uint32_t kind,
              const std::vector<storage::ComputerEntry>& computers);
    // "Insert": nothing for an empty edit; refusals as the dialog words them. True when added.
    bool Insert(std::string_view computer, std::string_view mac_text);
    // "Find": resolves the name's MAC; true when added. `mac_text` receives the MAC shown.
    bool Find(std::string_view computer, std::string& mac_text);
    // "Browse Network": adds the ticked computers up to the limit (the limit message once).
    void AddBrowsed(const std::vector<storage::ComputerEntry>& computers);
    void RemoveRows(std::vector<std::size_t> indexes);
    void RemoveAll();
    // "&Add"/"Save": true when every check passed; the results are then in the accessors.
    // `focus` receives the control to focus after a message (0: none).
    bool Save(const ComputerGroupInput& input, int& focus);

    [[nodiscard]] const std::vector<std::pair<std::string, std::string>>& rows() const {
        return rows_;
    }
    [[nodiscard]] bool editing() const { return editing_; }
    [[nodiscard]] const std::string& name() const { return name_; }
    [[nodiscard]] std::uint32_t kind() const { return kind_; }
    [[nodiscard]] std::uint32_t start() const { return start_; }
    [[nodiscard]] std::uint32_t end() const { return end_; }
    [[nodiscard]] std::uint32_t network() const { return network_; }
    [[nodiscard]] std::uint32_t mask() const { return mask_; }
    [[nodiscard]] const std::vector<storage::ComputerEntry>& computers() const {
        return computers_;
    }

private:
    bool AddRow(std::string_view computer, std::string_view mac_text);
    void LimitMessage();
    bool CheckAddress(const AddressFields& fields, std::string_view incomplete,
                      std::string_view invalid, int control, int& focus);
    bool CheckMask(const AddressFields& fields, std::string_view incomplete, int& focus);

    EditorPrompter& prompter_;
    NameInUse name_in_use_;
    Resolver resolver_;
    std::vector<std::pair<std::string, std::string>> rows_;  // name, MAC text
    bool editing_ = false;
    std::string name_;
    std::uint32_t kind_ = kComputerAddress;
    std::uint32_t start_ = 0;
    std::uint32_t end_ = 0;
    std::uint32_t network_ = 0;
    std::uint32_t mask_ = 0;
    std::vector<storage::ComputerEntry> computers_;
};

// A computer entry from a row: name cut to 15 characters, the MAC when the text is not empty.
[[nodiscard]] storage::ComputerEntry MakeComputerEntry(std::string_view name,
                                                       std::string_view mac_text);

// ---- content filter wizard

struct WizardPageDef {
    std::string_view class_name;
    int dialog_id;
    std::string_view caption;
    std::string_view prompt;
    bool has_name;
    std::string_view exact_section;
    std::string_view embedded_section;
};
// Header, Body, Search (web content) and Erase.
[[nodiscard]] const std::array<WizardPageDef, 4>& WizardPages();

class ContentWizard {
public:
    // type: kTypeWebContent (pages Header, Body, Search) or kTypeEraseContent (page Erase).
    ContentWizard(EditorPrompter& prompter, std::uint32_t type, std::string name,
                  std::string file = "ichgroup.dfl");
    // The pages of this wizard (indexes into WizardPages()).
    [[nodiscard]] const std::vector<std::size_t>& pages() const { return pages_; }
    // The texts of a page's two boxes, one phrase a line.
    [[nodiscard]] std::string& exact_text(std::size_t page) { return exact_[page]; }
    [[nodiscard]] std::string& embedded_text(std::size_t page) { return embedded_[page]; }
    [[nodiscard]] const std::string& typed_name() const { return typed_name_; }
    void set_typed_name(std::string name) { typed_name_ = std::move(name); }
    [[nodiscard]] bool is_new() const { return new_group_; }
    // Leaving the name page (Next on Header, Finish on Erase): the new name's checks.
    bool ValidateName();
    // Finish: stores the category when the group has a name; the final name, or empty.
    std::string Finish();

private:
    storage::ContentCategory LoadCategory() const;

    EditorPrompter& prompter_;
    std::uint32_t type_;
    std::string file_;
    std::string name_;
    std::string typed_name_;
    bool new_group_ = true;
    std::vector<std::size_t> pages_;
    std::array<std::string, 4> exact_;
    std::array<std::string, 4> embedded_;
};

}  // namespace nfx::editors
