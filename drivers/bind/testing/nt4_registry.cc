#include "drivers/bind/testing/nt4_registry.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "platform/base/case_fold.h"
#include "platform/base/profile.h"
#include "platform/base/windows_dir.h"
#include "platform/registry/registry.h"

namespace nfx::bind::testing {
namespace {

using reg::Access;
using reg::Key;
using reg::RootKey;

// One connection to the machine hive for all of the fixture's writes.
const Key& Machine() {
    static thread_local Key machine;
    static thread_local std::string opened_in;
    const std::string root =
        std::getenv("NFX_STATE_ROOT") != nullptr ? std::getenv("NFX_STATE_ROOT") : "";
    if (!machine.is_open() || opened_in != root) {
        machine.Close();
        if (Key::Create(RootKey::kLocalMachine, "SYSTEM", Access::kReadWrite, machine) != 0 ||
            Key::Open(RootKey::kLocalMachine, "", Access::kReadWrite, machine) != 0) {
            throw std::runtime_error("cannot open the machine hive");
        }
        opened_in = root;
    }
    return machine;
}

Key Create(const std::string& path) {
    Key key;
    if (Machine().CreateSubKey(path, Access::kReadWrite, key) != 0) {
        throw std::runtime_error("cannot create " + path);
    }
    return key;
}

void Check(platform::Status status, const std::string& what) {
    if (status != 0) throw std::runtime_error("cannot set " + what);
}

void SetString(const std::string& path, const std::string& name, const std::string& value) {
    Check(Create(path).SetString(name, value), name);
}

void SetDword(const std::string& path, const std::string& name, std::uint32_t value) {
    Check(Create(path).SetDword(name, value), name);
}

void SetList(const std::string& path, const std::string& name,
             const std::vector<std::string>& value) {
    Check(Create(path).SetMultiString(name, value), name);
}

std::string Services(const std::string& rest) { return std::string(kServices) + "\\" + rest; }

std::string Escape(const std::vector<std::uint8_t>& data) {
    std::string out = "\"";
    for (const std::uint8_t byte : data) {
        if (byte == 0) {
            out += "\\0";
        } else if (byte == '"' || byte == '\\') {
            out += '\\';
            out += static_cast<char>(byte);
        } else if (byte < 0x20 || byte >= 0x7F) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", byte);
            out += hex;
        } else {
            out += static_cast<char>(byte);
        }
    }
    return out + "\"";
}

std::string Render(std::uint32_t type, const std::vector<std::uint8_t>& data) {
    char text[32];
    switch (type) {
        case reg::kTypeString:
            return "SZ " + Escape(data);
        case reg::kTypeExpandString:
            return "EXPAND_SZ " + Escape(data);
        case reg::kTypeMultiString:
            return "MULTI_SZ " + Escape(data);
        case reg::kTypeDword:
            if (data.size() == 4) {
                std::uint32_t value = 0;
                std::memcpy(&value, data.data(), sizeof value);  // stored little-endian
                std::snprintf(text, sizeof text, "DWORD 0x%08x", value);
                return text;
            }
            break;
        default:
            break;
    }
    std::snprintf(text, sizeof text, "TYPE%u", type);
    std::string out = text;
    for (const std::uint8_t byte : data) {
        std::snprintf(text, sizeof text, " %02x", byte);
        out += text;
    }
    return out;
}

void DumpKey(const Key& key, const std::string& path, std::ostringstream& out) {
    out << path << "\n";
    struct Value {
        std::string name;
        std::string text;
    };
    std::vector<Value> values;
    std::string name;
    std::uint32_t type = 0;
    std::vector<std::uint8_t> data;
    for (std::uint32_t i = 0; key.EnumValue(i, name, type, data) == 0; i++) {
        values.push_back({name, Render(type, data)});
    }
    std::sort(values.begin(), values.end(), [](const Value& a, const Value& b) {
        return platform::CompareNoCase(a.name, b.name) < 0;
    });
    for (const Value& value : values) out << "  " << value.name << " = " << value.text << "\n";
    for (std::uint32_t i = 0; key.EnumSubKey(i, name) == 0; i++) {
        Key child;
        if (key.OpenSubKey(name, Access::kRead, child) != 0) continue;
        DumpKey(child, path.empty() ? name : path + "\\" + name, out);
    }
}

}  // namespace

Nt4RegistryFixture::MemoryFolder::MemoryFolder() {
    const char* tmp = std::getenv("TMPDIR");
    had = tmp != nullptr;
    if (had) saved = tmp;
    if (std::filesystem::is_directory("/dev/shm")) setenv("TMPDIR", "/dev/shm", 1);
}

Nt4RegistryFixture::Nt4RegistryFixture() {
    if (memory_.had) {
        setenv("TMPDIR", memory_.saved.c_str(), 1);
    } else {
        unsetenv("TMPDIR");
    }
    if (!platform::SetPlatformProfile("nt4")) throw std::runtime_error("no nt4 profile");
    setenv("NFX_SYSTEM_FS", "NTFS", 1);
    std::filesystem::create_directories(DriversDirectory());
    const std::string version = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
    SetString(version, "CSDVersion", "Service Pack 6");
    SetString(version, "CurrentVersion", "4.0");
    SetString("SOFTWARE\\Zanthor\\Velmora", "Product", "Haloway");

    AddCard(1, "E100B1", "E100B");
    const std::string cards(kNetworkCards);
    SetString(cards + "\\2", "ServiceName", "NdisWan5");
    SetString(cards + "\\2", "Title", "[2] Remote Access WAN Wrapper");
    SetString(cards + "\\2", "ProductName", "NdisWan");
    SetString(Services("NdisWan5\\Parameters"), "DeviceName", "NdisWan5");
    SetDword(Services("NdisWan5\\Parameters"), "RouterType", 0);
    SetList(Services("NdisWan5\\Parameters\\Tcpip"), "IPAddress", {"0.0.0.0"});
    SetList(Services("NdisWan5\\Parameters\\Tcpip"), "SubnetMask", {"0.0.0.0"});
    SetString(cards + "\\3", "ServiceName", "AsyncMac4");
    SetString(cards + "\\3", "Title", "[3] Remote Access Async Adapter");
    SetString(cards + "\\3", "ProductName", "AsyncMac");
    SetList(Services("AsyncMac4\\Parameters\\Tcpip"), "IPAddress", {"0.0.0.0"});
    SetString(cards + "\\4", "ServiceName", "NE20001");
    SetString(cards + "\\4", "Title", "[4] Novell NE2000 Adapter");
    SetString(cards + "\\4", "ProductName", "NE2000");
    SetDword(Services("NE20001\\Parameters"), "IoBaseAddress", 0x300);

    SetList(Services("tcpip\\Linkage"), "Bind", {"\\Device\\E100B1", "\\Device\\NdisWan5"});
    SetList(Services("tcpip\\Linkage"), "Export",
            {"\\Device\\Tcpip\\E100B1", "\\Device\\Tcpip\\NdisWan5"});
    SetList(Services("tcpip\\Linkage"), "Route", {"\"E100B\" \"E100B1\"", "\"NdisWan5\""});
    Create(Services("tcpip\\Linkage\\Disabled"));
    SetDword(Services("tcpip"), "Start", 1);
    SetList(Services("WanArp\\Linkage"), "Bind", {"\\Device\\NdisWan5"});
    SetString(Services("WanArp\\Parameters"), "NdisWanAdapter", "\\Device\\NdisWan5");
    SetString(Services("WanArp\\Parameters"), "NdisWanServerAdapter", "\\Device\\NdisWan5");
    SetList(Services("RasArp\\Linkage"), "Bind", {"\\Device\\NdisWan5"});

    const std::string profiles = "SYSTEM\\CurrentControlSet\\Hardware Profiles";
    for (const char* profile : {"Current", "0001"}) {
        const std::string base = profiles + "\\" + profile;
        SetDword(base + "\\System\\CurrentControlSet\\Enum\\ROOT\\LEGACY_E100B\\0000",
                 "CSConfigFlags", 0);
        SetString(base + "\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings",
                  "ProxyServer", "");
    }
    SetDword("SYSTEM\\CurrentControlSet\\Control\\IDConfigDB", "CurrentConfig", 1);
    SetString("SYSTEM\\CurrentControlSet\\Control\\IDConfigDB\\Hardware Profiles\\0001",
              "FriendlyName", "Original Configuration");
}

Nt4RegistryFixture::~Nt4RegistryFixture() {
    platform::ResetPlatformProfile();
    unsetenv("NFX_SYSTEM_FS");
}

void Nt4RegistryFixture::AddCard(unsigned number, const std::string& service,
                                 const std::string& product) {
    const std::string card = std::string(kNetworkCards) + "\\" + std::to_string(number);
    SetString(card, "ServiceName", service);
    SetString(card, "Title", "[" + std::to_string(number) + "] " + product + " Adapter");
    SetString(card, "ProductName", product);
    SetDword(Services(service + "\\Parameters"), "BusNumber", 0);
    const std::string tcpip = Services(service + "\\Parameters\\Tcpip");
    SetList(tcpip, "IPAddress", {"192.168.1." + std::to_string(10 + number)});
    SetList(tcpip, "SubnetMask", {"255.255.255.0"});
    SetDword(tcpip, "EnableDHCP", 0);
}

void Nt4RegistryFixture::AddDriverFile(const std::string& name) const {
    std::ofstream(DriversDirectory() + "/" + name) << "MZ";
}

std::string Nt4RegistryFixture::DriversDirectory() const {
    return platform::SystemRootDirectory() + "/system32/drivers";
}

std::string Nt4RegistryFixture::WindowsDirectory() const { return platform::SystemRootDirectory(); }

std::string DumpMachine(std::string_view path) {
    Key key;
    std::ostringstream out;
    if (Key::Open(RootKey::kLocalMachine, path, Access::kRead, key) == 0) {
        DumpKey(key, std::string(path), out);
    }
    return out.str();
}

std::string CompareGolden(const std::string& path, const std::string& text) {
    const std::string name = std::filesystem::path(path).filename().string();
    if (std::getenv("NFX_UPDATE_GOLDEN") != nullptr) {
        std::ofstream(path, std::ios::binary) << text;
        return {};
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) return "missing golden file " + path;
    const std::string expected((std::istreambuf_iterator<char>(in)), {});
    if (expected == text) return {};
    std::istringstream a(expected), b(text);
    std::string line_a, line_b;
    for (int line = 1;; line++) {
        const bool more_a = static_cast<bool>(std::getline(a, line_a));
        const bool more_b = static_cast<bool>(std::getline(b, line_b));
        if (!more_a && !more_b) break;
        if (line_a != line_b || more_a != more_b) {
            return name + " line " + std::to_string(line) + ": expected \"" +
                   (more_a ? line_a : "<end>") + "\", got \"" + (more_b ? line_b : "<end>") + "\"";
        }
    }
    return name + " differs";
}

}  // namespace nfx::bind::testing
