#include "service/host/service_settings.h"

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

reg::Status OpenProtected(reg::Access access, reg::Key& key) {
    if (access != reg::Access::kRead) {
        return reg::Key::Create(reg::RootKey::kProtected, kProtectedKey, access, key);
    }
    const Status opened = reg::Key::Open(reg::RootKey::kProtected, kProtectedKey, access, key);
    // Settings of an older version still in root's hive come over the first time root looks.
    if (opened != platform::kErrorFileNotFound || ::geteuid() != 0) return opened;
    // Old settings that cannot be read (another user's folder in root's place) are not taken for
    // missing ones: the caller must not fall back to the built-in values.
    if (const Status moved = MoveProtectedSettings(); moved != 0) return moved;
    return reg::Key::Open(reg::RootKey::kProtected, kProtectedKey, access, key);
}

bool ReadKey(const reg::Key& key, std::string_view name, CrcKey& out) {
    std::vector<std::uint8_t> data;
    if (key.GetBinary(name, data) != 0 || data.size() != out.size()) return false;
    std::copy(data.begin(), data.end(), out.begin());
    return true;
}

std::string StreamKeyName(std::size_t kind) { return "StreamCRCKey" + std::to_string(kind); }

}  // namespace

CrcKeys DefaultCrcKeys() {
    CrcKeys keys;
    keys.line = {0x6B, 0x1F, 0xC2, 0x94, 0x3E, 0xA7, 0x58, 0x0D,
                 0xE1, 0x72, 0x9B, 0x36, 0xC5, 0x4A, 0x8F, 0x21};
    keys.stream[0] = {0x93, 0x2C, 0x7E, 0xD1, 0x05, 0xB8, 0x4F, 0xE6,
                      0x3A, 0x91, 0x6D, 0xC0, 0x17, 0x58, 0xAB, 0xF4};
    keys.stream[1] = {0x2E, 0xB5, 0x49, 0x80, 0xDC, 0x13, 0x67, 0xFA,
                      0x8E, 0x25, 0xC9, 0x70, 0x3B, 0xE4, 0x06, 0x9D};
    keys.stream[2] = {0xD7, 0x44, 0x1B, 0xA2, 0x69, 0xF0, 0x35, 0x8C,
                      0x52, 0xEB, 0x0F, 0x96, 0xCD, 0x31, 0x7A, 0x68};
    keys.stream[3] = {0x48, 0xF9, 0xA3, 0x1C, 0x87, 0x5E, 0xD2, 0x30,
                      0xB6, 0x0A, 0xE8, 0x53, 0x9F, 0x74, 0x2D, 0xC1};
    return keys;
}

std::string ReadAuthorizationCode() {
    reg::Key key;
    const Status opened = OpenProtected(reg::Access::kRead, key);
    // A protected key this process may not read keeps its code to itself: no code matches then.
    if (opened != 0 && opened != platform::kErrorFileNotFound) return std::string();
    std::string code;
    if (opened == 0) {
        const Status read = key.GetString("AuthorizationCode", code);
        if (read != 0 && read != platform::kErrorFileNotFound) return std::string();
        if (read == 0 && !code.empty()) return code;
    }
    return std::string(kDefaultAuthorizationCode);
}

CrcKeys ReadCrcKeys() {
    CrcKeys keys = DefaultCrcKeys();
    reg::Key key;
    if (OpenProtected(reg::Access::kRead, key) != 0) return keys;
    CrcKey value;
    if (ReadKey(key, "LineCRCKey", value)) keys.line = value;
    for (std::size_t i = 0; i < 4; ++i) {
        if (ReadKey(key, StreamKeyName(i + 1), value)) keys.stream[i] = value;
    }
    return keys;
}

std::uint32_t ReadHaltValue() {
    return reg::ReadDword(reg::RootKey::kLocalMachine, kProductKey, "Halt9xValue")
        .value_or(kDefaultHaltValue);
}

Status MoveProtectedSettings() {
    for (const std::string_view path : {kProtectedKey, kConsoleConfigKey}) {
        const std::string old = reg::UserHiveName(0) + "\\" + std::string(path);
        if (const Status s =
                reg::MoveKeyValues(reg::RootKey::kUsers, old, reg::RootKey::kProtected, path);
            s != 0) {
            return s;
        }
    }
    return platform::kSuccess;
}

Status WriteProtectedDefaults() {
    if (::geteuid() == 0) {
        if (const Status s = MoveProtectedSettings(); s != 0) return s;
    } else {
        reg::Key config;
        if (const Status s = reg::Key::Create(reg::RootKey::kProtected, kConsoleConfigKey,
                                              reg::Access::kReadWrite, config);
            s != 0) {
            return s;
        }
    }
    reg::Key key;
    if (const Status s = OpenProtected(reg::Access::kReadWrite, key); s != 0) return s;
    std::string code;
    Status s = platform::kSuccess;
    if (key.GetString("AuthorizationCode", code) != 0) {
        s = key.SetString("AuthorizationCode", kDefaultAuthorizationCode);
    }
    const CrcKeys defaults = DefaultCrcKeys();
    CrcKey existing;
    if (s == 0 && !ReadKey(key, "LineCRCKey", existing))
        s = key.SetBinary("LineCRCKey", defaults.line);
    for (std::size_t i = 0; i < 4 && s == 0; ++i) {
        if (!ReadKey(key, StreamKeyName(i + 1), existing)) {
            s = key.SetBinary(StreamKeyName(i + 1), defaults.stream[i]);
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
    if (std::sscanf(version->c_str(), "%hd.%hd.%hd", &major, &minor, &build) != 3) {
        return std::nullopt;
    }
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
    p.home_directory = platform::CurrentDirectory();
    reg::Key key;
    if (reg::Key::Open(reg::RootKey::kLocalMachine, kParametersKey, reg::Access::kRead, key) != 0) {
        return p;
    }
    std::string home;
    if (key.GetString("HomeDirectoryPath", home) == 0 && !home.empty()) {
        p.home_directory = home.substr(0, 128);
    }
    std::uint32_t kb = 0;
    if (key.GetDword("MaxMonitorLogKBSize", kb) == 0)
        p.limits.recording = ClampLogLimitKB(kb) * 1024u;
    if (key.GetDword("MaxAlertLogKBSize", kb) == 0) p.limits.alert = ClampLogLimitKB(kb) * 1024u;
    if (key.GetDword("MaxMetersLogKBSize", kb) == 0)
        p.limits.activity = ClampLogLimitKB(kb) * 1024u;
    if (key.GetDword("MaxTraceLogKBSize", kb) == 0) p.trace_limit = ClampTraceLogKB(kb) * 1024u;
    return p;
}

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
    const ProductVersion version = GetModuleVersion();
    char text[32];
    std::snprintf(text, sizeof text, "%u.%u.%u", version.ms >> 16, version.ms & 0xFFFF,
                  version.ls >> 16);
    if (key.SetString(common::kProgramFolderValue, platform::ProgramDirectory()) != 0) return 2;
    if (key.SetString(common::kProductValue, "Haloway") != 0) return 3;
    if (key.SetString(common::kVersionValue, text) != 0) return 4;
    while (home.size() > 1 && home.back() == '/') home.remove_suffix(1);
    if (common::ConfiguredHomeDirectory().empty() && !home.empty() &&
        key.SetString(common::kHomeValue, home) != 0) {
        return 5;
    }
    return 0;
}

std::uint32_t DeleteServiceParameters(bool win9x) {
    reg::Key parent;
    const std::string_view parent_path =
        win9x ? std::string_view("SYSTEM\\CurrentControlSet\\Services") : kServiceKey;
    const Status opened =
        reg::Key::Open(reg::RootKey::kLocalMachine, parent_path, reg::Access::kReadWrite, parent);
    if (opened == platform::kErrorFileNotFound) return 0;  // nothing left to remove
    if (opened != 0) return 1;
    const Status s = scm::DeleteKeyTree(parent, win9x ? kServiceName : "Parameters");
    return s == 0 || s == platform::kErrorFileNotFound ? 0 : 1;
}

std::uint32_t SetLogSizeLimits(const LogLimitTriple& limits) {
    reg::Key key;
    if (reg::Key::Create(reg::RootKey::kLocalMachine, kParametersKey, reg::Access::kReadWrite,
                         key) != 0) {
        return 1;
    }
    if (key.SetDword("MaxMonitorLogKBSize", ClampLogLimitKB(limits.recording_kb)) != 0) return 2;
    if (key.SetDword("MaxAlertLogKBSize", ClampLogLimitKB(limits.alert_kb)) != 0) return 3;
    if (key.SetDword("MaxMetersLogKBSize", ClampLogLimitKB(limits.activity_kb)) != 0) return 4;
    return 0;
}

std::uint32_t ReadMeterBufferSize(std::uint32_t stored) {
    if (stored < 31) return 31;
    if (stored > 131'101) return 131'101;
    return 30 * (stored / 30) + 1;
}

std::uint32_t ReadPacketBufferSize(std::uint32_t stored) {
    return stored >= 8 && stored <= 128 ? stored : 16;
}

std::uint32_t ReadAlertBufferSize(std::uint32_t stored) {
    return stored >= 16 && stored <= 128 ? stored : 16;
}

std::uint32_t WritePacketBufferSize(std::uint32_t value) {
    return value < 8 ? 8 : (value > 128 ? 128 : value);
}

std::uint32_t WriteAlertBufferSize(std::uint32_t value) {
    return value < 16 ? 16 : (value > 128 ? 128 : value);
}

}  // namespace nfx::host
