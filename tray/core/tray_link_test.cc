// The menu's states, and the problem-report tool started from the error handler's settings.
#include "tray/core/tray_link.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "platform/base/testing/scoped_state_root.h"
#include "platform/kobj/testing/child_process.h"
#include "platform/registry/registry.h"
#include "tray/core/file_properties.h"

namespace nfx::tray {
namespace {

// Each row gives the five inputs, then the expected allow_all, enforce, stop and start.
TEST(MenuStates, FollowLoginAndMode) {
    struct Case {
        bool logged_in, active, maps, allow_all, block_all;
        MenuStates expected;
    };
    // In order: logged out, normal mode, Allow All, Block All, and a stopped service. The last row
    // has allow_all set because IsAllowAllState answers true when no block can be mapped.
    const Case cases[] = {
        {false, true, true, false, false, {false, false, false, false}},
        {true, true, true, false, false, {true, false, true, false}},
        {true, true, true, true, false, {false, true, true, false}},
        {true, true, true, false, true, {false, true, true, false}},
        {true, false, false, true, false, {false, false, false, true}},
    };
    for (const Case& c : cases) {
        const MenuStates s =
            ComputeMenuStates(c.logged_in, c.active, c.maps, c.allow_all, c.block_all);
        // The pointer difference prints the index of the failing row.
        EXPECT_EQ(s.allow_all, c.expected.allow_all) << &c - cases;
        EXPECT_EQ(s.enforce, c.expected.enforce) << &c - cases;
        EXPECT_EQ(s.stop, c.expected.stop) << &c - cases;
        EXPECT_EQ(s.start, c.expected.start) << &c - cases;
    }
}

// Meets the tool's conditions one at a time, so each refusal has a single cause, then checks the
// arguments the started program received.
TEST(ProblemReport, StartsOnceWithTheModuleAsOneArgument) {
    platform::ScopedStateRoot root;
    // The space, backslash and quotes would break the path apart if the arguments were joined into
    // one command line.
    const std::string folder = root.path() + "/a folder\\with \"quotes\"";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    EXPECT_FALSE(LaunchProblemReport(NFXEH_FOLDER, folder));  // no key

    reg::Key key;
    ASSERT_EQ(
        reg::Key::Create(reg::RootKey::kLocalMachine, "Software\\Zanthor\\Velmora\\ErrorHandler",
                         reg::Access::kReadWrite, key),
        0u);
    ASSERT_EQ(key.SetDword("Display", 0), 0u);
    EXPECT_FALSE(LaunchProblemReport(NFXEH_FOLDER, folder));  // no module
    // A shell would treat the semicolon as the end of a command; here the text must arrive
    // unchanged as one argument.
    ASSERT_EQ(key.SetString("Module", "nfxsvc; rm -rf /"), 0u);
    ASSERT_TRUE(LaunchProblemReport(NFXEH_FOLDER, folder));
    // Starts at 0 so that the 1 expected below can only come from the registry.
    std::uint32_t display = 0;
    ASSERT_EQ(key.GetDword("Display", display), 0u);
    EXPECT_EQ(display, 1u);
    EXPECT_FALSE(LaunchProblemReport(NFXEH_FOLDER, folder));  // shown already

    const std::string args = folder + "/nfxeh.args";
    // The tool runs detached, so its output file may appear some time after LaunchProblemReport
    // returns.
    ASSERT_TRUE(kobj::testing::WaitUntil([&] { return std::ifstream(args).good(); }, 20'000));
    std::stringstream text;
    text << std::ifstream(args).rdbuf();
    // One argument per line, in the order they were passed.
    EXPECT_EQ(text.str(), "/old\n/module\nnfxsvc; rm -rf /\n/path\n" + folder + "\n");
}

}  // namespace
}  // namespace nfx::tray

namespace nfx::tray {
namespace {

TEST(FileProperties, ReadOnlyDetailsOfAFile) {
    platform::ScopedStateRoot root;
    const std::string path = root.path() + "/abc.exe";
    // The temporary stream closes at the end of this statement, so the three bytes are written
    // before the file is read.
    std::ofstream(path) << "abc";
    const auto properties = ReadFileProperties(path);
    ASSERT_TRUE(properties);
    EXPECT_EQ(properties->size, 3u);
    EXPECT_EQ(properties->md5, "900150983cd24fb0d6963f7d28e17f72");  // RFC 1321's vector
    // The time differs from run to run, so only the length of its text is checked.
    EXPECT_EQ(properties->modified.size(), 19u);
    EXPECT_TRUE(properties->version.empty());       // no version resource
    EXPECT_FALSE(ReadFileProperties(root.path()));  // a folder
    EXPECT_FALSE(ReadFileProperties(root.path() + "/missing"));
}

}  // namespace
}  // namespace nfx::tray
