/*
 * Loads, saves, lists and deletes URL groups, each kept as one stream whose name is the group name
 * plus a fixed extension. A load fetches verified bytes, walks their named records and splits them
 * into URLs, a display name and records it does not know, which a later save writes back. The
 * position of the URL record is remembered as well, so its raw text can be fetched later without
 * parsing the list.
 */
#include "storage/records/url_category.h"

#include <algorithm>
#include <cstring>

#include "platform/base/case_fold.h"
#include "storage/records/internal/trace.h"

namespace nfx::storage {
namespace {

std::string StreamNameOf(std::string_view group_name) {
    return std::string(group_name) + std::string(kUrlCategoryExtension);
}

}  // namespace

// Lines end at a carriage return or a zero byte, and the byte after that is skipped as well, which
// covers the usual CR LF pair. For "a.com\r\nb.org\r\n" the position goes 0, 7, 14 and two URLs
// result. Empty lines are dropped, and a last line without an ending is still taken.
std::vector<std::string> ParseUrlLines(std::span<const std::uint8_t> payload) {
    std::vector<std::string> urls;
    std::size_t position = 0;
    while (position < payload.size()) {
        const auto rest = payload.subspan(position);
        const auto end = std::find_if(rest.begin(), rest.end(),
                                      [](std::uint8_t b) { return b == '\r' || b == 0; });
        const auto length = static_cast<std::size_t>(end - rest.begin());
        if (length > 0) urls.emplace_back(rest.begin(), end);
        position += length + 2;  // at most the payload's size + 2: no wrap
    }
    return urls;
}

bool ParseUrlCategoryStream(std::span<const std::uint8_t> bytes, UrlCategoryContent& content) {
    const RecordWalk walk = WalkNamedRecords(bytes);
    // A bad header leaves the content exactly as the caller prepared it.
    if (walk.header != StreamHeaderState::kOk) return false;
    for (const RecordView& record : walk.records) {
        if (platform::EqualsNoCase(record.name, kUrlsRecord)) {
            content.urls = ParseUrlLines(record.payload);
            // The payload is a view into bytes, so the pointer difference is its offset in the
            // stream; ReadUrlsText seeks to it later.
            content.urls_offset = static_cast<std::uint32_t>(record.payload.data() - bytes.data());
            content.urls_length = static_cast<std::uint32_t>(record.payload.size());
        } else if (platform::EqualsNoCase(record.name, kUrlCatNameRecord)) {
            // An empty name record keeps the name the caller put in beforehand.
            if (!record.payload.empty()) content.name = TextUpToNul(record.payload);
        } else {
            content.kept.push_back(
                KeptRecord{record.name, {record.payload.begin(), record.payload.end()}});
        }
    }
    // Leftover bytes too short for another record header are accepted. Any other early end returns
    // false, though the records read so far stay in content.
    return walk.end == RecordWalkEnd::kEnd || walk.end == RecordWalkEnd::kShortHeader;
}

// A non-null raw text is written in place of the URL list, which is then ignored.
std::vector<std::uint8_t> SerializeUrlCategoryStream(const UrlCategoryContent& content,
                                                     const std::string* raw_urls_text) {
    NamedRecordWriter writer;
    if (raw_urls_text != nullptr) {
        writer.WriteTextRecord(kUrlsRecord, *raw_urls_text);
    } else {
        writer.WriteLineListRecord(kUrlsRecord, content.urls);
    }
    writer.WriteTextRecord(kUrlCatNameRecord, content.name);
    writer.WriteKeptRecords(content.kept);
    return writer.Take();
}

// False means the file was unavailable or the stream did not parse. A missing or unverifiable
// stream returns true and leaves the members as they were.
bool UrlCategory::LoadStream(std::string_view group_name, bool parse_urls) {
    std::vector<std::uint8_t> bytes;
    const Status status =
        CurrentStreamStore().ReadVerified(storage_name_, StreamNameOf(group_name), bytes);
    if (status == kStatusUnavailable) return false;
    if (status != 0) {  // missing or unverifiable: an empty group
        common::TraceLog(common::kTraceError, "Error [%s] opening file %s",
                         internal::StatusText(status).c_str(), StreamNameOf(group_name).c_str());
        return true;
    }
    UrlCategoryContent content;
    // Seeds the current name so that a stream without a usable name record does not blank it.
    content.name = name;
    const bool ok = ParseUrlCategoryStream(bytes, content);
    // The parser reports only success or failure, so the header is examined again to log the
    // unsupported case.
    if (WalkNamedRecords(bytes).header == StreamHeaderState::kUnsupported) {
        LogUnsupportedHeader(bytes);
    }
    name = std::move(content.name);
    // An index load leaves urls alone but still records the position and the kept records.
    if (parse_urls) urls = std::move(content.urls);
    urls_offset_ = content.urls_offset;
    urls_length_ = content.urls_length;
    kept_ = std::move(content.kept);
    return ok;
}

bool UrlCategory::Load(std::string_view group_name) { return LoadStream(group_name, true); }

bool UrlCategory::LoadIndex(std::string_view group_name) { return LoadStream(group_name, false); }

// The stream is chosen by the current name, so saving after a rename writes a different stream and
// leaves the old one in place.
bool UrlCategory::Write(const std::string* raw_text) const {
    UrlCategoryContent content;
    content.name = name;
    content.urls = urls;
    content.kept = kept_;
    return CurrentStreamStore().WriteWhole(storage_name_, StreamNameOf(name),
                                           SerializeUrlCategoryStream(content, raw_text)) == 0;
}

bool UrlCategory::Save() const { return Write(nullptr); }

// Stores the text as given; the urls member is neither used nor updated.
bool UrlCategory::SaveText(std::string_view text) const {
    const std::string raw(text);
    return Write(&raw);
}

// Relies on the position found by an earlier load, and the buffer must hold at least urls_length_
// bytes. Each failure gives the same status, and the buffer is written only on success.
Status UrlCategory::ReadUrlsText(std::span<std::uint8_t> buffer) const {
    if (buffer.size() < urls_length_) return kStatusUnavailable;
    std::vector<std::uint8_t> bytes;
    if (CurrentStreamStore().ReadVerified(storage_name_, StreamNameOf(name), bytes) != 0) {
        return kStatusUnavailable;
    }
    ByteReader reader(bytes);
    std::span<const std::uint8_t> payload;
    if (!reader.Seek(urls_offset_) || !reader.ReadSpan(urls_length_, payload)) {
        return kStatusUnavailable;
    }
    std::copy(payload.begin(), payload.end(), buffer.begin());
    return 0;
}

// Copies the name and URLs only; the storage name, record position and kept records remain this
// object's own.
void UrlCategory::Assign(const UrlCategory& other) {
    name = other.name;
    urls = other.urls;
}

// An empty name yields a blank category without reading the store. Otherwise only the index is
// loaded, so urls is not filled.
Status GetUrlCategory(std::string_view group_name, std::optional<UrlCategory>& out) {
    UrlCategory group;
    if (!group_name.empty() && !group.LoadIndex(group_name)) return kStatusUnavailable;
    out = std::move(group);
    return 0;
}

Status OpenUrlCategory(std::string_view file, std::string_view group_name,
                       std::optional<UrlCategory>& out) {
    if (file.empty() || group_name.empty()) return kStatusUnavailable;
    UrlCategory group{std::string(file)};
    if (!group.Load(group_name)) return kStatusUnavailable;
    out = std::move(group);
    return 0;
}

Status ListUrlCategories(std::string_view file, std::vector<std::string>& names) {
    std::vector<std::string> streams;
    if (CurrentStreamStore().ListStreams(file, streams) == kStatusUnavailable) {
        return kStatusUnavailable;
    }
    for (const std::string& stream : streams) {
        const std::size_t at = stream.find(kUrlCategoryExtension);
        // The extension has to end the stream name; a match further forward does not count.
        if (at != std::string::npos && at + kUrlCategoryExtension.size() == stream.size()) {
            names.push_back(stream.substr(0, at));
        }
    }
    return 0;
}

// Any failure, including a stream that does not exist, is logged and returns false.
bool DeleteUrlCategory(const UrlCategory& group) {
    if (CurrentStreamStore().DestroyStream(group.GetStorageName(), StreamNameOf(group.name)) == 0) {
        return true;
    }
    common::TraceLog(common::kTraceError, "Unable to delete stream --> %s", group.name.c_str());
    return false;
}

}  // namespace nfx::storage
