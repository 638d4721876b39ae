// nfxcmd: the command channel from the command line, for tests across processes, benchmarks and
// a look at a live service.
//
//   nfxcmd serve [--hang-code N] [--slow-code N --slow-ms MS]
//       runs the engine with handlers that answer code 56 with its parameter as the result,
//       block forever on the hang code and take MS (scaled) on the slow code; prints "ready <pid>"
//       once the configuration task is ready and stops at the end of standard input ("stopped <exit
//       code>")
//   nfxcmd post [--service] [--check W] [--group G] [--instance I] [--threads T] [--count N]
//               [--param P] CODE
//       posts CODE N times from each of T threads (console limits, or the service's own poster
//       with --service) with the parameters P + thread * N + i; prints one line per command
//       ("<parameter> <status> <result>", all hexadecimal) unless N > 1, and then
//       "posted <n> matched <m>", where matched counts results equal to their own parameter
//   nfxcmd status
//       prints "running" or "stopped" by the presence test of the console and the notifier
//   nfxcmd show [--raw FILE]
//       opens the service's shared block read-only and prints its header fields; --raw also
//       writes the block's bytes to FILE
// Exit codes: 0 done, 1 usage, 2 failure.

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/object_names.h"
#include "platform/kobj/file_mapping.h"
#include "service/engine/command_channel.h"
#include "service/engine/engine.h"
#include "service/engine/named_objects.h"

namespace {

using namespace nfx::engine;

constexpr std::uint32_t kEchoCode = kCmdApplySchedules;

class ToolHandlers final : public CommandHandlers {
public:
    ToolHandlers(std::uint32_t hang_code, std::uint32_t slow_code, std::uint32_t slow_ms)
        : hang_code_(hang_code), slow_code_(slow_code), slow_ms_(slow_ms) {
        (void)nfx::kobj::Event::Create("", true, false, nullptr, never_);
    }
    ResultCode Dispatch(std::uint32_t code, std::uint32_t parameter) override {
        if (code == hang_code_) (void)never_.Wait(nfx::platform::kInfinite);
        if (code == slow_code_) (void)never_.Wait(slow_ms_);
        return code == kEchoCode ? parameter : kResultSuccess;
    }

private:
    std::uint32_t hang_code_;
    std::uint32_t slow_code_;
    std::uint32_t slow_ms_;
    nfx::kobj::Event never_;
};

struct Options {
    std::vector<std::string> positional;
    std::uint32_t hang_code = 0xFFFFFFFF;
    std::uint32_t slow_code = 0xFFFFFFFF;
    std::uint32_t slow_ms = 0;
    std::optional<std::uint32_t> check_word;
    std::uint32_t group = 1;
    std::uint32_t instance = 7;
    std::uint32_t threads = 1;
    std::uint32_t count = 1;
    std::uint32_t param = 1;
    bool service = false;
    std::string raw;
};

constexpr const char* kUsage = "usage: nfxcmd serve|post|status|show [options]\n";

// A 32-bit number, decimal or 0x-prefixed hexadecimal, and nothing after it: a mistyped command
// code must not post another command.
bool ParseNumber(const char* text, std::uint32_t& value) {
    char* end = nullptr;
    errno = 0;
    const unsigned long long number = std::strtoull(text, &end, 0);
    if (errno != 0 || end == text || *end != '\0' || text[0] == '-' || number > 0xFFFFFFFFull) {
        return false;
    }
    value = static_cast<std::uint32_t>(number);
    return true;
}

bool ParseOptions(int argc, char** argv, Options& out) {
    for (int i = 2; i < argc; ++i) {
        const std::string_view arg = argv[i];
        auto number = [&](std::uint32_t& value) {
            return i + 1 < argc && ParseNumber(argv[++i], value);
        };
        std::uint32_t value = 0;
        bool ok = true;
        if (arg == "--hang-code") {
            ok = number(out.hang_code);
        } else if (arg == "--slow-code") {
            ok = number(out.slow_code);
        } else if (arg == "--slow-ms") {
            ok = number(out.slow_ms);
        } else if (arg == "--check") {
            ok = number(value);
            out.check_word = value;
        } else if (arg == "--group") {
            ok = number(out.group);
        } else if (arg == "--instance") {
            ok = number(out.instance);
        } else if (arg == "--threads") {
            ok = number(out.threads);
        } else if (arg == "--count") {
            ok = number(out.count);
        } else if (arg == "--param") {
            ok = number(out.param);
        } else if (arg == "--service") {
            out.service = true;
        } else if (arg == "--raw" && i + 1 < argc) {
            out.raw = argv[++i];
        } else if (!arg.starts_with("--")) {
            out.positional.emplace_back(arg);
        } else {
            ok = false;
        }
        if (!ok) return false;
    }
    return true;
}

int Serve(const Options& options) {
    ToolHandlers handlers(options.hang_code, options.slow_code, options.slow_ms);
    EngineThread engine;
    EngineOptions engine_options;
    engine_options.handlers = &handlers;
    if (engine.Start(std::move(engine_options)) != 0) return 2;
    nfx::kobj::Event pause;
    (void)nfx::kobj::Event::Create("", true, false, nullptr, pause);
    while (!WaitForConfigurator()) (void)pause.Wait(10);
    std::printf("ready %d\n", static_cast<int>(::getpid()));
    std::fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line) && line != "stop") {
    }
    const std::uint32_t code = engine.Stop();
    std::printf("stopped %u\n", code);
    std::fflush(stdout);
    return 0;
}

int Post(const Options& options) {
    std::uint32_t code = 0;
    if (options.positional.size() != 1 || !ParseNumber(options.positional[0].c_str(), code)) {
        std::fprintf(stderr, "%s", kUsage);
        return 1;
    }
    std::atomic<std::uint32_t> posted{0};
    std::atomic<std::uint32_t> matched{0};
    auto run = [&](std::uint32_t thread) {
        CommandPoster poster(options.service ? ServicePosterLimits() : ConsolePosterLimits(),
                             options.check_word);
        for (std::uint32_t i = 0; i < options.count; ++i) {
            const std::uint32_t parameter = options.param + thread * options.count + i;
            const PostOutcome outcome =
                poster.Post({options.group, options.instance, parameter, code});
            if (outcome.status == kResultSuccess) ++posted;
            if (outcome.status == kResultSuccess && outcome.result == parameter) ++matched;
            if (options.count == 1) {
                std::printf("%x %x %x\n", parameter, outcome.status, outcome.result);
            }
        }
    };
    std::vector<std::thread> threads;
    for (std::uint32_t t = 0; t < options.threads; ++t) threads.emplace_back(run, t);
    for (std::thread& t : threads) t.join();
    std::printf("posted %u matched %u\n", posted.load(), matched.load());
    std::fflush(stdout);
    return posted.load() == options.threads * options.count ? 0 : 2;
}

int Show(const Options& options) {
    nfx::kobj::FileMapping mapping;
    const auto status = nfx::kobj::FileMapping::Open(
        nfx::common::GlobalObjectName(kServiceSharedBlockName), nfx::kobj::kMapRead,
        kServiceSharedBlockSize, nfx::kobj::OwnerCheck{}, mapping);
    if (status != 0) {
        std::fprintf(stderr, "nfxcmd: the shared block cannot be opened (%u)\n", status);
        return 2;
    }
    const SharedBlockView block(mapping.view());
    if (!block.valid()) return 2;
    std::printf("service pid        %u\n", block.U32(block::kServicePid));
    std::printf("post sequence      %u\n", block.U32(block::kPostSequence));
    std::printf("completed sequence %u\n", block.U32(block::kCompletedSequence));
    std::printf("active user        %u\n", block.U32(block::kActiveUser));
    std::printf("recording full     %u\n", block.U32(block::kRecordingFull));
    std::printf("service mode       %u\n", block.U8(block::kServiceMode));
    const ConfigCommand command = block.ReadCommand();
    std::printf(
        "command            code %u group %u instance %u parameter %u state %u result 0x%08x\n",
        command.code, command.adapter_group, command.instance, command.parameter, command.state,
        command.result);
    std::printf("adapters           %u of %u\n", block.AdapterCount(),
                block.U32(block::kAdapterCapacityField));
    std::printf("activity capacity  %u\n", block.U32(block::kActivityCapacityField));
    std::printf("connection capacity %u\n", block.U32(block::kConnectionCapacityField));
    std::printf("trust capacity     %u\n", block.U32(block::kTrustCapacityField));
    if (!options.raw.empty()) {
        std::ofstream file(options.raw, std::ios::binary);
        file.write(reinterpret_cast<const char*>(block.bytes().data()),
                   static_cast<std::streamsize>(block.bytes().size()));
        if (!file) return 2;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (argc < 2 || !ParseOptions(argc, argv, options)) {
        std::fprintf(stderr, "%s", kUsage);
        return 1;
    }
    const std::string_view mode = argv[1];
    if (mode == "serve") return Serve(options);
    if (mode == "post") return Post(options);
    if (mode == "show") return Show(options);
    if (mode == "status") {
        std::printf("%s\n", ServiceRunning() ? "running" : "stopped");
        return 0;
    }
    std::fprintf(stderr, "%s", kUsage);
    return 1;
}
