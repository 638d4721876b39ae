/*
 * Reads and writes the service's settings in the registry and bounds the adapter buffer sizes. Log
 * limits are stored in KB and turned into bytes by ReadServiceParameters, which clamps them again,
 * so a value edited by hand stays in range. The functions that write several values stop at the
 * first failure and leave in place what was written before it. CurrentProductVersion prefers the
 * version in the product key, so what WriteProductValues stores there decides the version that
 * WriteServiceParameters records afterwards.
 */
#include "service/host/stores/service_settings.h"

#include <unistd.h>

#include <cctype>
#include <cstdio>

#include "common/trace_log.h"
#include "platform/base/case_fold.h"
#include "platform/base/paths.h"
#include "platform/registry/registry.h"
#include "platform/scm/registry_tree.h"

namespace nfx::host {

namespace {

using platform::Status;

}  // namespace

// Each default is written only when its value cannot be read, so a second run leaves codes and
// keys that were set in the meantime as they are.
Status WriteProtectedDefaults() {
    if (::geteuid() == 0) {
        if (const Status s = MoveProtectedSettings(); s != 0) return s;
    } else {
        // Without root there is no move; the key is only made to exist, and the handle is not used
        // further.
        reg::Key config;
        if (const Status s = reg::Key::Create(reg::RootKey::kProtected, kConsoleConfigKey,
                                              reg::Access::kReadWrite, config);
            s != 0) {
            return s;
        }
    }
    reg::Key key;
    if (const Status s = OpenProtectedKey(reg::Access::kReadWrite, key); s != 0) return s;
    std::string code;
    Status s = platform::kSuccess;
    if (key.GetString("AuthorizationCode", code) != 0) {
        s = key.SetString("AuthorizationCode", kDefaultAuthorizationCode);
    }
    const CrcKeys defaults = DefaultCrcKeys();
    // Only receives what ReadCrcKey finds; the result that matters is whether a key was found.
    CrcKey existing;
    if (s == 0 && !ReadCrcKey(key, "LineCRCKey", existing))
        s = key.SetBinary("LineCRCKey", defaults.line);
    // Names count from 1 and the array from 0: i = 0 pairs StreamCrcKeyName(1) with
    // defaults.stream[0]. The test of s ends the loop at the first failed write, so that status is
    // the one returned.
    for (std::size_t i = 0; i < 4 && s == 0; ++i) {
        if (!ReadCrcKey(key, StreamCrcKeyName(i + 1), existing)) {
            s = key.SetBinary(StreamCrcKeyName(i + 1), defaults.stream[i]);
        }
    }
    return s;
}

std::optional<ProductVersion> ReadProductVersion() {
    const auto product = reg::ReadString(reg::RootKey::kLocalMachine, kProductKey, "Product");
    const auto version = reg::ReadString(reg::RootKey::kLocalMachine, kProductKey, "Version");
    if (!product || !version || !platform::EqualsNoCase(*product, "haloway")) return std::nullopt;
    short major = 0;
    short minor = 0;
    short build = 0;
    // All three numbers are needed: "3.1" converts two and gives nullopt, while text after the
    // third number is ignored.
    if (std::sscanf(version->c_str(), "%hd.%hd.%hd", &major, &minor, &build) != 3) {
        return std::nullopt;
    }
    // The cast to 16 bits comes before the widening; a negative short would otherwise spread its
    // sign over the upper half. "3.1.4" gives ms 0x00030001 and ls 0x00040000.
    return ProductVersion{static_cast<std::uint32_t>(static_cast<std::uint16_t>(major)) << 16 |
                              static_cast<std::uint16_t>(minor),
                          static_cast<std::uint32_t>(static_cast<std::uint16_t>(build)) << 16};
}

ProductVersion GetModuleVersion() {
    return {static_cast<std::uint32_t>(NFX_VERSION_MAJOR) << 16 | NFX_VERSION_MINOR,
            static_cast<std::uint32_t>(NFX_VERSION_PATCH) << 16};
}

ProductVersion CurrentProductVersion() { return ReadProductVersion().value_or(GetModuleVersion()); }

ServiceParameters ReadServiceParameters() {
    ServiceParameters p;
    // Set before the key is opened, so the early return already carries a usable folder and the
    // default limits.
    p.home_directory = platform::CurrentDirectory();
    reg::Key key;
    if (reg::Key::Open(reg::RootKey::kLocalMachine, kParametersKey, reg::Access::kRead, key) != 0) {
        return p;
    }
    std::string home;
    // An empty stored path counts as missing and keeps the current directory.
    if (key.GetString("HomeDirectoryPath", home) == 0 && !home.empty()) {
        p.home_directory = home.substr(0, 128);
    }
    // Shared by the four reads below. Each result is used only when its own read succeeded, so a
    // missing value leaves that limit at its default and never picks up the previous number.
    std::uint32_t kb = 0;
    if (key.GetDword("MaxMonitorLogKBSize", kb) == 0)
        p.limits.recording = ClampLogLimitKB(kb) * 1024u;
    if (key.GetDword("MaxAlertLogKBSize", kb) == 0) p.limits.alert = ClampLogLimitKB(kb) * 1024u;
    if (key.GetDword("MaxMetersLogKBSize", kb) == 0)
        p.limits.activity = ClampLogLimitKB(kb) * 1024u;
    // Clamping before the multiplication keeps the product within 32 bits: a stored 5000 becomes
    // 1024 KB, which is 1,048,576 bytes.
    if (key.GetDword("MaxTraceLogKBSize", kb) == 0) p.trace_limit = ClampTraceLogKB(kb) * 1024u;
    return p;
}

// Puts the log and trace limits back to their defaults, so limits set earlier with
// SetLogSizeLimits are lost when this runs again.
std::uint32_t WriteServiceParameters(std::string_view folder) {
    reg::Key key;
    if (reg::Key::Create(reg::RootKey::kLocalMachine, kParametersKey, reg::Access::kReadWrite,
                         key) != 0) {
        return 1;
    }
    const ProductVersion version = CurrentProductVersion();
    if (key.SetString("HomeDirectoryPath", folder) != 0) return 2;
    if (key.SetDword("VersionMS", version.ms) != 0) return 3;
    if (key.SetDword("VersionLS", version.ls) != 0) return 4;
    if (key.SetDword("MaxMonitorLogKBSize", kDefaultLogLimitKB) != 0) return 6;
    if (key.SetDword("MaxAlertLogKBSize", kDefaultLogLimitKB) != 0) return 7;
    if (key.SetDword("MaxMetersLogKBSize", kDefaultLogLimitKB) != 0) return 8;
    if (key.SetDword("MaxTraceLogKBSize", kDefaultTraceLogKB) != 0) return 19;
    return 0;
}

std::uint32_t WriteProductValues(std::string_view home) {
    reg::Key key;
    if (reg::Key::Create(reg::RootKey::kLocalMachine, kProductKey, reg::Access::kReadWrite, key) !=
        0) {
        return 1;
    }
    // Takes the build's version and not CurrentProductVersion, which would read back the very key
    // that is being rewritten here.
    const ProductVersion version = GetModuleVersion();
    char text[32];
    // Each part fits 16 bits, so the longest text is 17 characters and the buffer has room to
    // spare.
    std::snprintf(text, sizeof text, "%u.%u.%u", version.ms >> 16, version.ms & 0xFFFF,
                  version.ls >> 16);
    if (key.SetString(common::kProgramFolderValue, platform::ProgramDirectory()) != 0) return 2;
    if (key.SetString(common::kProductValue, "Haloway") != 0) return 3;
    if (key.SetString(common::kVersionValue, text) != 0) return 4;
    while (home.size() > 1 && home.back() == '/') home.remove_suffix(1);
    // The home has lost its trailing slashes by now, though a lone "/" is kept. An empty home
    // writes nothing and still counts as success.
    if (common::ConfiguredHomeDirectory().empty() && !home.empty() &&
        key.SetString(common::kHomeValue, home) != 0) {
        return 5;
    }
    return 0;
}

std::uint32_t DeleteServiceParameters(bool win9x) {
    reg::Key parent;
    // On Windows 9x the parent is the Services key and the whole service key below it goes; on the
    // NT family the parent is the service key itself, and only its Parameters subtree is removed.
    const std::string_view parent_path =
        win9x ? std::string_view("SYSTEM\\CurrentControlSet\\Services") : kServiceKey;
    const Status opened =
        reg::Key::Open(reg::RootKey::kLocalMachine, parent_path, reg::Access::kReadWrite, parent);
    if (opened == platform::kErrorFileNotFound) return 0;  // nothing left to remove
    if (opened != 0) return 1;
    const Status s = scm::DeleteKeyTree(parent, win9x ? kServiceName : "Parameters");
    // A tree that is already gone counts as removed, so running this twice succeeds both times.
    return s == 0 || s == platform::kErrorFileNotFound ? 0 : 1;
}

std::uint32_t SetLogSizeLimits(const LogLimitTriple& limits) {
    reg::Key key;
    if (reg::Key::Create(reg::RootKey::kLocalMachine, kParametersKey, reg::Access::kReadWrite,
                         key) != 0) {
        return 1;
    }
    // Clamped before storing, so the registry holds the limit that is in force and not the number
    // asked for.
    if (key.SetDword("MaxMonitorLogKBSize", ClampLogLimitKB(limits.recording_kb)) != 0) return 2;
    if (key.SetDword("MaxAlertLogKBSize", ClampLogLimitKB(limits.alert_kb)) != 0) return 3;
    if (key.SetDword("MaxMetersLogKBSize", ClampLogLimitKB(limits.activity_kb)) != 0) return 4;
    return 0;
}

// The result has the form 30 * n + 1, and both bounds have it too: 31 is n = 1 and 131,101 is n =
// 4370. A stored 100 gives 91, and 60 gives 61.
std::uint32_t ReadMeterBufferSize(std::uint32_t stored) {
    if (stored < 31) return 31;
    if (stored > 131'101) return 131'101;
    return 30 * (stored / 30) + 1;
}

// A value out of range falls back to 16 and not to the nearest bound: both 4 and 200 read as 16.
std::uint32_t ReadPacketBufferSize(std::uint32_t stored) {
    return stored >= 8 && stored <= 128 ? stored : 16;
}

std::uint32_t ReadAlertBufferSize(std::uint32_t stored) {
    return stored >= 16 && stored <= 128 ? stored : 16;
}

// Writing goes to the nearest bound, unlike reading: 4 is stored as 8 and 200 as 128. Whatever is
// stored this way reads back unchanged.
std::uint32_t WritePacketBufferSize(std::uint32_t value) {
    return value < 8 ? 8 : (value > 128 ? 128 : value);
}

// The lower bound of 16 matches ReadAlertBufferSize, so a written value survives the next read.
std::uint32_t WriteAlertBufferSize(std::uint32_t value) {
    return value < 16 ? 16 : (value > 128 ? 128 : value);
}

}  // namespace nfx::host
