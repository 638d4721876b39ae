#include "console/shell/core/traffic_transcript.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <vector>

#include "common/trace_log.h"
#include "console/shell/core/naming.h"

namespace nfx::console {
namespace {

constexpr std::size_t kFileHeaderSize = 24;
constexpr std::size_t kRecordHeaderSize = 16;
constexpr std::size_t kMacHeaderSize = 14;
constexpr std::size_t kTextLineLength = 80;
constexpr std::size_t kFlushSize = 64 * 1024;

class Out {
public:
    explicit Out(const TranscriptWriter& write) : write_(write) {}
    ~Out() { Flush(); }
    Out(const Out&) = delete;
    Out& operator=(const Out&) = delete;

    [[gnu::format(printf, 2, 3)]] void F(const char* format, ...) {
        char text[128];
        va_list args;
        va_start(args, format);
        const int n = std::vsnprintf(text, sizeof text, format, args);
        va_end(args);
        if (n > 0)
            Put(std::string_view(
                text, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof text - 1)));
    }
    void Put(std::string_view text) {
        buffer_ += text;
        if (buffer_.size() >= kFlushSize) Flush();
    }
    void Put(char c) { buffer_.push_back(c); }
    void Flush() {
        if (!buffer_.empty()) write_(buffer_);
        buffer_.clear();
    }

private:
    const TranscriptWriter& write_;
    std::string buffer_;
};

std::uint32_t LoadU32(const std::uint8_t* p) {
    std::uint32_t value = 0;
    std::memcpy(&value, p, sizeof value);
    return value;
}

// Reads exactly size bytes unless the source ends; returns the count read.
std::size_t ReadFully(const TranscriptReader& read, std::uint8_t* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const std::size_t n = read(data + done, size - done);
        if (n == 0) break;
        done += n;
    }
    return done;
}

char Printable(std::uint8_t byte) {
    return byte >= 0x20 && byte <= 0x7E ? static_cast<char>(byte) : '.';
}

void TimeLine(Out& out, std::uint32_t seconds, std::uint32_t microseconds) {
    const std::time_t when = static_cast<std::time_t>(seconds);
    std::tm local{};
    if (::localtime_r(&when, &local) == nullptr) {
        const std::uint64_t file_time =
            (static_cast<std::uint64_t>(seconds) + 11'644'473'600ull) * 10'000'000ull +
            static_cast<std::uint64_t>(microseconds) * 10u;
        out.F("[%08X:%08X %08X:%08X]\r\n", seconds, microseconds,
              static_cast<unsigned>(file_time >> 32), static_cast<unsigned>(file_time));
        return;
    }
    // The usual 12-hour clock: 00:10 is 12:10 AM, 12:30 is 12:30 PM.
    const int hour = local.tm_hour % 12 == 0 ? 12 : local.tm_hour % 12;
    out.F("[%02d/%02d/%04d %02d:%02d:%02d:%04u %s]\r\n", local.tm_mon + 1, local.tm_mday,
          local.tm_year + 1900, hour, local.tm_min, local.tm_sec, (microseconds / 1000u) % 1000u,
          local.tm_hour < 12 ? "AM" : "PM");
}

// One byte per "%02X " with "\r\n\t" after every 16th, then "\r\n".
void HexBlock(Out& out, std::span<const std::uint8_t> bytes) {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        out.F("%02X ", bytes[i]);
        if ((i + 1) % 16 == 0) out.Put("\r\n\t");
    }
    out.Put("\r\n");
}

void HexDump(Out& out, std::span<const std::uint8_t> payload) {
    if (payload.empty()) return;
    out.F("\r\n%08X ", 0u);
    for (std::size_t i = 0; i < payload.size(); ++i) {
        out.F("%02X ", payload[i]);
        if ((i + 1) % 16 == 0) {
            for (std::size_t j = i - 15; j <= i; ++j) out.Put(Printable(payload[j]));
            out.F("\r\n%08X ", static_cast<unsigned>(i + 1));
        }
    }
    const std::size_t partial = payload.size() % 16;
    if (partial != 0) {
        for (std::size_t k = partial; k < 16; ++k) out.Put("   ");
        for (std::size_t j = payload.size() - partial; j < payload.size(); ++j) {
            out.Put(Printable(payload[j]));
        }
    }
    out.Put("\r\n");
}

void Packet(Out& out, std::span<const std::uint8_t> frame, std::uint8_t mode) {
    const bool details = mode == 1 || mode == 3;
    const bool tcp_fields = mode == 1;
    auto at = [&](std::size_t i) -> std::uint8_t { return i < frame.size() ? frame[i] : 0; };
    auto u16 = [&](std::size_t i) { return static_cast<unsigned>(at(i) << 8 | at(i + 1)); };

    const std::size_t ip_available =
        frame.size() > kMacHeaderSize ? frame.size() - kMacHeaderSize : 0;
    const std::size_t ip_header = std::min<std::size_t>((at(14) & 0x0Fu) * 4u, ip_available);
    const unsigned total_length = u16(16);
    const std::uint8_t protocol = at(23);
    const std::string protocol_name = ProtocolName(protocol);
    const std::size_t transport_at = kMacHeaderSize + ip_header;
    const std::size_t transport_available =
        frame.size() > transport_at ? frame.size() - transport_at : 0;
    std::size_t transport_header = 0;
    if (protocol == kProtocolTcp) transport_header = (at(transport_at + 12) >> 4) * 4u;
    if (protocol == kProtocolUdp) transport_header = 8;
    transport_header = std::min(transport_header, transport_available);

    if (details) {
        out.F("MAC Header: %d bytes\r\n\t", static_cast<int>(kMacHeaderSize));
        for (std::size_t i = 0; i < kMacHeaderSize; ++i) out.F("%02X ", at(i));
        out.Put("\r\n");
        out.F("IP Header: %d bytes\r\n", static_cast<int>(ip_header));
        out.Put('\t');
    }
    out.F("Source Address: %d.%d.%d.%d\r\n", at(26), at(27), at(28), at(29));
    if (details) out.Put('\t');
    out.F("Destination Address: %d.%d.%d.%d\r\n", at(30), at(31), at(32), at(33));
    if (details) out.Put('\t');
    out.F("Protocol: %s\r\n", protocol_name.c_str());
    if (details) out.Put('\t');
    out.F("Total Length: %u bytes\r\n", total_length);
    if (details) {
        out.Put('\t');
        HexBlock(out, frame.subspan(kMacHeaderSize, ip_header));
    }
    if (transport_header != 0) {
        const std::size_t t = transport_at;
        if (details) {
            out.F("%s Header: %d bytes\r\n", protocol_name.c_str(),
                  static_cast<int>(transport_header));
            out.Put('\t');
        }
        out.F("Source Port: %u\r\n", u16(t));
        if (details) out.Put('\t');
        out.F("Destination Port: %u\r\n", u16(t + 2));
        if (protocol == kProtocolTcp && tcp_fields) {
            const unsigned sequence = static_cast<unsigned>(u16(t + 4) << 16 | u16(t + 6));
            const unsigned acknowledgement = static_cast<unsigned>(u16(t + 8) << 16 | u16(t + 10));
            out.F("\tSequence Number: %08Xh\r\n", sequence);
            out.F("\tAcknowledgement Number: %08Xh\r\n", acknowledgement);
            out.F("\tWindow: %u bytes\r\n", u16(t + 14));
            out.Put('\t');
            out.Put(TcpFlagsText(static_cast<std::uint8_t>(at(t + 13) & 0x3Fu)));
        }
        if (details) {
            out.Put('\t');
            HexBlock(out, frame.subspan(t, transport_header));
        }
    }

    // The IP total length says how much follows the headers; never more than was captured.
    const std::size_t payload_at = transport_at + transport_header;
    const std::size_t headers = ip_header + transport_header;
    std::size_t payload_length = total_length > headers ? total_length - headers : 0;
    payload_length =
        std::min(payload_length, frame.size() > payload_at ? frame.size() - payload_at : 0);
    const std::span<const std::uint8_t> payload = payload_length == 0
                                                      ? std::span<const std::uint8_t>{}
                                                      : frame.subspan(payload_at, payload_length);

    out.F("Data: %d bytes\r\n", static_cast<int>(payload.size()));
    if (mode == 2 || mode == 3) {
        if (details) out.Put('\t');
        for (std::size_t i = 0; i < payload.size(); ++i) {
            out.Put(Printable(payload[i]));
            if ((i + 1) % kTextLineLength == 0) {
                out.Put("\r\n");
                if (details) out.Put('\t');
            }
        }
    } else {
        out.Put('\t');
        HexDump(out, payload);
    }
}

}  // namespace

std::string TcpFlagsText(std::uint8_t flags) {
    static constexpr const char* kNames[] = {"FIN ", "SYN ", "RST ", "PSH ", "ACK ", "URG "};
    std::string text = "Code: ";
    for (unsigned bit = 0; bit < 6; ++bit) {
        if ((flags & (1u << bit)) != 0) text += kNames[bit];
    }
    if ((flags & 0x3Fu) == 0) text += "DATA ";
    return text + "\r\n";
}

TranscriptError WriteTrafficTranscript(const TranscriptReader& read, const TranscriptWriter& write,
                                       std::uint8_t mode) {
    Out out(write);
    out.Put("\r\n-- begin transcript --\r\n\r\n");
    TranscriptError error = TranscriptError::kNone;
    std::vector<std::uint8_t> buffer;
    [&] {
        if (mode < 1 || mode > 3) {
            error = TranscriptError::kMode;
            return;
        }
        try {
            buffer.resize(kMaxTranscriptRecord);
        } catch (const std::bad_alloc&) {
            error = TranscriptError::kMemory;
            return;
        }
        std::uint8_t header[kFileHeaderSize];
        if (ReadFully(read, header, sizeof header) != sizeof header) {
            error = TranscriptError::kShortFileHeader;
            return;
        }
        if (LoadU32(header) != kPcapMagic) {
            error = TranscriptError::kBadMagic;
            return;
        }
        for (int number = 1;; ++number) {
            std::uint8_t record[kRecordHeaderSize];
            const std::size_t got = ReadFully(read, record, sizeof record);
            if (got == 0) return;
            if (got != sizeof record) {
                error = TranscriptError::kShortRecordHeader;
                return;
            }
            const std::uint32_t seconds = LoadU32(record);
            const std::uint32_t microseconds = LoadU32(record + 4);
            const std::uint32_t captured = LoadU32(record + 8);
            TimeLine(out, seconds, microseconds);
            if (captured > kMaxTranscriptRecord) {
                // Read past it in pieces so the next record is found.
                std::uint32_t left = captured;
                while (left > 0) {
                    const std::size_t piece = std::min<std::size_t>(left, buffer.size());
                    if (ReadFully(read, buffer.data(), piece) != piece) {
                        error = TranscriptError::kShortPacket;
                        return;
                    }
                    left -= static_cast<std::uint32_t>(piece);
                }
                out.F("Packet skipped: %u bytes captured, more than %u\r\n", captured,
                      kMaxTranscriptRecord);
            } else {
                const std::size_t n = ReadFully(read, buffer.data(), captured);
                if (n == 0 && captured != 0) return;
                if (n != captured) {
                    error = TranscriptError::kShortPacket;
                    return;
                }
                Packet(out, std::span<const std::uint8_t>(buffer.data(), captured), mode);
            }
            out.F("\r\n\r\n-- end packet #%d --\r\n\r\n", number);
        }
    }();
    out.Put("\r\n-- end transcript --\r\n");
    return error;
}

std::string TrafficTranscriptOf(std::span<const std::uint8_t> capture, std::uint8_t mode,
                                TranscriptError* error) {
    std::size_t position = 0;
    const TranscriptReader read = [&](std::uint8_t* data, std::size_t size) {
        const std::size_t n = std::min(size, capture.size() - position);
        if (n != 0) std::memcpy(data, capture.data() + position, n);
        position += n;
        return n;
    };
    std::string text;
    const TranscriptWriter write = [&](std::string_view piece) { text += piece; };
    const TranscriptError result = WriteTrafficTranscript(read, write, mode);
    if (error != nullptr) *error = result;
    return text;
}

bool BuildTrafficTranscript(const std::string& capture_path, const std::string& transcript_path,
                            std::uint8_t mode) {
    const int capture = ::open(capture_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (capture < 0) return true;
    std::FILE* transcript = std::fopen(transcript_path.c_str(), "wbe");
    if (transcript == nullptr) {
        ::close(capture);
        common::TraceLog(common::kTraceError,
                         "TrafficRecordView: Monitor transcript build error [Monitor transcript "
                         "build error #%d]",
                         static_cast<int>(TranscriptError::kCreate));
        return false;
    }
    TranscriptError error = TranscriptError::kNone;
    if (::lseek(capture, 0, SEEK_SET) != 0) {
        error = TranscriptError::kSeek;
        std::fputs("\r\n-- begin transcript --\r\n\r\n\r\n-- end transcript --\r\n", transcript);
    } else {
        const TranscriptReader read = [capture](std::uint8_t* data, std::size_t size) {
            for (;;) {
                const ssize_t n = ::read(capture, data, size);
                if (n >= 0) return static_cast<std::size_t>(n);
                if (errno != EINTR) return std::size_t{0};
            }
        };
        const TranscriptWriter write = [transcript](std::string_view piece) {
            std::fwrite(piece.data(), 1, piece.size(), transcript);
        };
        error = WriteTrafficTranscript(read, write, mode);
    }
    ::close(capture);
    std::fclose(transcript);
    if (error != TranscriptError::kNone) {
        common::TraceLog(common::kTraceError,
                         "TrafficRecordView: Monitor transcript build error [Monitor transcript "
                         "build error #%d]",
                         static_cast<int>(error));
    }
    return true;
}

}  // namespace nfx::console
