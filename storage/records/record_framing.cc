/*
 * Reads and writes streams of named records, each a header with a marker, a name and a length,
 * followed by the payload. The walk hands back views into the caller's bytes, so those bytes must
 * outlive the result. The writer appends to one buffer that its constructor opens with the stream
 * header. Records of known length go out in one step; for others BeginRecord and EndRecord bracket
 * the payload, and the length is patched in place.
 */
#include "storage/records/record_framing.h"

#include <algorithm>
#include <cstring>

#include "common/trace_log.h"
#include "platform/base/case_fold.h"

namespace nfx::storage {

RecordWalk WalkNamedRecords(std::span<const std::uint8_t> stream) {
    RecordWalk walk;
    ByteReader reader(stream);
    if (!reader.ReadRecord(walk.stream_header)) {
        walk.header = StreamHeaderState::kShort;
        return walk;
    }
    // Both words must match exactly. The header read stays in the result, so a caller can still
    // see what was refused.
    if (walk.stream_header.version != kRecordStreamVersion ||
        walk.stream_header.header_size != kRecordStreamHeaderSize) {
        walk.header = StreamHeaderState::kUnsupported;
        return walk;
    }
    walk.header = StreamHeaderState::kOk;
    // Every pass consumes a 52-byte header or ends the walk, so the stream's size bounds it.
    while (true) {
        if (reader.empty()) {
            walk.end = RecordWalkEnd::kEnd;
            break;
        }
        RecordHeader header;
        if (!reader.ReadRecord(header)) {
            walk.end = RecordWalkEnd::kShortHeader;
            break;
        }
        // Letter case is ignored here. A wrong marker ends the walk, because the length in such a
        // header cannot be relied on to find the next one.
        if (!platform::EqualsNoCase(FixedFieldText(header.marker), kRecordMarker)) {
            walk.end = RecordWalkEnd::kBadMarker;
            break;
        }
        RecordView record;
        record.name = FixedFieldText(header.name);
        if (!reader.ReadSpan(header.length, record.payload)) {
            walk.end = RecordWalkEnd::kPayloadCut;
            // A header that states 100 bytes with 40 left is reported as length 100, available 40.
            walk.cut = CutRecord{std::move(record.name), header.length, reader.remaining()};
            break;
        }
        walk.records.push_back(std::move(record));
    }
    return walk;
}

void LogUnsupportedHeader(std::span<const std::uint8_t> stream) {
    RecordStreamHeader header = ZeroRecord<RecordStreamHeader>();
    // A short stream fills just the front of the zeroed header: 4 bytes log their version and
    // header size 0.
    if (!stream.empty())
        std::memcpy(&header, stream.data(), std::min(stream.size(), sizeof(header)));
    common::TraceLog(common::kTraceError, "Unsupported file version %d or invalid header size %d",
                     static_cast<int>(header.version), static_cast<int>(header.header_size));
}

std::string_view RecordWalkEndText(RecordWalkEnd end) {
    switch (end) {
        case RecordWalkEnd::kEnd:
            return "end of stream";
        case RecordWalkEnd::kShortHeader:
            return "stream ends inside a record header";
        case RecordWalkEnd::kBadMarker:
            return "record header without marker";
        case RecordWalkEnd::kPayloadCut:
            return "record payload runs past the end of the stream";
    }
    return "";
}

NamedRecordWriter::NamedRecordWriter() {
    out_.Record(RecordStreamHeader{kRecordStreamVersion, kRecordStreamHeaderSize, 0});
}

void NamedRecordWriter::WriteHeader(std::string_view name, std::uint32_t length) {
    RecordHeader header;
    // Cleared first so that the bytes behind the shorter texts are defined.
    ClearRecord(header);
    SetFixedField(header.marker, kRecordMarker);
    SetFixedField(header.name, name);
    header.length = length;
    out_.Record(header);
}

void NamedRecordWriter::WriteTextRecord(std::string_view name, std::string_view text) {
    WriteHeader(name, static_cast<std::uint32_t>(text.size()));
    out_.Text(text);
}

void NamedRecordWriter::WriteRawRecord(std::string_view name, std::span<const std::uint8_t> data) {
    WriteHeader(name, static_cast<std::uint32_t>(data.size()));
    out_.Bytes(data);
}

void NamedRecordWriter::WriteLineListRecord(std::string_view name,
                                            const std::vector<std::string>& items) {
    // The items "a" and "bc" make a payload of 7 bytes; an empty list leaves a record of length 0.
    const std::size_t at = BeginRecord(name);
    for (const std::string& item : items) {
        out_.Text(item);
        out_.Text("\r\n");
    }
    EndRecord(at);
}

void NamedRecordWriter::WriteKeptRecords(const std::vector<KeptRecord>& records) {
    for (const KeptRecord& record : records) WriteRawRecord(record.name, record.payload);
}

std::size_t NamedRecordWriter::BeginRecord(std::string_view name) {
    // An offset, not a pointer, so it stays valid when the buffer grows.
    const std::size_t at = out_.size();
    WriteHeader(name, 0);
    return at;
}

// Everything appended since the header counts as payload, so this must run before the next record
// starts. A header at 12 puts the payload at 64; with the buffer at 71 bytes the length becomes 7.
void NamedRecordWriter::EndRecord(std::size_t header_position) {
    const std::size_t payload_start = header_position + sizeof(RecordHeader);
    out_.PatchU32(header_position + offsetof(RecordHeader, length),
                  static_cast<std::uint32_t>(out_.size() - payload_start));
}

}  // namespace nfx::storage
