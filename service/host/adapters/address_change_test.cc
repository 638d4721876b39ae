// Address changes of a real interface in a private network namespace reach the adapter table.
// Needs root (a namespace of its own and a veth pair); skipped with the reason otherwise.

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "platform/base/clock.h"
#include "platform/base/profile.h"
#include "platform/base/testing/scoped_state_root.h"
#include "platform/net/ip_helper.h"
#include "platform/nfxsdk/recording_backend.h"
#include "platform/registry/registry.h"
#include "service/host/adapters/adapters.h"

namespace nfx::host {
namespace {

bool RunCommand(const std::string& command) { return std::system(command.c_str()) == 0; }

TEST(AddressChange, AddingAndRemovingAnAddressReachesTheAdapterTable) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a private network namespace";
    platform::ScopedStateRoot root;
    ASSERT_TRUE(platform::SetPlatformProfile("xp"));
    nfxsdk::RecordingBackend backend;
    nfxsdk::ScopedBackend installed(backend);
    const nfxsdk::MacAddress mac{0x02, 0x6e, 0x66, 0x78, 0x00, 0x07};
    backend.SetHardwareAddress(7, mac);
    AdapterTable table([](auto, auto, auto, const std::string&) {});
    AdapterPtr record = table.AddAdapterRecord(7);
    record->provisioned = true;
    record->session.adapter_number = 7;
    table.InitAdapterInformation(record.get());

    // Everything below runs on one thread that left the test's namespace: its sockets and the
    // commands it starts live in the private one.
    std::string failure;
    std::vector<std::size_t> changes;
    std::vector<std::uint8_t> counts;
    std::thread inside([&] {
        if (unshare(CLONE_NEWNET) != 0) {
            failure = "unshare failed";
            return;
        }
        if (!RunCommand("ip link add nfxa0 type veth peer name nfxa1 && "
                        "ip link set nfxa0 address 02:6e:66:78:00:07 && ip link set nfxa0 up")) {
            failure = "cannot create the veth pair";
            return;
        }
        net::AddressChangeNotifier notifier;
        if (notifier.Open() != 0) {
            failure = "cannot open the notifier";
            return;
        }
        const std::uint32_t deadline = platform::ScaleTimeout(10000);
        for (const char* command :
             {"ip addr add 10.77.1.5/24 dev nfxa0", "ip addr add 10.77.2.6/16 dev nfxa0",
              "ip addr del 10.77.1.5/24 dev nfxa0"}) {
            if (!RunCommand(command)) {
                failure = std::string("failed: ") + command;
                return;
            }
            if (!notifier.Wait(deadline)) {
                failure = std::string("no notification after: ") + command;
                return;
            }
            changes.push_back(table.HandleAddressChange());
            std::lock_guard lock(record->data_lock);
            counts.push_back(record->ip_count);
        }
    });
    inside.join();
    ASSERT_EQ(failure, "");
    EXPECT_EQ(changes, (std::vector<std::size_t>{1, 1, 1}));
    EXPECT_EQ(counts, (std::vector<std::uint8_t>{1, 2, 1}));
    EXPECT_EQ(record->addresses[0], 0x0a4d0206u);
    EXPECT_EQ(record->masks[0], 0xffff0000u);
    EXPECT_EQ(backend.Transcript({"getHardwareAddress", "QuerySnmpIPAddress"}),
              (std::vector<std::string>{"setSessionLimit 1",
                                        "setAdapterDataSet #7 addresses=1 status=0x0000",
                                        "setAdapterDataSet #7 addresses=2 status=0x0000",
                                        "setAdapterDataSet #7 addresses=1 status=0x0000"}));
    platform::ResetPlatformProfile();
}

}  // namespace
}  // namespace nfx::host
