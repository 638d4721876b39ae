#include "console/shell/core/utilities.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/base/profile.h"
#include "platform/base/testing/scoped_state_root.h"
#include "platform/winsock/catalog.h"
#include "service/host/runtime/lsp_installer.h"

namespace nfx::console {
namespace {

TEST(Utilities, NetmaskTableMatchesItsTexts) {
    const char* texts[] = {
        "255.0.0.0",       "255.128.0.0",     "255.192.0.0",     "255.224.0.0",
        "255.240.0.0",     "255.248.0.0",     "255.252.0.0",     "255.254.0.0",
        "255.255.0.0",     "255.255.128.0",   "255.255.192.0",   "255.255.224.0",
        "255.255.240.0",   "255.255.248.0",   "255.255.252.0",   "255.255.254.0",
        "255.255.255.0",   "255.255.255.128", "255.255.255.192", "255.255.255.224",
        "255.255.255.240", "255.255.255.248", "255.255.255.252"};
    const auto& table = NetmaskTable();
    ASSERT_EQ(table.size(), std::size(texts));
    for (std::size_t i = 0; i < table.size(); ++i) {
        EXPECT_EQ(table[i], ::inet_addr(texts[i])) << texts[i];
    }
}

TEST(Utilities, IpToStringAndShellTexts) {
    EXPECT_EQ(IpToString(0xC0A80101), "192.168.1.1");
    EXPECT_EQ(IpToString(0), "0.0.0.0");
    EXPECT_EQ(ShellExecuteErrorText(2), "The specified file was not found.");
    EXPECT_EQ(ShellExecuteErrorText(32), "The specified dynamic-link library was not found.");
    EXPECT_EQ(ShellExecuteErrorText(4), "");
}

TEST(Utilities, EditTextLinesTable) {
    const std::string long_line = "  " + std::string(300, 'a');
    const struct {
        std::string text;
        std::vector<std::string> lines;
    } cases[] = {
        {"", {}},
        {"one\r\n  two  \r\n\r\n \t \nthree", {"one", "two", "three"}},
        {"\tx\ty\t\n", {"x\ty"}},
        {long_line + "\nnext", {std::string(254, 'a'), "next"}},  // 256 characters read
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RichEditToStrings(c.text), c.lines) << c.text;
    }
    EXPECT_EQ(StringsToText({"a", "b", "c"}), "a\nb\nc");
    EXPECT_EQ(StringsToText({}), "");
    EXPECT_EQ(RichEditToStrings(StringsToText({"10.0.0.1", "host.example"})),
              (std::vector<std::string>{"10.0.0.1", "host.example"}));
}

TEST(Utilities, SplitCommandLineTable) {
    struct Case {
        const char* line;
        std::vector<std::string> argv;
    };
    const Case cases[] = {
        {"  /opt/My App/inst.exe -q -i  ", {"/opt/My App/inst.exe", "-q", "-i"}},
        {"\"/opt/My App/inst\" -k code -r", {"/opt/My App/inst", "-k", "code", "-r"}},
        {"/usr/bin/true", {"/usr/bin/true"}},
        {"/bin/echo a \"b c\" d", {"/bin/echo", "a", "b c", "d"}},
        {"/bin/echo $(rm -rf x);ls", {"/bin/echo", "$(rm", "-rf", "x);ls"}},
        {"   ", {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SplitCommandLine(c.line), c.argv) << c.line;
    }
}

TEST(Utilities, LayeredProviderInstallerGetsItsSwitchesAsArguments) {
    char pattern[] = "/tmp/nfx_lsp_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string folder = std::string(pattern) + "/";
    const std::string log = folder + "args.txt";
    {
        std::ofstream script(folder + "nfxinstlsp");
        script << "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done >> '" << log
               << "'\necho -- >> '" << log << "'\n";
    }
    ASSERT_EQ(::chmod((folder + "nfxinstlsp").c_str(), 0755), 0);
    EXPECT_TRUE(RunAndWait(LspInstallArguments(folder, "code; rm -rf /")));
    EXPECT_TRUE(RunAndWait(LspRemoveArguments(folder, "abc")));
    std::stringstream text;
    text << std::ifstream(log).rdbuf();
    EXPECT_EQ(text.str(), "-q\n-i\n-a\n-k\ncode; rm -rf /\n--\n-q\n-k\nabc\n-r\n--\n");
    std::system(("rm -rf '" + folder + "'").c_str());
}

TEST(Utilities, RunAndWaitStartsByFullPathOnly) {
    const std::vector<std::string> ok = {"/bin/sh", "-c", "exit 3"};
    EXPECT_TRUE(RunAndWait(ok));
    const std::vector<std::string> relative = {"sh", "-c", "true"};
    EXPECT_FALSE(RunAndWait(relative));
    const std::vector<std::string> missing = {"/nonexistent/program"};
    EXPECT_FALSE(RunAndWait(missing));
}

std::vector<std::uint8_t> CatalogRecord(std::int32_t chain, const char* name) {
    std::vector<std::uint8_t> r(kProtocolInfoSize, 0);
    std::memcpy(r.data() + 40, &chain, 4);
    for (std::size_t i = 0; name[i] != 0; ++i) r[116 + 2 * i] = static_cast<std::uint8_t>(name[i]);
    return r;
}

TEST(Utilities, LayeredProviderPresenceOverCatalogs) {
    auto catalog = [](std::initializer_list<std::vector<std::uint8_t>> records) {
        std::vector<std::uint8_t> bytes;
        for (const auto& r : records) bytes.insert(bytes.end(), r.begin(), r.end());
        return ParseProtocolCatalog(bytes);
    };
    const auto base = catalog({CatalogRecord(1, "MSAFD Tcpip [TCP/IP]")});
    const auto ours = catalog(
        {CatalogRecord(1, "MSAFD Tcpip [TCP/IP]"), CatalogRecord(0, "Zanthor Velmora LSP")});
    const auto chained_only = catalog({CatalogRecord(2, "Zanthor Velmora LSP")});
    const auto other = catalog({CatalogRecord(0, "Some Other LSP")});
    std::vector<std::uint8_t> torn(kProtocolInfoSize + 5, 0);
    const auto unreadable = ParseProtocolCatalog(torn);
    EXPECT_FALSE(unreadable.has_value());

    EXPECT_EQ(IsLspInstalled(base), 0);
    EXPECT_EQ(IsLspInstalled(ours), 1);
    EXPECT_EQ(IsLspInstalled(chained_only), 0);
    EXPECT_EQ(IsLspInstalled(unreadable), -1);
    EXPECT_EQ(IsAnyOtherLSPInstalled(ours), 0);
    EXPECT_EQ(IsAnyOtherLSPInstalled(other), 1);
    EXPECT_EQ(IsAnyOtherLSPInstalled(unreadable), 1);
}

// The machine's catalog, as the provider's installer edits it, read through the
// console's records on both families.
class MachineCatalog : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override { ASSERT_TRUE(platform::SetPlatformProfile(GetParam())); }
    void TearDown() override { platform::ResetPlatformProfile(); }
    platform::ScopedStateRoot root_;
};

TEST_P(MachineCatalog, ProviderTestsReadTheRecords) {
    std::size_t count = 7;
    EXPECT_FALSE(EnumerateProtocolCatalog(kProtocolCatalogWinsock, count).has_value());
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(IsLspInstalled(), -1);  // no catalog: unreadable
    EXPECT_EQ(IsAnyOtherLSPInstalled(), 1);

    ASSERT_EQ(winsock::SeedCatalog(), 0u);
    EXPECT_FALSE(EnumerateProtocolCatalog(2, count).has_value());  // no other kind
    EXPECT_EQ(IsLspInstalled(), 0);
    EXPECT_EQ(IsAnyOtherLSPInstalled(), 0);

    // Our provider's layered entry, as its installer registers it.
    std::vector<winsock::ProtocolInfo> entries;
    ASSERT_EQ(winsock::EnumProtocols(entries), 0u);
    winsock::ProtocolInfo ours = entries.front();
    ours.chain_length = 0;
    ours.protocol_name = std::string(host::kLspProviderName);
    ASSERT_EQ(winsock::InstallProvider(host::kLspProviderGuid, "/opt/nfx/nfxlsp.dll",
                                       std::span(&ours, 1)),
              0u);
    EXPECT_EQ(IsLspInstalled(), 1);
    EXPECT_EQ(IsAnyOtherLSPInstalled(), 0);
    const auto bytes = EnumerateProtocolCatalog(kProtocolCatalogWinsock, count);
    ASSERT_TRUE(bytes.has_value());
    ASSERT_EQ(winsock::EnumProtocols(entries), 0u);
    ASSERT_EQ(count, entries.size());
    ASSERT_EQ(bytes->size(), count * kProtocolInfoSize);
    // Our layered entry's record: its catalog id, and the provider GUID as its 16 bytes
    // (python3 -c "import uuid; print(uuid.UUID('{2032...}').bytes_le.hex())").
    const std::uint8_t guid[16] = {0x47, 0x94, 0x32, 0x20, 0x62, 0xcc, 0x91, 0x48,
                                   0x96, 0x1a, 0x82, 0xc9, 0x12, 0x2c, 0xa9, 0xb6};
    bool found = false;
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t* r = bytes->data() + i * kProtocolInfoSize;
        if (entries[i].chain_length != 0) continue;
        found = true;
        EXPECT_EQ(std::memcmp(r + 20, guid, sizeof guid), 0);
        std::uint32_t id = 0;
        std::memcpy(&id, r + 36, sizeof id);
        EXPECT_EQ(id, entries[i].catalog_entry_id);
    }
    EXPECT_TRUE(found);

    // Another vendor's layered entry beside ours.
    winsock::ProtocolInfo other = entries.front();
    other.chain_length = 0;
    other.protocol_name = "Other Vendor Layer";
    ASSERT_EQ(winsock::InstallProvider(winsock::NewGuidText(), "/opt/other/layer.so",
                                       std::span(&other, 1)),
              0u);
    EXPECT_EQ(IsLspInstalled(), 1);
    EXPECT_EQ(IsAnyOtherLSPInstalled(), 1);

    ASSERT_EQ(winsock::DeinstallProvider(host::kLspProviderGuid), 0u);
    EXPECT_EQ(IsLspInstalled(), 0);
}

INSTANTIATE_TEST_SUITE_P(Profiles, MachineCatalog, ::testing::Values("win98", "xp"));

}  // namespace
}  // namespace nfx::console

#include "console/shell/core/interfaces.h"

namespace nfx::console {
namespace {

TEST(Utilities, OnlyWebMailAndLocalFilesAreOpened) {
    EXPECT_TRUE(LinkIsOpenable("http://www.example.com/"));
    EXPECT_TRUE(LinkIsOpenable("HTTPS://example.com/a?b"));
    EXPECT_TRUE(LinkIsOpenable("mailto:admin@example.com"));
    EXPECT_TRUE(LinkIsOpenable("/bin/sh"));  // opened as a file, never run
    EXPECT_FALSE(LinkIsOpenable("/nonexistent/file"));
    EXPECT_FALSE(LinkIsOpenable("/tmp"));
    EXPECT_FALSE(LinkIsOpenable("file:///etc/passwd"));
    EXPECT_FALSE(LinkIsOpenable("javascript:alert(1)"));
    EXPECT_FALSE(LinkIsOpenable("calc.exe"));
    EXPECT_FALSE(LinkIsOpenable("http://a\n"));
    EXPECT_FALSE(LinkIsOpenable(""));
}

}  // namespace
}  // namespace nfx::console
