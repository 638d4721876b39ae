// Traffic transcript throughput: BuildTrafficTranscript over a generated capture, beside its
// anchor `tcpdump -nn -XX -r` (what an administrator would use to read the same file) in the same
// run. Prints MB/s of capture read by each and the ratio.
//
//   nfx_bench_transcript [packets]   (default 200,000 packets of 60 to 1,514 bytes)
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "console/shell/core/traffic_transcript.h"

namespace {

// Builds a synthetic packet capture in memory, writes it to a temporary folder, then times two
// readers over that same file: BuildTrafficTranscript first, tcpdump second. The capture's file
// and record headers are appended as little-endian 32-bit words, while the packet bytes inside the
// records are laid out in network order. Generation and writing finish before the first clock
// starts, so neither is part of a measured time.
void PutU32(std::vector<std::uint8_t>& b, std::uint32_t v) {
    for (int s = 0; s < 32; s += 8) b.push_back(static_cast<std::uint8_t>(v >> s));
}

std::vector<std::uint8_t> Capture(std::uint32_t packets) {
    std::vector<std::uint8_t> c;
    // The pcap file header: magic number, version, two zero words, the largest captured length,
    // and link type 1, which is Ethernet.
    PutU32(c, 0xA1B2C3D4);
    // Low half first, the word becomes bytes 02 00 04 00, which a reader takes as two 16-bit
    // fields, major 2 and minor 4.
    PutU32(c, 0x00040002);  // version 2.4
    PutU32(c, 0);
    PutU32(c, 0);
    PutU32(c, 65535);
    PutU32(c, 1);
    // The seed is fixed and the arithmetic wraps at 32 bits, so the same packet count gives the
    // same capture in every run.
    std::uint32_t seed = 12345;
    for (std::uint32_t i = 0; i < packets; ++i) {
        seed = seed * 1103515245u + 12345u;
        // The payload is 0 to 1459 bytes; 40 bytes of IP and TCP headers make total 40 to 1499,
        // and the 14-byte Ethernet header comes on top.
        const std::uint32_t payload = (seed >> 8) % 1460;
        const std::uint32_t total = 40 + payload;
        // Packets are one millisecond apart: packet 2500 is stamped 2 seconds and 500000
        // microseconds after the first. The modulo keeps the microseconds field below one million.
        PutU32(c, 1078489800 + i / 1000);
        PutU32(c, (i % 1000) * 1000);
        // Captured and original length are equal, so no packet is marked as cut short. Both must
        // match the bytes appended below, or a reader would lose its place at the next record.
        PutU32(c, 14 + total);
        PutU32(c, 14 + total);
        // 54 bytes: 14 of Ethernet, 20 of IPv4 and 20 of TCP. The IP length is high byte first, so
        // a total of 1000 gives 0x03 0xE8. The last byte of the sequence number is the packet
        // index modulo 256.
        const std::uint8_t head[] = {0,
                                     1,
                                     2,
                                     3,
                                     4,
                                     5,
                                     6,
                                     7,
                                     8,
                                     9,
                                     10,
                                     11,
                                     8,
                                     0,
                                     0x45,
                                     0,
                                     static_cast<std::uint8_t>(total >> 8),
                                     static_cast<std::uint8_t>(total),
                                     0,
                                     0,
                                     0x40,
                                     0,
                                     64,
                                     6,
                                     0,
                                     0,
                                     192,
                                     168,
                                     1,
                                     10,
                                     10,
                                     0,
                                     0,
                                     5,
                                     0x04,
                                     0x13,
                                     0,
                                     80,
                                     0,
                                     0,
                                     0,
                                     static_cast<std::uint8_t>(i),
                                     0,
                                     0,
                                     0,
                                     0,
                                     0x50,
                                     0x18,
                                     0x20,
                                     0,
                                     0,
                                     0,
                                     0,
                                     0};
        for (const std::uint8_t byte : head) c.push_back(byte);
        // The payload cycles through the 95 printable ASCII characters, from space to tilde,
        // starting one further on in each packet.
        for (std::uint32_t k = 0; k < payload; ++k)
            c.push_back(static_cast<std::uint8_t>(' ' + (k + i) % 95));
    }
    return c;
}

// Uses the steady clock, so a change of the system time during a run does not distort the result.
double Seconds(const std::chrono::steady_clock::time_point& start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    const std::uint32_t packets =
        argc > 1 ? static_cast<std::uint32_t>(std::atoi(argv[1])) : 200000;
    char dir[] = "/tmp/nfx_transcript_bench_XXXXXX";
    if (::mkdtemp(dir) == nullptr) return 1;
    const std::string capture = std::string(dir) + "/capture.pcap";
    const std::vector<std::uint8_t> bytes = Capture(packets);
    std::FILE* f = std::fopen(capture.c_str(), "wb");
    if (f == nullptr) return 1;
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    // Decimal megabytes of the whole file, headers included; both speeds are worked out from this
    // one figure.
    const double megabytes = static_cast<double>(bytes.size()) / 1e6;

    auto start = std::chrono::steady_clock::now();
    if (!nfx::console::BuildTrafficTranscript(capture, std::string(dir) + "/transcript.txt", 1))
        return 1;
    const double ours = Seconds(start);

    start = std::chrono::steady_clock::now();
    // The output is discarded, but the time still includes starting the shell and tcpdump.
    const std::string anchor = "tcpdump -nn -XX -r " + capture + " > /dev/null 2>&1";
    const int rc = std::system(anchor.c_str());
    const double theirs = Seconds(start);

    std::printf("capture: %u packets, %.1f MB\n", packets, megabytes);
    std::printf("BuildTrafficTranscript (Advanced): %.1f MB/s\n", megabytes / ours);
    // A nonzero status leaves no valid time to compare, so no speed or ratio is printed for
    // tcpdump.
    if (rc == 0) {
        std::printf("tcpdump -nn -XX -r:               %.1f MB/s\n", megabytes / theirs);
        // Both read the same bytes, so the inverse ratio of times is the ratio of speeds: 0.5 s
        // against 2 s gives 4.00, and above 1 the transcript is faster.
        std::printf("ratio (ours / tcpdump): %.2f\n", theirs / ours);
    } else {
        std::printf("tcpdump not available (exit %d)\n", rc);
    }
    std::system((std::string("rm -rf ") + dir).c_str());
    return 0;
}
