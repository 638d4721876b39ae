// A reader of the service's alert store cannot stall its alert lines: the service runs in-process
// with a recording driver (an adapter raises alerts without the engine's daemon), and a reader's
// shared lock on the header of "reports.dfl" holds a line back only until the reader lets go.
// Ordinary users cannot open the store at all (local_users_test.cc); this is what a member of the
// administrators' group, who may read it, can do.
#include <fcntl.h>

#include "service/host/adapters/testing/driver_fixtures.h"
#include "service/host/runtime/runtime_fixture.h"

namespace nfx::host {
namespace {

using runtime_testing::AlertLines;
using runtime_testing::kQuit;
using runtime_testing::RecordingAdapter7;
using runtime_testing::Runtime;

// Tries the condition every 100 ms until it holds or the milliseconds pass.
bool WaitFor(std::uint64_t milliseconds, const std::function<bool()>& condition) {
    const std::uint64_t until = platform::TickCount64() + milliseconds;
    while (!condition()) {
        if (platform::TickCount64() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
}

// A driver alert for adapter 7: a content alert (8) with the word it names.
NfxDriverAlert ContentAlert(const char* word) {
    NfxDriverAlert alert{};
    alert.adapter_number = 7;
    alert.code = 8;
    alert.address = 0x0A0200C0;
    std::strcpy(alert.text1, word);
    std::strcpy(alert.text2, "/index.html");
    return alert;
}

// Any reader of "reports.dfl" may take a shared lock on its header's lock byte; an alert line that
// finds it held waits in the store and lands within its bound once the reader lets go, and the
// service goes on meanwhile (the ring still gets the alert).
TEST_F(Runtime, AnAlertLineHeldBackByAReadersLockLandsOnceItLetsGo) {
    Install(0);
    constexpr std::uint8_t kAdapter = 7;
    RecordingAdapter7 driver;
    nfxsdk::RecordingBackend& backend = driver.backend;
    backend.SetHardwareAddress(kAdapter, {0x02, 0x6e, 0x66, 0x78, 0x00, 0x01});
    const std::string store = home() + "/reports.dfl";
    const auto logged = [&](const std::string& word) {
        for (const std::string& line : AlertLines(store)) {
            if (line.find(word) != std::string::npos) return true;
        }
        return false;
    };

    PolicyService service;
    RunWithMessages(service, {kQuit}, [&] {
        // Up: the first alert's line is in the store.
        ASSERT_TRUE(WaitFor(platform::ScaleTimeout(20000), [&] {
            EXPECT_TRUE(backend.InjectAlert(kAdapter, ContentAlert("First word")));
            return backend.WaitDelivered(kAdapter, std::chrono::milliseconds(5000)) &&
                   logged("First word");
        }));
        const int reader = ::open(store.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(reader, 0);
        struct flock lock = {};
        lock.l_type = F_RDLCK;
        lock.l_whence = SEEK_SET;
        lock.l_start = (off_t{1} << 60) + 1;  // the header's lock byte
        lock.l_len = 1;
        ASSERT_EQ(::fcntl(reader, F_OFD_SETLK, &lock), 0);
        ASSERT_TRUE(backend.InjectAlert(kAdapter, ContentAlert("Second word")));
        EXPECT_TRUE(backend.WaitDelivered(kAdapter, std::chrono::milliseconds(5000)))
            << "the service takes alerts while the store is held";
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        EXPECT_FALSE(logged("Second word")) << "no line past a held header";
        ::close(reader);
        const std::uint64_t released = platform::TickCount64();
        EXPECT_TRUE(WaitFor(platform::ScaleTimeout(2500), [&] { return logged("Second word"); }))
            << "the line lands within its bound once the reader lets go";
        std::printf("landed %llu ms after the reader let go\n",
                    static_cast<unsigned long long>(platform::TickCount64() - released));
    });
}

}  // namespace
}  // namespace nfx::host
