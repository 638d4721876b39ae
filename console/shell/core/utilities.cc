#include "console/shell/core/utilities.h"

#include <arpa/inet.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "common/trace_log.h"
#include "platform/base/clock.h"
#include "service/host/service_settings.h"

extern char** environ;

namespace nfx::console {

const std::array<std::uint32_t, 23>& NetmaskTable() {
    static const std::array<std::uint32_t, 23> table = [] {
        std::array<std::uint32_t, 23> masks{};
        for (std::size_t i = 0; i < masks.size(); ++i) {
            const unsigned prefix = 8 + static_cast<unsigned>(i);
            masks[i] = htonl(~std::uint32_t{0} << (32 - prefix));
        }
        return masks;
    }();
    return table;
}

std::string IpToString(std::uint32_t address) {
    in_addr in{};
    in.s_addr = htonl(address);
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &in, text, sizeof text) == nullptr) return {};
    return text;
}

std::string_view ShellExecuteErrorText(std::uint32_t code) {
    switch (code) {
        case 0:
            return "The operating system is out of memory or resources.";
        case 2:
            return "The specified file was not found.";
        case 3:
            return "The specified path was not found.";
        case 5:
            return "The operating system denied access to the specified file.";
        case 8:
            return "There was not enough memory to complete the operation.";
        case 11:
            return "The .EXE file is invalid.";
        case 26:
            return "A sharing violation occurred.";
        case 27:
            return "The filename association is incomplete or invalid.";
        case 28:
            return "The DDE transaction could not be completed because the request timed out.";
        case 29:
            return "The DDE transaction failed.";
        case 30:
            return "The DDE transaction could not be completed because other DDE transactions "
                   "were being processed";
        case 32:
            return "The specified dynamic-link library was not found.";
        default:
            return "";
    }
}

std::vector<std::string> SplitCommandLine(std::string_view line) {
    auto trim = [](std::string_view t) {
        while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
        while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
        return t;
    };
    line = trim(line);
    std::vector<std::string> argv;
    if (line.empty()) return argv;
    std::string_view rest;
    if (line.front() == '"') {
        const std::size_t close = line.find('"', 1);
        if (close == std::string_view::npos) {
            argv.emplace_back(line.substr(1));
            return argv;
        }
        argv.emplace_back(line.substr(1, close - 1));
        rest = line.substr(close + 1);
    } else {
        std::size_t end = line.find(".exe ");
        if (end != std::string_view::npos) {
            end += 4;
        } else {
            end = line.find(' ');
            if (end == std::string_view::npos) end = line.size();
        }
        argv.emplace_back(line.substr(0, end));
        rest = line.substr(end);
    }
    std::string current;
    bool in_word = false;
    bool quoted = false;
    for (char c : rest) {
        if (c == '"') {
            quoted = !quoted;
            in_word = true;
        } else if ((c == ' ' || c == '\t') && !quoted) {
            if (in_word) argv.push_back(std::move(current));
            current.clear();
            in_word = false;
        } else {
            current.push_back(c);
            in_word = true;
        }
    }
    if (in_word) argv.push_back(std::move(current));
    return argv;
}

bool RunAndWait(std::span<const std::string> argv) {
    if (argv.empty() || argv[0].empty() || argv[0][0] != '/') return false;
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return false;
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(platform::ScaleTimeout(600'000));
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid || (done < 0 && errno != EINTR)) return true;
        if (std::chrono::steady_clock::now() >= deadline) {
            common::TraceLog(common::kTraceWarning,
                             "RunAndWait: %s still runs, no longer waited for", argv[0].c_str());
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::optional<std::vector<ProtocolEntry>> ParseProtocolCatalog(
    std::span<const std::uint8_t> bytes) {
    if (bytes.size() % kProtocolInfoSize != 0) return std::nullopt;
    std::vector<ProtocolEntry> entries;
    for (std::size_t at = 0; at < bytes.size(); at += kProtocolInfoSize) {
        const std::span<const std::uint8_t> record = bytes.subspan(at, kProtocolInfoSize);
        ProtocolEntry entry;
        std::uint32_t chain = 0;
        std::memcpy(&chain, record.data() + 40, sizeof chain);
        entry.chain_length = static_cast<std::int32_t>(chain);
        for (std::size_t k = 0; k < 256; ++k) {
            const auto unit = static_cast<unsigned>(record[116 + 2 * k] | record[117 + 2 * k] << 8);
            if (unit == 0) break;
            entry.name.push_back(unit < 0x80 ? static_cast<char>(unit) : '?');
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

int IsLspInstalled(const std::optional<std::vector<ProtocolEntry>>& catalog) {
    if (!catalog) {
        common::TraceLog(common::kTraceError, "IsLspInstalled: Unable to enumerate catalog!\n");
        return -1;
    }
    for (const ProtocolEntry& e : *catalog) {
        if (e.chain_length == 0 && e.name == kLspCatalogName) return 1;
    }
    return 0;
}

int IsAnyOtherLSPInstalled(const std::optional<std::vector<ProtocolEntry>>& catalog) {
    if (!catalog) {
        common::TraceLog(common::kTraceError,
                         "IsAnyOtherLSPInstalled: Unable to enumerate catalog!\n");
        return 1;
    }
    for (const ProtocolEntry& e : *catalog) {
        if (e.chain_length == 0 && e.name != kLspCatalogName) return 1;
    }
    return 0;
}

std::vector<std::string> LspInstallArguments(const std::string& folder, const std::string& code) {
    return {folder + "nfxinstlsp", "-q", "-i", "-a", "-k", code};
}

std::vector<std::string> LspRemoveArguments(const std::string& folder, const std::string& code) {
    return {folder + "nfxinstlsp", "-q", "-k", code, "-r"};
}

bool LaunchLspInstall(const std::string& folder) {
    return RunAndWait(LspInstallArguments(folder, host::ReadAuthorizationCode()));
}

bool LaunchLspRemove(const std::string& folder) {
    return RunAndWait(LspRemoveArguments(folder, host::ReadAuthorizationCode()));
}

}  // namespace nfx::console
