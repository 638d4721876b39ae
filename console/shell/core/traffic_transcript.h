#pragma once
// The traffic transcript: a recorded capture of one adapter (a libpcap file in the machine's byte
// order) turned into a readable text, one block of lines per packet.
//
// The capture is outside bytes. Each record is read to its captured length (records of more than
// kMaxTranscriptRecord bytes are skipped with a marker line); the IP and transport header lengths,
// and the payload, are clamped to the bytes captured, so no field is read beyond them.
//
// Threads: free of state; any thread.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace nfx::console {

enum class TranscriptMode : std::uint8_t { kAdvanced = 1, kSimple = 2, kDetailsText = 3 };

inline constexpr std::uint32_t kPcapMagic = 0xA1B2C3D4;
inline constexpr std::uint32_t kMaxTranscriptRecord = 65535;

// Build errors, as the trace line numbers them (0: none).
enum class TranscriptError : int {
    kNone = 0,
    kSeek = 5,
    kMode = 6,
    kCreate = 7,
    kMemory = 8,
    kShortFileHeader = 9,
    kBadMagic = 10,
    kShortRecordHeader = 11,
    kShortPacket = 12,
};

// Reads up to size bytes into data; returns the count (0 at the end or on failure).
using TranscriptReader = std::function<std::size_t(std::uint8_t* data, std::size_t size)>;
// Takes the next piece of the transcript text.
using TranscriptWriter = std::function<void(std::string_view text)>;

// Writes the transcript of the capture read from `read` to `write`, from the begin line to the end
// line; returns the error that ended it early, or kNone.
[[nodiscard]] TranscriptError WriteTrafficTranscript(const TranscriptReader& read,
                                                     const TranscriptWriter& write,
                                                     std::uint8_t mode);

// The same over bytes in memory (tests and the fuzz target).
[[nodiscard]] std::string TrafficTranscriptOf(std::span<const std::uint8_t> capture,
                                              std::uint8_t mode, TranscriptError* error = nullptr);

// Builds the transcript file (replacing it) from the capture file, which is opened read-only.
// False only when the transcript cannot be created; a capture that cannot be opened writes
// nothing and gives true; any other failure ends the transcript early, is traced at level 1 and
// gives true.
[[nodiscard]] bool BuildTrafficTranscript(const std::string& capture_path,
                                          const std::string& transcript_path, std::uint8_t mode);

// "Code: " and "FIN ", "SYN ", "RST ", "PSH ", "ACK ", "URG " for each set bit (or "DATA "), CR LF.
[[nodiscard]] std::string TcpFlagsText(std::uint8_t flags);

}  // namespace nfx::console
