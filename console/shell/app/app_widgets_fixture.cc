/*
 * Registers the global test environment and gives the window tests their shared helpers. MakeFrame
 * calls StoreAdapters before it builds a frame, so the frame finds both adapters already stored. A
 * failed ASSERT in StoreAdapters or SelectTreeItem leaves just that helper, and the calling test
 * runs on.
 */
#include "console/shell/app/app_widgets_fixture.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "console/shell/app/test_environment.h"
#include "storage/records/adapter_store.h"

// The font configuration library keeps its caches to the end of the process; they are not ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace nfx::console::app_test {
namespace {

// The pointer exists so that the registration runs during static initialisation, before the tests
// start; googletest owns the environment and deletes it.
[[maybe_unused]] const ::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new ConsoleEnvironment);

}  // namespace

void StoreAdapters() {
    storage::AdapterRecord lan{};
    lan.instance = 0;
    std::strcpy(lan.name, "LAN card");
    lan.role = 2;
    lan.order = 1;
    const std::uint8_t mac[6] = {0x00, 0x11, 0x22, 0xAA, 0xBB, 0xCC};
    std::memcpy(lan.mac, mac, sizeof mac);
    storage::AdapterRecord internet{};
    internet.instance = 2;
    std::strcpy(internet.name, "Internet card");
    internet.role = 1;
    internet.order = 2;
    storage::AdapterTable table;
    ASSERT_TRUE(table.SetAdapters({lan, internet}));
}

// Selects the tree's root item of that text, as a click does.
void SelectTreeItem(CMainFrame& frame, const QString& text) {
    // Without MatchRecursive the search covers top-level items alone, so nested items such as a
    // user's need their own search.
    const auto items = frame.tree()->findItems(text, Qt::MatchExactly);
    ASSERT_EQ(items.size(), 1);
    frame.tree()->setCurrentItem(items[0]);
    QApplication::processEvents();
}

host::CrcKeys Keys() { return host::ReadCrcKeys(); }

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Standard error and the exit status are not returned; a caller that needs them adds 2>&1 or "echo
// rc=$?" to the command.
std::string RunCommand(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
    ::pclose(pipe);
    return out;
}

}  // namespace nfx::console::app_test
