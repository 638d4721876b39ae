// vxdreplay: feeds a capture's frames through the packet filter engine and writes what reaches the
// stack side and the wire side as two captures.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "drivers/vxd/host/replay.h"

// Takes three fixed capture paths, then up to two optional arguments that may each be a rules path
// or --track, in either order. Rules are parsed before the input is read, and nothing is written
// until the replay has accepted every rule. Exit status is 2 for wrong usage, 1 for a failure and
// 0 otherwise.
int main(int argc, char** argv) {
    if (argc < 4 || argc > 6) {
        std::fprintf(stderr,
                     "usage: vxdreplay INPUT.pcap STACK.pcap WIRE.pcap [RULES] [--track]\n");
        return 2;
    }
    nfx::vxd::ReplayOptions options;
    std::string error;
    for (int i = 4; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--track") {
            options.track_connections = true;
            continue;
        }
        // With the error_code overload a missing path gives false instead of throwing, so it is
        // reported by the stream check below.
        std::error_code not_found;
        if (std::filesystem::is_directory(arg, not_found)) {
            // A folder opens, reads as empty and would replay without the rules asked for.
            std::fprintf(stderr, "vxdreplay: cannot read %s: it is a folder\n", arg.c_str());
            return 1;
        }
        std::ifstream in(arg);
        std::stringstream text;
        text << in.rdbuf();
        // An empty file passes as empty text: inserting no characters sets the fail bit on text,
        // not on in.
        if (!in || !nfx::vxd::ParseRuleFile(text.str(), &options.rule_records, &error)) {
            std::fprintf(stderr, "vxdreplay: %s\n",
                         in ? error.c_str() : ("cannot read " + arg).c_str());
            return 1;
        }
    }
    // Fills in options.medium, which both output captures are later written with, so this has to
    // come before them.
    const auto input = nfx::vxd::ReadCapture(argv[1], &options.medium, &error);
    if (!input) {
        std::fprintf(stderr, "vxdreplay: %s\n", error.c_str());
        return 1;
    }
    const auto result = nfx::vxd::Replay(*input, options);
    if (result.refused_rules != 0) {
        std::fprintf(stderr, "vxdreplay: %u rules refused\n", result.refused_rules);
        return 1;
    }
    // If the first write fails the second is not tried; if the second fails the stack capture
    // stays on disk.
    if (!nfx::vxd::WriteCapture(argv[2], result.stack_side, options.medium, &error) ||
        !nfx::vxd::WriteCapture(argv[3], result.wire_side, options.medium, &error)) {
        std::fprintf(stderr, "vxdreplay: %s\n", error.c_str());
        return 1;
    }
    std::printf("%zu frames in, %zu to the stack, %zu to the wire", input->size(),
                result.stack_side.size(), result.wire_side.size());
    if (result.oversize_dropped != 0) {
        std::printf(", %llu longer than %zu bytes dropped",
                    static_cast<unsigned long long>(result.oversize_dropped),
                    nfx::vxd::Host::kMaxFrame);
    }
    std::printf("\n");
    return 0;
}
