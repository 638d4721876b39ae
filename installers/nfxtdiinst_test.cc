#include "installers/nfxtdiinst.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "drivers/bind/testing/nt4_registry.h"
#include "platform/base/profile.h"
#include "platform/scm/sc_tool.h"
#include "platform/scm/service_manager.h"

namespace nfx::installers {
namespace {

constexpr char kCode[] = "QORBUNDEL";

struct Outcome {
    int code;
    std::string messages;
};

Outcome RunTdi(const std::vector<std::string>& args) {
    std::ostringstream err;
    const int code = RunNfxTdiInst(args, err);
    return {code, err.str()};
}

bool Installed(const char* name) {
    scm::ServiceManager manager;
    scm::Service service;
    return scm::ServiceManager::Open(scm::kScManagerConnect, manager) == 0 &&
           manager.OpenService(name, scm::kServiceQueryConfig, service) == 0;
}

TEST(NfxTdiInst, TheArgumentTable) {
    bind::testing::Nt4RegistryFixture fixture;
    ASSERT_TRUE(platform::SetPlatformProfile("xp"));
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int code;
        const char* messages;
        bool installed_after;
    };
    const std::string long_argument(128, 'k');
    const Case cases[] = {
        {"-i without a code",
         {"-i"},
         kTdiNoAuthorization,
         "nfxtdiinst: No authorization.\n",
         false},
        {"-k without a code", {"-i", "-k"}, kTdiNoCode, "", false},
        {"a 128-character argument", {"-i", long_argument}, kTdiArgumentTooLong, "", false},
        {"quiet install", {"-q", "-i", "-k", kCode}, kTdiDone, "", true},
        {"installing twice",
         {"/I", "-K", kCode},
         kTdiDone,
         "nfxtdiinst: TDI driver is already installed.\n",
         true},
        {"the later of i and u",
         {"-i", "-u", "-k", kCode},
         kTdiDone,
         "nfxtdiinst: TDI driver uninstalled successfully.\n",
         false},
        {"uninstalling what is not there",
         {"-u", "-k", kCode},
         kTdiDone,
         "nfxtdiinst: TDI driver is not installed.\n",
         false},
        {"/i and -K",
         {"/i", "-K", kCode},
         kTdiDone,
         "nfxtdiinst: TDI driver installed successfully.\n",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome outcome = RunTdi(c.args);
        EXPECT_EQ(outcome.code, c.code);
        EXPECT_EQ(outcome.messages, c.messages);
        EXPECT_EQ(Installed("NfxTdiXP"), c.installed_after);
    }
    std::ostringstream out, err;
    EXPECT_EQ(scm::RunScTool({"query", "NfxTdiXP"}, out, err), scm::kScToolOk) << err.str();
    EXPECT_EQ(out.str().rfind("NfxTdiXP STOPPED", 0), 0u) << out.str();
}

TEST(NfxTdiInst, TheServiceOfEachPlatform) {
    struct Case {
        const char* profile;
        const char* service;  // nullptr: nothing is installed
        const char* image_path;
        std::uint32_t start_type;
    };
    const Case cases[] = {
        {"nt4", "NfxTdi", "System32\\DRIVERS\\nfxtdi.sys", 2},
        {"w2k", "NfxTdi2K", "System32\\DRIVERS\\nfxtdi2k.sys", 1},
        {"xp", "NfxTdiXP", "System32\\DRIVERS\\nfxtdixp.sys", 1},
        {"win98", nullptr, nullptr, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.profile);
        bind::testing::Nt4RegistryFixture fixture;
        ASSERT_TRUE(platform::SetPlatformProfile(c.profile));
        const Outcome outcome = RunTdi({"-i", "-k", kCode});
        EXPECT_EQ(outcome.code, kTdiDone);
        if (c.service == nullptr) {
            EXPECT_EQ(outcome.messages, "");
            for (const char* name : {"NfxTdi", "NfxTdi2K", "NfxTdiXP"})
                EXPECT_FALSE(Installed(name));
            continue;
        }
        scm::ServiceManager manager;
        scm::Service service;
        ASSERT_EQ(scm::ServiceManager::Open(scm::kScManagerConnect, manager), 0u);
        ASSERT_EQ(manager.OpenService(c.service, scm::kServiceQueryConfig, service), 0u);
        scm::ServiceConfig config;
        ASSERT_EQ(service.QueryConfig(config), 0u);
        EXPECT_EQ(config.service_type, scm::kServiceKernelDriver);
        EXPECT_EQ(config.start_type, c.start_type);
        EXPECT_EQ(config.binary_path, c.image_path);
        EXPECT_EQ(config.load_order_group, "PNP_TDI");
        EXPECT_EQ(config.tag, 1u);
        EXPECT_EQ(config.dependencies, std::vector<std::string>{"Tcpip"});
        EXPECT_EQ(config.display_name, "Velmora Layered TDI Filter");
    }
}

}  // namespace
}  // namespace nfx::installers
