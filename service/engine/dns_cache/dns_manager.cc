#include "service/engine/dns_cache/dns_manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>

#include "common/system_error.h"
#include "common/trace_log.h"
#include "platform/base/case_fold.h"
#include "platform/base/clock.h"
#include "platform/base/status.h"
#include "platform/registry/registry.h"

namespace nfx::engine {
namespace {

using common::TraceLog;

constexpr std::uint64_t kHourMs = 3'600'000;
constexpr std::size_t kMaxSettingPath = 260;
constexpr std::size_t kMaxBasePath = 255;
constexpr std::size_t kRecordsPerRead = 8;  // 5,160 bytes per read
constexpr std::size_t kMaxName = sizeof(NfxDnsARecord::host_name) - 1;

std::string_view FieldText(const char (&field)[64]) {
    return std::string_view(field, strnlen(field, sizeof field));
}

using Addresses = std::vector<std::uint32_t>;

// The record's addresses (at most 128), copied out of the packed record.
Addresses AddressesOf(const NfxDnsARecord& record) {
    Addresses out(std::min<std::size_t>(record.address_count, NFX_AR_MAX_ADDRESSES));
    if (out.empty()) return out;
    std::memcpy(out.data(),
                reinterpret_cast<const std::uint8_t*>(&record) + offsetof(NfxDnsARecord, addresses),
                out.size() * sizeof(std::uint32_t));
    return out;
}

std::uint32_t NowStamp() { return static_cast<std::uint32_t>(platform::UnixTime()); }

bool Stale(std::uint32_t stamp, std::uint32_t timeout_hours, std::uint32_t now) {
    if (timeout_hours == 0) return false;
    return static_cast<std::uint64_t>(stamp) + std::uint64_t{timeout_hours} * 3600u < now;
}

// True when more than an hour of tick count has passed since `last`; the caller that moves it
// on is the one that acts.
bool HourPassed(std::atomic<std::uint64_t>& last) {
    const std::uint64_t now = platform::TickCount64();
    std::uint64_t seen = last.load();
    while (now - seen > kHourMs) {
        if (last.compare_exchange_weak(seen, now)) return true;
    }
    return false;
}

}  // namespace

DnsSettings ReadDnsSettings() {
    reg::Key key;
    const platform::Status status =
        reg::Key::Open(reg::RootKey::kLocalMachine, kDnsSettingsKey, reg::Access::kRead, key);
    if (status != 0) {
        TraceLog(common::kTraceError, "DnsManager: Settings error [%d]", static_cast<int>(status));
        return DnsSettings{"", "", 0, 0};
    }
    DnsSettings settings;
    const auto path = [&key](std::string_view name) {
        std::string value;
        if (key.GetString(name, value) != 0) return std::string();
        if (value.size() > kMaxSettingPath) value.resize(kMaxSettingPath);
        return value;
    };
    settings.file1 = path("cache file1");
    settings.file2 = path("cache file2");
    std::uint32_t value = 0;
    if (key.GetDword("cache timeout", value) != 0 || value == 0) value = 12;
    settings.timeout_hours = std::min<std::uint32_t>(value, 24);
    if (key.GetDword("cache file size mb", value) != 0 || value == 0) value = 10;
    settings.size_limit_bytes = std::uint64_t{value} * 1'048'576u;
    return settings;
}

void WriteDnsCacheRecord(const DnsCacheRecord& record,
                         std::span<std::uint8_t, kDnsCacheRecordSize> out) {
    static_assert(std::endian::native == std::endian::little);  // files are little-endian
    std::memcpy(out.data(), &record.record, kDnsARecordSize);
    std::memcpy(out.data() + kDnsARecordSize, &record.stamp, sizeof record.stamp);
}

DnsCacheRecord ReadDnsCacheRecord(std::span<const std::uint8_t, kDnsCacheRecordSize> bytes) {
    DnsCacheRecord record{};
    std::memcpy(&record.record, bytes.data(), kDnsARecordSize);
    std::memcpy(&record.stamp, bytes.data() + kDnsARecordSize, sizeof record.stamp);
    return record;
}

void SanitizeDnsARecord(NfxDnsARecord& record) {
    record.host_name[kMaxName] = '\0';
    record.second_name[kMaxName] = '\0';
    if (record.address_count > NFX_AR_MAX_ADDRESSES) {
        record.address_count = static_cast<std::uint8_t>(NFX_AR_MAX_ADDRESSES);
    }
}

std::vector<DnsCacheRecord> ReadCacheRecords(std::span<const std::uint8_t> bytes, std::uint32_t now,
                                             std::uint32_t timeout_hours) {
    std::vector<DnsCacheRecord> kept;
    for (std::size_t at = 0; bytes.size() - at >= kDnsCacheRecordSize; at += kDnsCacheRecordSize) {
        DnsCacheRecord record =
            ReadDnsCacheRecord(std::span<const std::uint8_t, kDnsCacheRecordSize>(
                bytes.data() + at, kDnsCacheRecordSize));
        SanitizeDnsARecord(record.record);
        if (record.stamp > now) record.stamp = now;
        if (Stale(record.stamp, timeout_hours, now)) continue;
        if (record.record.host_name[0] == '\0') continue;
        kept.push_back(record);
    }
    return kept;
}

std::vector<std::string_view> DnsNameSuffixes(std::string_view name) {
    std::vector<std::string_view> suffixes{name};
    for (std::size_t dot = name.find('.'); dot != std::string_view::npos;
         dot = name.find('.', dot + 1)) {
        const std::string_view tail = name.substr(dot + 1);
        if (tail.find('.') == std::string_view::npos) break;
        suffixes.push_back(tail);
    }
    return suffixes;
}

DnsManager::DnsManager(DnsSettings settings) : settings_(std::move(settings)) {}

DnsManager::~DnsManager() {
    TraceLog(common::kTraceInformation, "DnsManager: Removing cache");
    std::lock_guard lock(lock_);
    suffixes_.clear();
    addresses_.clear();
    names_.clear();
}

bool DnsManager::StaleLocked(const Entry& entry, std::uint32_t now) const {
    return Stale(entry.cached.stamp, settings_.timeout_hours, now);
}

void DnsManager::UnindexAddressesLocked(Entry& entry) {
    for (const std::uint32_t address : entry.indexed) {
        const auto it = addresses_.find(address);
        if (it != addresses_.end() && it->second == &entry) addresses_.erase(it);
    }
    entry.indexed.clear();
}

void DnsManager::RemoveLocked(Entry& entry) {
    UnindexAddressesLocked(entry);
    for (const std::string_view suffix : DnsNameSuffixes(entry.name)) {
        const auto it = suffixes_.find(std::string(suffix));
        if (it == suffixes_.end()) continue;
        it->second.erase(&entry);
        if (it->second.empty()) suffixes_.erase(it);
    }
}

void DnsManager::PurgeLocked(std::uint32_t now) {
    for (auto it = names_.begin(); it != names_.end();) {
        if (StaleLocked(*it->second, now)) {
            RemoveLocked(*it->second);
            it = names_.erase(it);
        } else {
            ++it;
        }
    }
}

void DnsManager::AddRecords(std::span<const NfxDnsARecord> records) {
    const std::uint32_t now = NowStamp();
    std::vector<DnsCacheRecord> stamped(records.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
        std::memcpy(&stamped[i].record, &records[i], sizeof(NfxDnsARecord));
        stamped[i].stamp = now;
    }
    AddStamped(stamped, now);
}

void DnsManager::AddStamped(std::span<const DnsCacheRecord> records, std::uint32_t now) {
    if (HourPassed(last_purge_)) {
        std::lock_guard lock(lock_);
        PurgeLocked(now);
    }
    for (const DnsCacheRecord& record : records) {
        DnsCacheRecord cached = record;
        NfxDnsARecord& a = cached.record;
        SanitizeDnsARecord(a);
        std::string name = platform::LowerAscii(FieldText(a.host_name));
        std::memset(a.host_name, 0, sizeof a.host_name);
        std::memcpy(a.host_name, name.data(), name.size());
        // The record is packed: its addresses are copied out, never referenced in place.
        Addresses addresses = AddressesOf(a);
        const std::size_t own = addresses.size();

        std::lock_guard lock(lock_);
        const auto old = names_.find(name);
        if (old == names_.end()) {
            auto entry = std::make_unique<Entry>();
            entry->cached = cached;
            entry->name = std::move(name);
            Entry* added = entry.get();
            added->indexed = std::move(addresses);
            for (const std::uint32_t address : added->indexed) addresses_[address] = added;
            for (const std::string_view suffix : DnsNameSuffixes(added->name)) {
                suffixes_[std::string(suffix)].insert(added);
            }
            names_.emplace(added->name, std::move(entry));
            continue;
        }
        // The name's entry takes the new record in place: its name, and so its suffix sets,
        // stay the same; its addresses leave the address index where they still name it.
        Entry& previous = *old->second;
        if (!StaleLocked(previous, now)) {
            for (const std::uint32_t address : AddressesOf(previous.cached.record)) {
                if (addresses.size() >= NFX_AR_MAX_ADDRESSES) break;
                const auto first_own = addresses.begin();
                const auto end_own = first_own + static_cast<std::ptrdiff_t>(own);
                if (std::find(first_own, end_own, address) == end_own) addresses.push_back(address);
            }
            a.address_count = static_cast<std::uint8_t>(addresses.size());
            if (!addresses.empty())
                std::memcpy(
                    reinterpret_cast<std::uint8_t*>(&a) + offsetof(NfxDnsARecord, addresses),
                    addresses.data(), addresses.size() * sizeof(std::uint32_t));
        }
        UnindexAddressesLocked(previous);
        previous.cached = cached;
        previous.indexed = std::move(addresses);
        for (const std::uint32_t address : previous.indexed) addresses_[address] = &previous;
    }
}

std::string DnsManager::CachePath(std::uint32_t kind, bool old) const {
    std::string base = kind == kDnsAlertKind1 ? settings_.file1 : settings_.file2;
    if (base.empty()) return {};
    if (base.size() > kMaxBasePath) base.resize(kMaxBasePath);
    return base + (old ? ".old" : ".cur");
}

void DnsManager::MaybeRotate(std::uint32_t kind, std::uint32_t now) {
    if (!HourPassed(last_rotation_)) return;
    const std::string current = CachePath(kind, false);
    const int fd = ::open(current.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return;
    bool rotate = false;
    struct stat st {};
    if (::fstat(fd, &st) == 0 &&
        static_cast<std::uint64_t>(st.st_size) > settings_.size_limit_bytes) {
        rotate = true;
    } else {
        std::array<std::uint8_t, kDnsCacheRecordSize> first{};
        if (::read(fd, first.data(), first.size()) == static_cast<ssize_t>(first.size())) {
            rotate = Stale(ReadDnsCacheRecord(first).stamp, settings_.timeout_hours, now);
        }
    }
    ::close(fd);
    if (!rotate) return;
    const std::string old = CachePath(kind, true);
    (void)::unlink(old.c_str());
    (void)::rename(current.c_str(), old.c_str());
}

void DnsManager::AppendToCacheFile(std::span<const NfxDnsARecord> records, std::uint32_t kind) {
    if (records.empty()) return;
    const std::string path = CachePath(kind, false);
    if (path.empty()) return;
    const std::uint32_t now = NowStamp();
    std::vector<std::uint8_t> bytes(records.size() * kDnsCacheRecordSize);
    for (std::size_t i = 0; i < records.size(); ++i) {
        DnsCacheRecord record{};
        std::memcpy(&record.record, &records[i], sizeof(NfxDnsARecord));
        record.stamp = now;
        WriteDnsCacheRecord(record,
                            std::span<std::uint8_t, kDnsCacheRecordSize>(
                                bytes.data() + i * kDnsCacheRecordSize, kDnsCacheRecordSize));
    }
    std::lock_guard file_lock(FileOf(kind).lock);
    MaybeRotate(kind, now);
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        const platform::Status error = platform::LastErrorStatus();
        TraceLog(common::kTraceError, "DnsManager: Error Opening File [%s] due to error [%s]",
                 path.c_str(), common::SystemErrorText(error).c_str());
        return;
    }
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        written += static_cast<std::size_t>(n);
    }
    if (written < bytes.size()) {
        TraceLog(common::kTraceError, "DnsManager: Error [%d] writing to cache file",
                 static_cast<int>(platform::LastErrorStatus()));
    }
    ::close(fd);
}

void DnsManager::LoadCacheFiles(std::uint32_t kind) {
    if (CachePath(kind, false).empty()) return;
    std::lock_guard file_lock(FileOf(kind).lock);
    const std::uint32_t now = NowStamp();
    LoadFile(CachePath(kind, true), now);
    LoadFile(CachePath(kind, false), now);
}

void DnsManager::LoadFile(const std::string& path, std::uint32_t now) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return;
    }
    std::array<std::uint8_t, kRecordsPerRead * kDnsCacheRecordSize> buffer{};
    std::size_t filled = 0;
    std::vector<DnsCacheRecord> kept;
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data() + filled, buffer.size() - filled);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // a partial trailing record stays in the buffer and is dropped
        filled += static_cast<std::size_t>(n);
        const std::size_t used = filled / kDnsCacheRecordSize * kDnsCacheRecordSize;
        kept = ReadCacheRecords(std::span(buffer.data(), used), now, settings_.timeout_hours);
        if (!kept.empty()) AddStamped(kept, now);
        std::memmove(buffer.data(), buffer.data() + used, filled - used);
        filled -= used;
    }
    ::close(fd);
}

void DnsManager::WalkLocked(std::string_view from, std::string_view rule_name,
                            const SendRecord& send, bool& loaded) {
    std::vector<std::string> visited;
    std::string current(from);
    for (std::size_t step = 0; step < kDnsMaxAliasSteps; ++step) {
        const auto it = names_.find(current);
        if (it == names_.end()) return;
        if (std::find(visited.begin(), visited.end(), current) != visited.end()) return;
        visited.push_back(current);
        const NfxDnsARecord& record = it->second->cached.record;
        if (send && send(record)) {
            loaded = true;
        } else {
            TraceLog(common::kTraceError, "DnsManager: Filtered AR update failed for %.*s",
                     static_cast<int>(rule_name.size()), rule_name.data());
        }
        if (record.address_count > 0) return;
        std::string next = platform::LowerAscii(FieldText(record.second_name));
        if (next.empty() || next == current) return;
        current = std::move(next);
    }
}

std::vector<std::string> DnsManager::UpdateFilteredARecords(const std::vector<std::string>& names,
                                                            const SendRecord& send) {
    std::vector<std::string> loaded_names;
    for (const std::string& rule_name : names) {
        const std::string name = platform::LowerAscii(rule_name);
        bool loaded = false;
        std::lock_guard lock(lock_);
        if (const auto set = suffixes_.find(name); set != suffixes_.end()) {
            // The walk reads the indexes only, so the set stays as it is while it is walked.
            for (const Entry* entry : set->second) WalkLocked(entry->name, rule_name, send, loaded);
        } else if (name.find('.') == std::string::npos && !name.empty()) {
            const std::string tail = "." + name;
            for (const auto& [cached, entry] : names_) {
                if (cached.size() >= tail.size() && cached.ends_with(tail)) {
                    WalkLocked(cached, rule_name, send, loaded);
                }
            }
        }
        if (loaded) loaded_names.push_back(rule_name);
    }
    return loaded_names;
}

bool DnsManager::Lookup(std::uint32_t address, std::string& name) const {
    std::lock_guard lock(lock_);
    const auto it = addresses_.find(address);
    if (it == addresses_.end()) return false;
    name = it->second->name;
    return true;
}

bool DnsManager::Find(std::string_view name, DnsCacheRecord& out) const {
    std::lock_guard lock(lock_);
    const auto it = names_.find(platform::LowerAscii(name));
    if (it == names_.end()) return false;
    out = it->second->cached;
    return true;
}

std::size_t DnsManager::size() const {
    std::lock_guard lock(lock_);
    return names_.size();
}

}  // namespace nfx::engine
