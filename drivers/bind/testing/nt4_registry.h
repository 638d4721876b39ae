#pragma once
// Test support: an NT 4.0 network configuration in the machine hive, and sorted dumps of it.
//
// The configuration: NetworkCards 1 an E100B bound to TCP/IP ("E100B1"), 2 the WAN wrapper
// ("NdisWan5", bound to TCP/IP), 3 the async adapter ("AsyncMac4"), 4 an NE2000 without TCP/IP
// parameters ("NE20001"); the services tcpip, WanArp and RasArp with their linkage pointing at
// the real adapters; "CSDVersion" "Service Pack 6"; the hardware profiles "Current" and "0001".

#include <string>
#include <string_view>

#include "platform/base/testing/scoped_state_root.h"

namespace nfx::bind::testing {

inline constexpr std::string_view kNetworkCards =
    "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\NetworkCards";
inline constexpr std::string_view kServices = "SYSTEM\\CurrentControlSet\\Services";

// A fresh state root holding the configuration above, the emulated Windows folder with its
// "system32\drivers" folder, and the nt4 platform profile; the profile and the system volume's
// file system setting are put back when it goes.
class Nt4RegistryFixture {
public:
    Nt4RegistryFixture();
    ~Nt4RegistryFixture();
    Nt4RegistryFixture(const Nt4RegistryFixture&) = delete;
    Nt4RegistryFixture& operator=(const Nt4RegistryFixture&) = delete;

    // Adds a network card (key number, service name, product name, title) with TCP/IP
    // parameters, as the network control panel does.
    void AddCard(unsigned number, const std::string& service, const std::string& product);
    // Creates an empty file in the drivers folder ("nfxim.sys").
    void AddDriverFile(const std::string& name) const;
    [[nodiscard]] std::string DriversDirectory() const;
    [[nodiscard]] std::string WindowsDirectory() const;
    [[nodiscard]] const std::string& root() const { return state_.path(); }

private:
    // Points TMPDIR at /dev/shm for the state root made next (where there is one), so that the
    // layout's many one-value transactions do not each wait for the disk; the old value is put
    // back in the constructor's body.
    struct MemoryFolder {
        MemoryFolder();
        std::string saved;
        bool had = false;
    };
    MemoryFolder memory_;
    platform::ScopedStateRoot state_;
};

// Every key below HKLM path (all of HKLM for an empty path), subkeys in the registry's order and
// values sorted by name, one per line: the key path, then "  name = TYPE data" with texts quoted
// and escaped ("\0" for a NUL byte, so a stored terminator shows).
[[nodiscard]] std::string DumpMachine(std::string_view path = {});

// The golden file at path compared with text; with NFX_UPDATE_GOLDEN set the file is written
// instead. Returns a description of the first difference, or empty.
[[nodiscard]] std::string CompareGolden(const std::string& path, const std::string& text);

}  // namespace nfx::bind::testing
