#pragma once
// Named-record framing of the web site group streams ("<name>.uct") and the adapter group streams
// ("adap_%d.agp"): a 12-byte RecordStreamHeader, then records of a 52-byte RecordHeader and
// `length` payload bytes each, without gaps.
//
// The walk is bounded by the stream's bytes: a record whose payload would run past the end ends
// the walk and is dropped, the records before it are kept. A record whose name the stream does
// not know is skipped by its length and kept, so that the stream's writer can put it back.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "storage/byte_io.h"
#include "storage/records/fixed_records.h"

namespace nfx::storage {

inline constexpr std::uint32_t kRecordStreamVersion = 0x10000;
inline constexpr std::uint32_t kRecordStreamHeaderSize = 12;
inline constexpr std::string_view kRecordMarker = "Start of Record";
// The longest record name the header can hold with its terminator.
inline constexpr std::size_t kMaxRecordNameLength = 31;

// A record read from a stream. The payload refers into the walked bytes.
struct RecordView {
    std::string name;  // as stored, up to its NUL
    std::span<const std::uint8_t> payload;
};

// A record kept whole so that a writer can put it back: a record of a name the reader does not
// know (a newer writer's, or a damaged one's).
struct KeptRecord {
    std::string name;
    std::vector<std::uint8_t> payload;
    bool operator==(const KeptRecord&) const = default;
};

enum class StreamHeaderState {
    kOk,
    kShort,        // fewer than 12 bytes
    kUnsupported,  // version other than 0x10000 or header size other than 12
};

// How a walk of the records ended.
enum class RecordWalkEnd {
    kEnd,          // the last header ended exactly at the end of the stream
    kShortHeader,  // fewer than 52 bytes left for a header: the normal end of a cut stream
    kBadMarker,    // a header without "Start of Record"
    kPayloadCut,   // a payload longer than the bytes left
};

// The record whose payload runs past the end of the stream.
struct CutRecord {
    std::string name;           // as stored, up to its NUL
    std::uint32_t length = 0;   // the payload length its header states
    std::size_t available = 0;  // the bytes of the payload the stream holds
};

struct RecordWalk {
    StreamHeaderState header = StreamHeaderState::kShort;
    RecordStreamHeader stream_header{};
    std::vector<RecordView> records;
    RecordWalkEnd end = RecordWalkEnd::kEnd;
    std::optional<CutRecord> cut;  // set when end is kPayloadCut
};

// Reads the stream header and walks the records behind it. Records are returned only when the
// header is kOk.
[[nodiscard]] RecordWalk WalkNamedRecords(std::span<const std::uint8_t> stream);

[[nodiscard]] std::string_view RecordWalkEndText(RecordWalkEnd end);

// Logs "Unsupported file version %d or invalid header size %d" with the stream's header words.
void LogUnsupportedHeader(std::span<const std::uint8_t> stream);

// Builds a whole named-record stream: the constructor writes the stream header.
class NamedRecordWriter {
public:
    NamedRecordWriter();

    // A text record: the characters without a terminator.
    void WriteTextRecord(std::string_view name, std::string_view text);
    // A raw record: the bytes as they are.
    void WriteRawRecord(std::string_view name, std::span<const std::uint8_t> data);
    template <typename T>
    void WriteFixedRecord(std::string_view name, const T& value) {
        static_assert(std::is_trivially_copyable_v<T>);
        std::uint8_t bytes[sizeof(T)];
        std::memcpy(bytes, &value, sizeof(T));
        WriteRawRecord(name, bytes);
    }
    // A line-list record: every item followed by CR LF.
    void WriteLineListRecord(std::string_view name, const std::vector<std::string>& items);
    void WriteKeptRecords(const std::vector<KeptRecord>& records);

    // A record whose length is known only after its payload: BeginRecord writes the header with
    // length 0 and returns its position; EndRecord patches the length from what was written
    // since.
    [[nodiscard]] std::size_t BeginRecord(std::string_view name);
    void EndRecord(std::size_t header_position);
    ByteWriter& payload() { return out_; }

    [[nodiscard]] std::vector<std::uint8_t> Take() { return out_.Take(); }

private:
    void WriteHeader(std::string_view name, std::uint32_t length);
    ByteWriter out_;
};

}  // namespace nfx::storage
