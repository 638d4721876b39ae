#include "console/shell/core/utilities.h"

#include <arpa/inet.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <thread>
#include <type_traits>

#include "common/trace_log.h"
#include "platform/base/case_fold.h"
#include "platform/base/clock.h"
#include "platform/base/cp1252.h"
#include "platform/base/little_endian.h"
#include "platform/winsock/catalog.h"
#include "protocol/settings/protected_settings.h"
#include "storage/records/user_record.h"

extern char** environ;

namespace nfx::console {

const std::array<std::uint32_t, 23>& NetmaskTable() {
    static const std::array<std::uint32_t, 23> table = [] {
        std::array<std::uint32_t, 23> masks{};
        for (std::size_t i = 0; i < masks.size(); ++i) {
            const unsigned prefix = 8 + static_cast<unsigned>(i);
            masks[i] = htonl(~std::uint32_t{0} << (32 - prefix));
        }
        return masks;
    }();
    return table;
}

std::string IpToString(std::uint32_t address) {
    in_addr in{};
    in.s_addr = htonl(address);
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &in, text, sizeof text) == nullptr) return {};
    return text;
}

std::string_view ShellExecuteErrorText(std::uint32_t code) {
    switch (code) {
        case 0:
            return "The operating system is out of memory or resources.";
        case 2:
            return "The specified file was not found.";
        case 3:
            return "The specified path was not found.";
        case 5:
            return "The operating system denied access to the specified file.";
        case 8:
            return "There was not enough memory to complete the operation.";
        case 11:
            return "The .EXE file is invalid.";
        case 26:
            return "A sharing violation occurred.";
        case 27:
            return "The filename association is incomplete or invalid.";
        case 28:
            return "The DDE transaction could not be completed because the request timed out.";
        case 29:
            return "The DDE transaction failed.";
        case 30:
            return "The DDE transaction could not be completed because other DDE transactions "
                   "were being processed";
        case 32:
            return "The specified dynamic-link library was not found.";
        default:
            return "";
    }
}

std::vector<std::string> SplitCommandLine(std::string_view line) {
    auto trim = [](std::string_view t) {
        while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
        while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
        return t;
    };
    line = trim(line);
    std::vector<std::string> argv;
    if (line.empty()) return argv;
    std::string_view rest;
    if (line.front() == '"') {
        const std::size_t close = line.find('"', 1);
        if (close == std::string_view::npos) {
            argv.emplace_back(line.substr(1));
            return argv;
        }
        argv.emplace_back(line.substr(1, close - 1));
        rest = line.substr(close + 1);
    } else {
        std::size_t end = line.find(".exe ");
        if (end != std::string_view::npos) {
            end += 4;
        } else {
            end = line.find(' ');
            if (end == std::string_view::npos) end = line.size();
        }
        argv.emplace_back(line.substr(0, end));
        rest = line.substr(end);
    }
    std::string current;
    bool in_word = false;
    bool quoted = false;
    for (char c : rest) {
        if (c == '"') {
            quoted = !quoted;
            in_word = true;
        } else if ((c == ' ' || c == '\t') && !quoted) {
            if (in_word) argv.push_back(std::move(current));
            current.clear();
            in_word = false;
        } else {
            current.push_back(c);
            in_word = true;
        }
    }
    if (in_word) argv.push_back(std::move(current));
    return argv;
}

bool RunAndWait(std::span<const std::string> argv) {
    if (argv.empty() || argv[0].empty() || argv[0][0] != '/') return false;
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return false;
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(platform::ScaleTimeout(600'000));
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid || (done < 0 && errno != EINTR)) return true;
        if (std::chrono::steady_clock::now() >= deadline) {
            common::TraceLog(common::kTraceWarning,
                             "RunAndWait: %s still runs, no longer waited for", argv[0].c_str());
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::vector<std::string> RichEditToStrings(std::string_view text) {
    constexpr std::size_t kLineLimit = 256;
    constexpr std::string_view kBlanks = " \t";
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string line(text.substr(start, std::min(end - start, kLineLimit)));
        std::erase(line, '\r');
        const std::size_t first = line.find_first_not_of(kBlanks);
        if (first != std::string::npos) {
            lines.push_back(line.substr(first, line.find_last_not_of(kBlanks) - first + 1));
        }
        start = end + 1;
    }
    return lines;
}

std::string StringsToText(const std::vector<std::string>& items) {
    std::string text;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i != 0) text.push_back('\n');
        text += items[i];
    }
    return text;
}

bool IsUserNameInUse(std::string_view name) {
    std::vector<std::uint32_t> ids;
    (void)storage::ListUserRecords(ids);  // entries that fail to open are passed over
    for (const std::uint32_t id : ids) {
        storage::UserRecord entry;
        if (storage::GetUserRecord(id, entry) == 0 && platform::EqualsNoCase(entry.name, name)) {
            return true;
        }
    }
    return false;
}

namespace {

// The wide protocol information record, little-endian.
struct ProtocolInfoRecord {
    std::uint32_t service_flags[4];
    std::uint32_t provider_flags;
    std::uint8_t provider_id[16];  // GUID: three little-endian words, then eight bytes
    std::uint32_t catalog_entry_id;
    std::int32_t chain_length;
    std::uint32_t chain[7];
    std::int32_t version;
    std::int32_t address_family;
    std::int32_t max_sockaddr;
    std::int32_t min_sockaddr;
    std::int32_t socket_type;
    std::int32_t protocol;
    std::int32_t protocol_max_offset;
    std::int32_t network_byte_order;
    std::int32_t security_scheme;
    std::uint32_t message_size;
    std::uint32_t provider_reserved;
    char16_t protocol_name[256];
};
static_assert(sizeof(ProtocolInfoRecord) == kProtocolInfoSize);
static_assert(offsetof(ProtocolInfoRecord, provider_id) == 20 &&
              offsetof(ProtocolInfoRecord, catalog_entry_id) == 36 &&
              offsetof(ProtocolInfoRecord, chain_length) == 40 &&
              offsetof(ProtocolInfoRecord, version) == 72 &&
              offsetof(ProtocolInfoRecord, address_family) == 76 &&
              offsetof(ProtocolInfoRecord, socket_type) == 88 &&
              offsetof(ProtocolInfoRecord, protocol) == 92 &&
              offsetof(ProtocolInfoRecord, protocol_name) == 116);
static_assert(std::is_trivially_copyable_v<ProtocolInfoRecord>);
static_assert(std::endian::native == std::endian::little);

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}" as the 16 bytes of a GUID; zeros when malformed.
void PackGuid(std::string_view text, std::uint8_t (&out)[16]) {
    std::memset(out, 0, sizeof out);
    if (text.size() != 38 || text.front() != '{' || text.back() != '}') return;
    std::uint8_t bytes[16] = {};
    std::size_t n = 0;
    for (std::size_t i = 1; i + 1 < text.size();) {
        if (text[i] == '-') {
            ++i;
            continue;
        }
        const int high = HexDigit(text[i]);
        const int low = i + 2 < text.size() ? HexDigit(text[i + 1]) : -1;
        if (high < 0 || low < 0 || n == sizeof bytes) return;
        bytes[n++] = static_cast<std::uint8_t>(high << 4 | low);
        i += 2;
    }
    if (n != sizeof bytes) return;
    // The text shows the first three fields most significant byte first; the record keeps them
    // little-endian.
    const std::uint8_t order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
    for (std::size_t i = 0; i < sizeof bytes; ++i) out[i] = bytes[order[i]];
}

std::optional<std::vector<ProtocolEntry>> ReadMachineCatalog() {
    std::size_t count = 0;
    const std::optional<std::vector<std::uint8_t>> bytes =
        EnumerateProtocolCatalog(kProtocolCatalogWinsock, count);
    if (!bytes) return std::nullopt;
    return ParseProtocolCatalog(*bytes);
}

}  // namespace

std::optional<std::vector<std::uint8_t>> EnumerateProtocolCatalog(int kind, std::size_t& count) {
    count = 0;
    if (kind != kProtocolCatalogWinsock) return std::nullopt;
    std::vector<winsock::ProtocolInfo> entries;
    if (winsock::EnumProtocols(entries) != 0) return std::nullopt;
    std::vector<std::uint8_t> bytes(entries.size() * kProtocolInfoSize);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const winsock::ProtocolInfo& e = entries[i];
        ProtocolInfoRecord r{};
        r.service_flags[0] = e.service_flags1;
        r.provider_flags = e.provider_flags;
        PackGuid(e.provider_id, r.provider_id);
        r.catalog_entry_id = e.catalog_entry_id;
        r.chain_length = static_cast<std::int32_t>(e.chain_length);
        std::copy(e.chain.begin(), e.chain.end(), std::begin(r.chain));
        r.version = 2;
        r.address_family = e.address_family;
        r.socket_type = e.socket_type;
        r.protocol = e.protocol;
        const std::u16string name = platform::Utf8ToUtf16(e.protocol_name)
                                        .value_or(platform::Cp1252ToUtf16(e.protocol_name));
        std::copy_n(name.begin(), std::min<std::size_t>(name.size(), 255), r.protocol_name);
        std::memcpy(bytes.data() + i * kProtocolInfoSize, &r, sizeof r);
    }
    count = entries.size();
    return bytes;
}

std::optional<std::vector<ProtocolEntry>> ParseProtocolCatalog(
    std::span<const std::uint8_t> bytes) {
    if (bytes.size() % kProtocolInfoSize != 0) return std::nullopt;
    std::vector<ProtocolEntry> entries;
    for (std::size_t at = 0; at < bytes.size(); at += kProtocolInfoSize) {
        const std::span<const std::uint8_t> record = bytes.subspan(at, kProtocolInfoSize);
        ProtocolEntry entry;
        std::uint32_t chain = 0;
        std::memcpy(&chain, record.data() + 40, sizeof chain);
        entry.chain_length = static_cast<std::int32_t>(chain);
        for (std::size_t k = 0; k < 256; ++k) {
            const auto unit = static_cast<unsigned>(platform::Le16(record.data() + 116 + 2 * k));
            if (unit == 0) break;
            entry.name.push_back(unit < 0x80 ? static_cast<char>(unit) : '?');
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

int IsLspInstalled(const std::optional<std::vector<ProtocolEntry>>& catalog) {
    if (!catalog) {
        common::TraceLog(common::kTraceError, "IsLspInstalled: Unable to enumerate catalog!\n");
        return -1;
    }
    for (const ProtocolEntry& e : *catalog) {
        if (e.chain_length == 0 && e.name == kLspCatalogName) return 1;
    }
    return 0;
}

int IsAnyOtherLSPInstalled(const std::optional<std::vector<ProtocolEntry>>& catalog) {
    if (!catalog) {
        common::TraceLog(common::kTraceError,
                         "IsAnyOtherLSPInstalled: Unable to enumerate catalog!\n");
        return 1;
    }
    for (const ProtocolEntry& e : *catalog) {
        if (e.chain_length == 0 && e.name != kLspCatalogName) return 1;
    }
    return 0;
}

int IsLspInstalled() { return IsLspInstalled(ReadMachineCatalog()); }

int IsAnyOtherLSPInstalled() { return IsAnyOtherLSPInstalled(ReadMachineCatalog()); }

std::vector<std::string> LspInstallArguments(const std::string& folder, const std::string& code) {
    return {folder + "nfxinstlsp", "-q", "-i", "-a", "-k", code};
}

std::vector<std::string> LspRemoveArguments(const std::string& folder, const std::string& code) {
    return {folder + "nfxinstlsp", "-q", "-k", code, "-r"};
}

bool LaunchLspInstall(const std::string& folder) {
    return RunAndWait(LspInstallArguments(folder, host::ReadAuthorizationCode()));
}

bool LaunchLspRemove(const std::string& folder) {
    return RunAndWait(LspRemoveArguments(folder, host::ReadAuthorizationCode()));
}

}  // namespace nfx::console
