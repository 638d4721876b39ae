/*
 * Prints stored streams as readable text. DumpStore lists the streams of a store, reads each one
 * even if its check fails, prints a heading with its state and passes the bytes to DumpStream,
 * which picks a printer from the stream name alone. The printers run the library's own parsers,
 * print the records those produce and then let Incomplete say why parsing stopped, so a damaged
 * stream still shows its readable part. StoreFromArgument and DescribeUnreadableStore do the work
 * around a dump: finding the store and explaining why it does not open.
 */
#include "storage/records/config_dump.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "common/system_error.h"
#include "platform/base/case_fold.h"
#include "platform/base/paths.h"
#include "storage/byte_io.h"
#include "storage/integrity.h"
#include "storage/records/adapter_group.h"
#include "storage/records/adapter_store.h"
#include "storage/records/app_trust.h"
#include "storage/records/content_category.h"
#include "storage/records/group_tables.h"
#include "storage/records/internal/mac_text.h"
#include "storage/records/rule_streams.h"
#include "storage/records/service_table.h"
#include "storage/records/url_category.h"
#include "storage/records/user_record.h"
#include "storage/storage_file.h"
#include "storage/storage_manager.h"

namespace nfx::storage {
namespace {

// Bytes shown for a stream or record of unknown content.
constexpr std::size_t kHexDumpLimit = 256;

// Escapes quotes, backslashes and control bytes, so a stored value can neither end its quotes
// early nor break the line. A value of a, a quote and a line feed prints as "a\"\x0A". Bytes from
// 0x80 up pass unchanged, which keeps UTF-8 text legible.
std::string Quoted(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        // Without the unsigned cast, bytes from 0x80 up would be negative where char is signed,
        // pass the test for less than 0x20 and be escaped.
        const auto byte = static_cast<unsigned char>(c);
        if (byte == '"' || byte == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20 || byte == 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof(escaped), "\\x%02X", byte);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

std::string QuotedList(const std::vector<std::string>& list) {
    std::string out = "[";
    // The separator goes before every item but the first, so an empty list prints as [].
    for (std::size_t i = 0; i < list.size(); ++i) out += (i ? ", " : "") + Quoted(list[i]);
    return out + "]";
}

// Prints at most kHexDumpLimit bytes and marks a longer input with " ...". An input of exactly 256
// bytes is shown whole, without the mark.
std::string Hex(std::span<const std::uint8_t> bytes) {
    std::string out;
    // Exactly enough for a space, two digits and the terminating NUL.
    char pair[4];
    for (std::size_t i = 0; i < std::min(bytes.size(), kHexDumpLimit); ++i) {
        std::snprintf(pair, sizeof(pair), "%s%02X", i ? " " : "", bytes[i]);
        out += pair;
    }
    if (bytes.size() > kHexDumpLimit) out += " ...";
    return out;
}

// Widening to 64 bits also makes byte-sized fields print as digits; sent straight to the stream, a
// byte would come out as a character.
std::string Number(std::uint64_t value) { return std::to_string(value); }

std::string HexNumber(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof(text), "0x%X", value);
    return text;
}

// Takes the address as a number with the first octet in the top byte: 0xC0A80101 prints as
// 192.168.1.1. The longest result has 15 characters, which fits the buffer.
std::string Address(std::uint32_t ip) {
    char text[20];
    std::snprintf(text, sizeof(text), "%u.%u.%u.%u", ip >> 24, (ip >> 16) & 0xFF, (ip >> 8) & 0xFF,
                  ip & 0xFF);
    return text;
}

// A range packs its first port into the low 16 bits and its last into the high 16. 0x1F911F90
// prints as 8080-8081, while 0x01BB01BB has equal halves and prints as 443.
std::string Ports(std::uint32_t range) {
    const std::uint32_t first = range & 0xFFFF;
    const std::uint32_t last = range >> 16;
    return first == last ? Number(first) : Number(first) + "-" + Number(last);
}

std::string PortList(const std::vector<std::uint32_t>& ranges) {
    std::string out;
    for (std::size_t i = 0; i < ranges.size(); ++i) out += (i ? ", " : "") + Ports(ranges[i]);
    return out;
}

std::string NumberList(const std::vector<std::uint32_t>& values) {
    std::string out = "[";
    for (std::size_t i = 0; i < values.size(); ++i) out += (i ? ", " : "") + Number(values[i]);
    return out + "]";
}

// Called after the records are printed, so its line marks the place where they stop. The status is
// tested before the complete flag because a refused stream needs the reason for the refusal, not
// the note about an early end. A stream read whole adds nothing.
void Incomplete(const ParseResult& result, std::ostream& out) {
    if (result.status == kStatusUnavailable) {
        out << "  refused: version " << result.version << " is newer than this reader knows\n";
    } else if (result.status != 0) {
        out << "  refused: bad header\n";
    } else if (!result.complete) {
        out << "  (the stream ends or contradicts itself here; the rest is not read)\n";
    }
}

// Shared by the "Firewall Rules2" record and the traffic rule stream, so a rule reads the same in
// both. Codes such as direction, type and limit mode are printed as the stored numbers, and
// marking appears as its switch, a slash and the code in hex.
std::string RuleText(const TrafficRule& rule) {
    const std::uint32_t in_limit = rule.inbound_limit_kbps;
    const std::uint32_t out_limit = rule.outbound_limit_kbps;
    const std::uint32_t in_rate = rule.inbound_rate_kbps;
    const std::uint32_t out_rate = rule.outbound_rate_kbps;
    const std::uint32_t first_hour = rule.first_hour;
    const std::uint32_t last_hour = rule.last_hour;
    const std::uint32_t position = rule.list_position;
    return "direction " + Number(rule.direction) + ", type " + Number(rule.rule_type) + ", hours " +
           Number(first_hour) + "-" + Number(last_hour) + ", service " +
           Quoted(FixedFieldText(rule.service)) + ", applications " +
           Quoted(FixedFieldText(rule.application_group)) + ", local " +
           Quoted(FixedFieldText(rule.local_network_group)) + ", remote " +
           Quoted(FixedFieldText(rule.remote_network_group)) + ", marking " +
           Number(rule.marking_on) + "/" + HexNumber(rule.marking_code) + ", limit mode " +
           Number(rule.limit_mode) + " in/out " + Number(in_limit) + "/" + Number(out_limit) +
           " KB/s, rate in/out " + Number(in_rate) + "/" + Number(out_rate) + " KB/s, position " +
           Number(position);
}

// Prints the role, order and present fields as stored, with no check against the adapters of the
// running machine.
void DumpAdapters(std::span<const std::uint8_t> bytes, std::ostream& out) {
    std::vector<AdapterRecord> records;
    const ParseResult result = ParseAdapterStream(bytes, records);
    for (const AdapterRecord& record : records) {
        const std::uint32_t instance = record.instance;
        const std::uint32_t role = record.role;
        const std::uint32_t order = record.order;
        const std::uint32_t present = record.present;
        out << "  adapter " << instance << " " << Quoted(FixedFieldText(record.name)) << " role "
            << role << " order " << order << " present " << present << " mac "
            << internal::MacText(record.mac) << "\n";
    }
    Incomplete(result, out);
}

// The version line is written before any group and also after a refusal, so the reader sees which
// version the parser met.
void DumpAppGroups(std::span<const std::uint8_t> bytes, std::ostream& out) {
    GroupMap<AppGroup> groups;
    const ParseResult result = ParseAppGroupStream(bytes, groups);
    out << "  version " << result.version << "\n";
    for (const auto& [name, group] : groups) {
        out << "  group " << Quoted(name) << " complement " << group.complement << "\n";
        for (const AppGroupItem& item : group.items) {
            out << "    program " << Quoted(FixedFieldText(item.name)) << " path "
                << Quoted(FixedFieldText(item.path)) << " version "
                << Quoted(FixedFieldText(item.version)) << " digest "
                << Quoted(FixedFieldText(item.digest)) << "\n";
        }
    }
    Incomplete(result, out);
}

// Serves both the file type and the content type stream, which share one layout; the stream
// heading tells them apart.
void DumpTypeGroups(std::span<const std::uint8_t> bytes, std::ostream& out) {
    GroupMap<TypeGroup> groups;
    const ParseResult result = ParseTypeGroupStream(bytes, groups);
    out << "  version " << result.version << "\n";
    for (const auto& [name, group] : groups) {
        out << "  group " << Quoted(name) << " " << QuotedList(group.items) << "\n";
    }
    Incomplete(result, out);
}

// Ranges and networks use the same item type but different fields: a range is read from first and
// last, a network from first and mask. Printing last for a network would show a field that this
// form does not rely on.
void DumpNetworkGroups(std::span<const std::uint8_t> bytes, std::ostream& out) {
    GroupMap<NetworkGroup> groups;
    const ParseResult result = ParseNetworkGroupStream(bytes, groups);
    out << "  version " << result.version << "\n";
    for (const auto& [name, group] : groups) {
        out << "  group " << Quoted(name) << " complement " << group.complement << "\n";
        for (const NetworkGroupItem& item : group.ranges) {
            out << "    range " << Address(item.first) << " - " << Address(item.last) << "\n";
        }
        for (const NetworkGroupItem& item : group.networks) {
            out << "    network " << Address(item.first) << " mask " << Address(item.mask) << "\n";
        }
    }
    Incomplete(result, out);
}

// Record names of the adapter group and web site group streams by payload kind.
constexpr std::string_view kTextRecords[] = {
    "Url Cat Name",           "Adapter GrpName",         "Disarm mail Group",
    "Enable Content Group",   "Disable Code Group",      "Erase Code Group",
    "Content Encoding Group", "Content Filetypes Group", "Blk BI Overide Url Group"};
// These names are compared with the names in the stream, letter case aside, so a changed spelling
// here sends the record to the hex form. A flag is printed as a number only when its payload is
// exactly one byte.
constexpr std::string_view kFlagRecords[] = {
    "Global Filtering", "Disarm mail", "Content Filetypes", "Enable Content Scanning",
    "Disable Code",     "Erase Code",  "Content Endcoding"};
// Payloads of these records are read as a row of 32-bit values, so even a single value prints in
// brackets, as in [39].
constexpr std::string_view kNumberRecords[] = {
    "Firewall Options",     "Record User",   "Record Size",     "Log Optimizations",
    "Buffer Optimizations", "Record Append", "Adapter GrpId",   "Adapter GrpType",
    "Adapter GrpUsers",     "Record Status", "Record Mode",     "Record Stop Reason",
    "Report Enable",        "Alert Options", "Report History",  "App Checking",
    "Server Type",          "Default User",  "Trust Settings2", "Trust Settings"};

// One record of a named-record stream.
void DumpRecord(const RecordView& record, std::ostream& out) {
    // The line is left open after the size. Each branch below must finish it, either with a line
    // break before nested lines or with a colon, the value and a line break.
    out << "  record " << Quoted(record.name) << " (" << record.payload.size() << " bytes)";
    const std::string_view name = record.name;
    const auto is = [&](std::string_view known) { return platform::EqualsNoCase(name, known); };
    if (is("Firewall Rules2")) {
        out << "\n";
        std::vector<TrafficRule> rules;
        // Rules are read back to back until ReadRecord fails. Bytes too few for a whole rule are
        // not reported; the payload size in the heading is the only sign of them. ClearTrafficRule
        // runs again before each read, since one rule object serves the whole loop.
        ByteReader reader(record.payload);
        TrafficRule rule;
        while (reader.ReadRecord(ClearTrafficRule(rule)))
            out << "    rule " << RuleText(rule) << "\n";
        return;
    }
    if (is("Recording Info")) {
        out << "\n";
        // The decoder for this record works on a whole adapter group stream, so the payload is
        // wrapped into a stream with just this one record and parsed from there. The parse result
        // is dropped on purpose: whatever entries it produced are printed, and none gives an empty
        // body.
        AdapterGroup group;
        NamedRecordWriter writer;
        writer.WriteRawRecord("Recording Info", record.payload);
        (void)ParseAdapterGroupStream(writer.Take(), group);
        for (const RecordingInfo& info : group.recording_info) {
            out << "    services " << QuotedList(info.services) << " applications "
                << QuotedList(info.application_groups) << " addresses "
                << QuotedList(info.addresses) << "\n";
        }
        return;
    }
    // This list is split by ParseUrlLines, unlike "Allowed Urls" and "Blocked Urls" below, whose
    // entries are separated by NUL bytes. Moving it to the branch for those would split it
    // wrongly.
    if (is("Urls")) {
        out << ": " << QuotedList(ParseUrlLines(record.payload)) << "\n";
        return;
    }
    // The kind is decided from the name alone; the branches below also test the payload size where
    // the kind demands one. A new record name needs an entry in one of these tables to be shown as
    // anything but hex.
    const bool string_list = is("Allowed Urls") || is("Blocked Urls") || is("Blk Content Cat");
    const bool text = std::any_of(std::begin(kTextRecords), std::end(kTextRecords), is);
    const bool flag = std::any_of(std::begin(kFlagRecords), std::end(kFlagRecords), is);
    const bool numbers = std::any_of(std::begin(kNumberRecords), std::end(kNumberRecords), is);
    if (string_list) {
        out << ": " << QuotedList(SplitAtNul(record.payload)) << "\n";
    } else if (text) {
        out << ": " << Quoted(TextUpToNul(record.payload)) << "\n";
    } else if (flag && record.payload.size() == 1) {
        out << ": " << Number(record.payload[0]) << "\n";
    } else if (numbers && record.payload.size() % 4 == 0) {
        // The size is a multiple of 4 here, so no bytes are left over after the last value. Eight
        // bytes give two numbers, and an empty payload passes the test as well and prints as [].
        std::vector<std::uint32_t> values;
        ByteReader reader(record.payload);
        std::uint32_t value = 0;
        while (reader.ReadU32(value)) values.push_back(value);
        out << ": " << NumberList(values) << "\n";
    } else {
        // Catches unknown names and also known ones of the wrong size, such as a flag of 3 bytes
        // or a number record of 6, so that an odd payload is shown rather than misread.
        out << ": " << Hex(record.payload) << "\n";
    }
}

// Prints a stream of named records. A bad header ends the dump at once because no record can be
// located; a walk that breaks off later still yields the records before the break, followed by the
// reason.
void DumpNamedRecords(std::span<const std::uint8_t> bytes, std::ostream& out) {
    const RecordWalk walk = WalkNamedRecords(bytes);
    if (walk.header != StreamHeaderState::kOk) {
        out << "  bad stream header\n";
        return;
    }
    for (const RecordView& record : walk.records) DumpRecord(record, out);
    if (walk.end != RecordWalkEnd::kEnd) out << "  (" << RecordWalkEndText(walk.end) << ")\n";
}

// Unlike the list printers, this one tests the status before printing. A user record is mostly
// single fields, and after a refusal their initial values would look like stored settings.
void DumpUserRecord(std::span<const std::uint8_t> bytes, std::ostream& out) {
    UserRecord user;
    const ParseResult result = ParseUserRecordStream(bytes, user);
    if (result.status != 0) {
        Incomplete(result, out);
        return;
    }
    out << "  version " << HexNumber(result.version) << " id " << user.id << " name "
        << Quoted(user.name) << " kind " << user.kind << " access mode " << user.access_mode
        << "\n";
    out << "  group addresses " << Address(user.first_group_address) << " - "
        << Address(user.last_group_address) << "\n";
    for (const AddressEntry& entry : user.address_entries) {
        out << "  address entry " << Address(entry.first) << " - " << Address(entry.last)
            << " subnet " << Address(entry.subnet) << " mask " << Address(entry.mask) << "\n";
    }
    // The name can be stored without a hardware address; has_mac decides, so the bytes of mac are
    // not printed when they carry no value.
    for (const ComputerEntry& entry : user.computer_entries) {
        out << "  computer " << Quoted(FixedFieldText(entry.name)) << " mac "
            << (entry.has_mac ? internal::MacText(entry.mac) : std::string("unknown")) << "\n";
    }
    out << "  strict web access " << user.strict_web_access << ", time restrictions "
        << user.time_restrictions_on << "\n";
    // Times hold the hour in the high byte and the minute in the low byte: 0x0800 is 08:00 and
    // 0x111E is 17:30. They are not minutes since midnight, so the two halves must be split before
    // printing.
    for (const ScheduleWindow& window : user.access_periods) {
        const std::uint32_t start = window.start;
        const std::uint32_t end = window.end;
        char text[64];
        std::snprintf(text, sizeof(text), "  period day %u %02u:%02u-%02u:%02u\n",
                      window.day_of_week, start >> 8, start & 0xFF, end >> 8, end & 0xFF);
        out << text;
    }
    const ContentControl& control = user.content_control;
    const std::uint32_t limit = control.length_limit_kb;
    out << "  content control: file types " << Number(control.block_file_types) << " "
        << Quoted(FixedFieldText(control.file_type_group)) << ", content types "
        << Number(control.block_content_types) << " "
        << Quoted(FixedFieldText(control.content_type_group)) << ", length limit "
        << Number(control.limit_download_length) << " " << limit << " KB\n";
    // Sections are numbered by their index, and empty ones are left out to keep the dump short.
    // StringSection may give null for an index, so the pointer is tested before the list is.
    for (std::size_t i = 0; i < kUserSectionCount; ++i) {
        const std::vector<std::string>* list = user.StringSection(i);
        if (list != nullptr && !list->empty()) {
            out << "  section " << i << ": " << QuotedList(*list) << "\n";
        }
    }
    // Only the note about an early end can appear here, since a nonzero status has returned above.
    Incomplete(result, out);
}

// Prints one web content or erase category. The stream name must end in an extension of four
// characters, dot included, which is cut off to get the category name: a stream name of nine
// characters leaves five.
void DumpCategory(std::string_view stream_name, std::span<const std::uint8_t> bytes,
                  std::ostream& out) {
    const std::string_view category_name = stream_name.substr(0, stream_name.size() - 4);
    ContentCategory category;
    // A failed parse does not return. The loop below still runs and prints whichever lists hold
    // something, which is nothing when the category stayed empty.
    if (!ParseContentCategoryStream(bytes, category_name, category)) {
        out << "  no section of category " << Quoted(category_name) << "\n";
    }
    for (std::string_view section : kCategorySections) {
        // The result of Section is dereferenced untested, so every name in kCategorySections has
        // to be one that Section knows.
        const std::vector<std::string>& list = *category.Section(section);
        if (!list.empty()) out << "  " << section << ": " << QuotedList(list) << "\n";
    }
}

// Protocols are printed as a first and last number even when they are equal, as in 6-6, while
// ports collapse to one number in that case.
void DumpServices(std::span<const std::uint8_t> bytes, std::ostream& out) {
    std::vector<ServiceGroup> records;
    const ParseResult result = ParseServiceStream(bytes, records);
    for (const ServiceGroup& service : records) {
        out << "  service " << Quoted(service.name)
            << (service.builtin ? " (built-in extension)" : "") << " protocols "
            << service.first_protocol << "-" << service.last_protocol << " port side "
            << Number(service.port_side) << " ports " << PortList(service.port_ranges) << "\n";
    }
    Incomplete(result, out);
}

// The line is written even without ranges, so an empty list can be told from a stream that was not
// printed.
void DumpProxyPorts(std::span<const std::uint8_t> bytes, std::ostream& out) {
    std::vector<std::uint32_t> ranges;
    const ParseResult result = ParseProxyPortStream(bytes, ranges);
    out << "  proxy ports " << PortList(ranges) << "\n";
    Incomplete(result, out);
}

void DumpTrafficRules(std::span<const std::uint8_t> bytes, std::ostream& out) {
    TrafficRuleLists lists;
    const ParseResult result = ParseTrafficRuleStream(bytes, lists);
    // Lists are stored from index 0 while adapter groups count from 1, so lists[0] is shown as
    // adapter group 1. Empty lists are shown too, with 0 rules.
    for (std::size_t group = 0; group < lists.size(); ++group) {
        out << "  adapter group " << group + 1 << ": " << lists[group].size() << " rules\n";
        for (const TrafficRule& rule : lists[group]) out << "    rule " << RuleText(rule) << "\n";
    }
    Incomplete(result, out);
}

// Lists come in name order and their records in key order, because both containers are sorted. Two
// dumps of the same trust data can therefore be compared line by line.
void DumpTrust(std::span<const std::uint8_t> bytes, std::ostream& out) {
    TrustListMap lists;
    const ParseResult result = ParseTrustStream(bytes, lists);
    for (const auto& [name, list] : lists) {
        out << "  list " << Quoted(name) << " flag " << list.flag << "\n";
        for (const TrustRecord& record : list.records) {
            out << "    " << Quoted(FixedFieldText(record.key)) << " state " << Number(record.state)
                << " kind " << Number(record.kind) << " name "
                << Quoted(FixedFieldText(record.name)) << " path "
                << Quoted(FixedFieldText(record.path)) << " version "
                << Quoted(FixedFieldText(record.version)) << "\n";
        }
    }
    Incomplete(result, out);
}

// The integrity table as the library reads it.
void DumpIntegrity(std::span<const std::uint8_t> bytes, std::ostream& out) {
    IntegrityTable table{std::string()};
    const Status status = ParseIntegrityTable(bytes, &table);
    // Status 1 means a version newer than the parser reads, so there are no entries to show. Any
    // other nonzero status means damage: the entries read before it are printed and counted, and
    // the closing line says that the rest is absent.
    if (status == 1) {
        out << "  version " << table.version() << ": newer than this tool reads\n";
        return;
    }
    const std::vector<IntegrityEntry> entries = table.Entries();
    out << "  version " << table.version() << ", " << entries.size() << " entries\n";
    for (const IntegrityEntry& entry : entries) {
        out << "  " << Quoted(entry.stream_name) << " kind " << entry.kind << " digest "
            << Hex(entry.digest) << "\n";
    }
    if (status != 0) out << "  (damaged: entries from here on are not read)\n";
}

// The size is compared first because the subtraction is unsigned: with a text shorter than the
// ending it would wrap, and substr would throw for a start beyond the text.
bool EndsWith(std::string_view text, std::string_view end) {
    return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

}  // namespace

// Fixed names are tested before the patterns with prefixes and extensions, so a fixed name keeps
// its own printer even if a pattern would match it too. The comparison is case-sensitive, unlike
// the one for record names inside a stream.
void DumpStream(std::string_view stream_name, std::span<const std::uint8_t> bytes,
                std::ostream& out) {
    const std::string_view name = stream_name;
    if (name == kAdapterStream) {
        DumpAdapters(bytes, out);
    } else if (name == kAppGroupStream) {
        DumpAppGroups(bytes, out);
    } else if (name == kFileTypeGroupStream || name == kContentTypeGroupStream) {
        DumpTypeGroups(bytes, out);
    } else if (name == kNetworkGroupStream) {
        DumpNetworkGroups(bytes, out);
    } else if (name == kServiceStream) {
        DumpServices(bytes, out);
    } else if (name == kProxyPortStream) {
        DumpProxyPorts(bytes, out);
    } else if (name == kTrafficRuleStream) {
        DumpTrafficRules(bytes, out);
    } else if (name == kTrustStream) {
        DumpTrust(bytes, out);
    } else if (name == kIntegrityStream) {
        DumpIntegrity(bytes, out);
    } else if (EndsWith(name, kUrlCategoryExtension) ||
               (name.starts_with("adap_") && EndsWith(name, ".agp"))) {
        // URL categories and adapter groups use the same named-record layout, so one printer
        // serves both, and DumpRecord tells their records apart by name.
        DumpNamedRecords(bytes, out);
    } else if (name.starts_with("ichu") && EndsWith(name, ".dat")) {
        DumpUserRecord(bytes, out);
    } else if (EndsWith(name, kWebContentExtension) || EndsWith(name, kEraseExtension)) {
        DumpCategory(name, bytes, out);
    } else {
        out << "  bytes: " << Hex(bytes) << "\n";
    }
}

namespace {

// A store is guarded when it keeps an integrity table; a store without one (as the service keeps
// for itself) has no stream that verifies.
bool IsGuarded(std::string_view file, const std::vector<std::string>& streams) {
    // A listed table settles the question without reading anything. Otherwise streams are read
    // until one verifies, which also shows that the store is guarded; an empty or wholly
    // unverified store without a listed table counts as unguarded.
    if (std::find(streams.begin(), streams.end(), kIntegrityStream) != streams.end()) return true;
    for (const std::string& stream : streams) {
        std::vector<std::uint8_t> bytes;
        bool verified = false;
        if (CurrentStreamStore().ReadUnverified(file, stream, bytes, verified) == 0 && verified) {
            return true;
        }
    }
    return false;
}

}  // namespace

// Fails only when the streams cannot be listed, and then writes nothing. After that, each stream
// that cannot be read costs one line and the dump goes on.
Status DumpStore(std::string_view file, std::ostream& out) {
    std::vector<std::string> streams;
    const Status status = CurrentStreamStore().ListStreams(file, streams);
    if (status != 0) return status;
    // Settled once, before the loop, because a single unverified stream does not tell whether its
    // check failed or the store keeps no table at all.
    const bool guarded = IsGuarded(file, streams);
    out << "store " << file << ": " << streams.size() << " streams"
        << (guarded ? "" : ", no integrity table") << "\n";
    for (const std::string& stream : streams) {
        std::vector<std::uint8_t> bytes;
        bool verified = false;
        // The unverified read returns the bytes together with the outcome of the check, so a
        // stream that fails it can still be examined.
        const Status read = CurrentStreamStore().ReadUnverified(file, stream, bytes, verified);
        if (read != 0) {
            out << "stream " << stream << ": cannot be read (" << HexNumber(read) << ")\n";
            continue;
        }
        // The order of these tests matters. The integrity table is labelled as such before its own
        // flag is looked at, and an unguarded store must be ruled out before a false flag may be
        // called a failure.
        out << "stream " << stream << " (" << bytes.size() << " bytes, "
            << (stream == kIntegrityStream ? "integrity table"
                : !guarded                 ? "not guarded"
                : verified                 ? "verified"
                                           : "FAILS VERIFICATION")
            << ")\n";
        DumpStream(stream, bytes, out);
    }
    return 0;
}

// Run in /srv where a.aru exists, the argument a.aru becomes /srv/a.aru; if there is no such file,
// it stays a.aru and names a file of the home folder.
std::string StoreFromArgument(std::string_view argument) {
    const std::string name(argument);
    // Any slash makes the argument a path, so a relative path such as ./a.aru is returned
    // unchanged.
    if (name.find('/') != std::string::npos) return name;
    struct stat info = {};
    if (::stat(name.c_str(), &info) != 0) return name;
    const std::optional<std::string> folder = platform::WorkingDirectory();
    // Without a known working directory the prefix still adds a slash, which keeps the name a path
    // instead of a name in the home folder.
    if (!folder.has_value()) return "./" + name;
    return *folder + "/" + name;
}

// Tests run from the outside in: the path exists, is not a folder, is not empty, and only then is
// opened. Each earlier test gives a plainer answer than the status of a failed open would.
std::string DescribeUnreadableStore(std::string_view file) {
    const std::string path = StoragePath(file);
    struct stat info = {};
    if (::stat(path.c_str(), &info) != 0) {
        return errno == ENOENT ? "no such file: " + path
                               : "cannot reach " + path + ": " + std::strerror(errno);
    }
    if (S_ISDIR(info.st_mode)) return path + " is a folder, not a store";
    if (info.st_size == 0) return path + " is empty (a store that was never written)";
    StorageFile probe;
    // Opening read-only asks for no more than a dump needs, so a user without write permission is
    // not told that the store is unreadable.
    const Status status = probe.Open(path, /*read_only=*/true);
    switch (status) {
        // An empty text is the answer for a store that opens, so callers test for emptiness rather
        // than for a status.
        case 0:
            return {};
        case platform::kStgEOldDll:
            return path + " was written in a newer format than this program reads";
        case platform::kStgEInvalidHeader:
            return path + " is not a configuration store (no compound file header)";
        case platform::kStgEDocfileCorrupt:
            return path + " is damaged";
        case platform::kStgEAccessDenied:
        case platform::kEAccessDenied:
            return path + " cannot be read by this user";
        default:
            return path + " cannot be opened: " + common::SystemErrorText(status, {path});
    }
}

}  // namespace nfx::storage
