#include "console/editors/core/security/trust_list.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "common/md5.h"
#include "console/shell/core/file_version_info.h"
#include "platform/base/case_fold.h"
#include "protocol/service/shared_block.h"
#include "storage/byte_io.h"

namespace nfx::editors {

namespace {

template <std::size_t N>
void Terminate(char (&field)[N]) {
    field[N - 1] = '\0';
}

std::string BaseName(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string FormatTrustFileTime(std::int64_t seconds) {
    const std::time_t when = static_cast<std::time_t>(seconds);
    std::tm local{};
    if (localtime_r(&when, &local) == nullptr) return std::string();
    const int hour12 = local.tm_hour % 12 == 0 ? 12 : local.tm_hour % 12;
    char text[40];
    std::snprintf(text, sizeof text, "%04d/%02d/%02d %02d:%02d:%02d %s", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, hour12, local.tm_min, local.tm_sec,
                  local.tm_hour < 12 ? "AM" : "PM");
    return text;
}

bool MakeTrustRecord(const std::string& path, storage::TrustRecord& record) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
    common::Md5Digest digest{};
    if (!common::Md5File(path, digest)) return false;
    storage::SetFixedField(record.name, BaseName(path));
    storage::SetFixedField(record.path, path);
    storage::SetFixedField(record.file_time, FormatTrustFileTime(info.st_mtime));
    storage::SetFixedField(record.key, common::BytesToHex(digest));
    console::CFileVersionInfo version;
    if (version.Load(path)) {
        storage::SetFixedField(record.description, version.GetValue("FileDescription"));
        storage::SetFixedField(record.company, version.GetValue("CompanyName"));
        const console::FixedFileInfo& fixed = version.fixed();
        if (fixed.file_version_ms != 0 || fixed.file_version_ls != 0) {
            storage::SetFixedField(record.version,
                                   std::to_string(fixed.file_version_ms >> 16) + "." +
                                       std::to_string(fixed.file_version_ms & 0xFFFF) + "." +
                                       std::to_string(fixed.file_version_ls >> 16) + "." +
                                       std::to_string(fixed.file_version_ls & 0xFFFF));
        }
    }
    return true;
}

bool VerifyTrustDigest(const storage::TrustRecord& record) {
    const std::string key = storage::FixedFieldText(record.key);
    if (key.size() != 32) return false;
    common::Md5Digest digest{};
    if (!common::Md5File(storage::FixedFieldText(record.path), digest)) return false;
    return platform::LowerAscii(key) == common::BytesToHex(digest);
}

std::vector<storage::TrustRecord> ReadBlockTrustTable(std::span<const std::uint8_t> block) {
    namespace b = engine::block;
    std::vector<storage::TrustRecord> out;
    if (block.size() < b::kTrust) return out;
    std::uint32_t count = 0;
    std::memcpy(&count, block.data() + b::kTrustCount, sizeof count);
    const std::size_t fits = (block.size() - b::kTrust) / engine::kTrustRecordSize;
    const std::size_t n = std::min<std::size_t>({count, engine::kTrustedAppCapacity, fits});
    static_assert(sizeof(storage::TrustRecord) == engine::kTrustRecordSize);
    for (std::size_t i = 0; i < n; ++i) {
        storage::TrustRecord record;
        std::memcpy(&record, block.data() + b::kTrust + i * engine::kTrustRecordSize,
                    sizeof record);
        Terminate(record.name);
        Terminate(record.path);
        Terminate(record.description);
        Terminate(record.file_time);
        Terminate(record.version);
        Terminate(record.company);
        Terminate(record.key);
        if (record.key[0] == '\0') continue;  // a slot the service has not filled
        out.push_back(record);
    }
    return out;
}

std::string TrustKey(const storage::TrustRecord& record) {
    return storage::FixedFieldText(record.key);
}

void TrustList::Load(const std::vector<storage::TrustRecord>& records) {
    entries_.clear();
    Merge(records);
}

void TrustList::Merge(const std::vector<storage::TrustRecord>& records) {
    for (const storage::TrustRecord& record : records) entries_[TrustKey(record)] = record;
}

bool TrustList::AddTrustEntry(const std::string& path, std::uint8_t state) {
    storage::TrustRecord record;
    storage::InitTrustRecord(record);
    if (!MakeTrustRecord(path, record)) return false;
    record.state = state;
    const std::string key = TrustKey(record);
    std::erase_if(entries_, [&](const auto& entry) {
        return entry.first != key && storage::FixedFieldText(entry.second.path) == path;
    });
    entries_[key] = record;
    modified_ = true;
    return true;
}

bool TrustList::SetState(const std::string& key, std::uint8_t state) {
    const auto it = entries_.find(key);
    if (it == entries_.end() || it->second.state == state) return false;
    it->second.state = state;
    modified_ = true;
    return true;
}

bool TrustList::Remove(const std::string& key) {
    if (entries_.erase(key) == 0) return false;
    modified_ = true;
    return true;
}

bool TrustList::RecalcDigest(const std::string& key) {
    const auto it = entries_.find(key);
    if (it == entries_.end()) return false;
    storage::TrustRecord record = it->second;
    if (!MakeTrustRecord(storage::FixedFieldText(record.path), record)) return false;
    if (std::memcmp(&record, &it->second, sizeof record) == 0) return false;
    entries_.erase(it);
    entries_[TrustKey(record)] = record;
    modified_ = true;
    return true;
}

std::vector<storage::TrustRecord> TrustList::records() const {
    std::vector<storage::TrustRecord> out;
    for (const auto& [key, record] : entries_) out.push_back(record);
    return out;
}

int CompareTrustRecords(const storage::TrustRecord& a, const storage::TrustRecord& b,
                        TrustColumn column) {
    const auto text = [column](const storage::TrustRecord& r) {
        switch (column) {
            case TrustColumn::kDescription: {
                std::string description = storage::FixedFieldText(r.description);
                return description.empty() ? storage::FixedFieldText(r.name) : description;
            }
            case TrustColumn::kPath:
                return storage::FixedFieldText(r.path);
            case TrustColumn::kCompany:
                return storage::FixedFieldText(r.company);
            case TrustColumn::kVersion:
                return storage::FixedFieldText(r.version);
            case TrustColumn::kModified:
                return storage::FixedFieldText(r.file_time);
            case TrustColumn::kTrusted:
                break;
        }
        return std::string();
    };
    if (column == TrustColumn::kTrusted) return int{a.state} - int{b.state};
    return platform::CompareNoCase(text(a), text(b));
}

void TrustSortOrder::Click(int clicked) {
    if (clicked < 0 || clicked >= kTrustColumns) return;
    ascending = clicked == column ? !ascending : true;
    column = clicked;
}

void TrustSortOrder::Sort(std::vector<storage::TrustRecord>& records) const {
    const auto by = static_cast<TrustColumn>(column < 0 ? 0 : column);
    std::stable_sort(
        records.begin(), records.end(),
        [by, up = ascending](const storage::TrustRecord& a, const storage::TrustRecord& b) {
            const int order = CompareTrustRecords(a, b, by);
            return up ? order < 0 : order > 0;
        });
}

}  // namespace nfx::editors
