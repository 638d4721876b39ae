/*
 * Runs the driver call interface against no back end and then against RecordingBackend, checking
 * results, buffer contents, the call transcript and the list of breached call rules. The fixture
 * installs a back end and registers an agent, so its tests start from a filled session block that
 * has not been started. Calls go through the free functions to the installed back end, while the
 * tests script results and inject traffic on the back end object directly. Callback tests share
 * state with a delivery thread, so that state is atomic or set before the session starts.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/base/clock.h"
#include "platform/nfxsdk/recording_backend.h"

// Declared by hand with C linkage and outside the namespace, so that the linker finds the
// unmangled name.
extern "C" size_t NfxRecordsSeenFromC(void);

namespace nfx::nfxsdk {
namespace {

using std::chrono::milliseconds;

// Bounds how long a wait may last. WaitDelivered returns as soon as the queue is idle, so a long
// limit costs time only when a test fails.
milliseconds Deadline() { return milliseconds(platform::ScaleTimeout(10000)); }

TEST(NfxSdk, RecordSizesMatchFromC) {
    // The sum, 7197, changes if the C side sees a different size for one of the records.
    EXPECT_EQ(NfxRecordsSeenFromC(), 653u + 749u + 1669u + 2327u + 1799u);
}

TEST(NfxSdk, WithoutBackEndEveryCallFails) {
    // An assertion rather than an expectation: the results below mean nothing if some other test
    // left a back end installed.
    ASSERT_EQ(CurrentBackend(), nullptr);
    NfxAgentBlock agent{};
    NfxSessionBlock session{};
    EXPECT_EQ(registerUserAgent(&agent, NFX_DEVICE_NAME), NFX_ERROR_NO_DRIVER);
    EXPECT_EQ(agent.driver_handle, 0u);
    EXPECT_EQ(startSession(&session), NFX_ERROR_NO_DRIVER);
    // These two calls answer with a value instead of an error code, so 0 is their failure.
    EXPECT_EQ(NFXOpenVxDHandle(nullptr), 0u);
    EXPECT_EQ(InitSnmpInetMib(), 0u);
}

struct RecordingBackendTest : ::testing::Test {
    // Declared before `installed`, hence destroyed after it: members go in reverse order, and the
    // back end must outlive its installation.
    RecordingBackend backend;
    ScopedBackend installed{backend};
    NfxAgentBlock agent{};
    NfxSessionBlock session{};

    void SetUp() override {
        // This call is also recorded, so a full transcript in a fixture test begins with
        // registerUserAgent.
        ASSERT_EQ(registerUserAgent(&agent, NFX_DEVICE_NAME), 0u);
        session.adapter_number = 3;
        session.driver_handle = agent.driver_handle;
        session.packet_buffer_size = 64;
        session.alert_buffer_size = 32;
        session.meter_buffer_size = 128;
    }
};

TEST_F(RecordingBackendTest, RecordsCallsWithScriptedResultsAndBufferCopies) {
    EXPECT_NE(agent.driver_handle, 0u);
    // The entry is used up by the first startSession on adapter 3, so the second start below runs
    // normally.
    backend.ScriptResult("startSession", 0x57, 3);
    EXPECT_EQ(startSession(&session), 0x57u);
    EXPECT_EQ(session.session_handle, 0u) << "a scripted failure has no effect";
    EXPECT_EQ(startSession(&session), 0u);
    EXPECT_NE(session.session_handle, 0u);

    NfxAdapterDataSet data_set{};
    data_set.adapter_number = 3;
    data_set.address_count = 1;
    data_set.status = 0x8000;
    EXPECT_EQ(setAdapterDataSet(&session, &data_set), 0u);
    const std::uint8_t command[] = {1, 2, 3};
    EXPECT_EQ(setFilter(&session, command, sizeof command), 0u);
    const std::uint32_t id = 0x1234;
    EXPECT_EQ(deleteFilter(&session, &id), 0u);
    EXPECT_EQ(stopSession(&session), 0u);
    // Stopping again is reported as a result but is not a breach, which is why Violations() stays
    // empty at the end.
    EXPECT_EQ(stopSession(&session), NFX_ERROR_ALREADY_STOPPED);

    const std::vector<std::string> expected = {
        "registerUserAgent \\\\.\\nfxdrvs",
        "startSession #3 packet=64 alert=32 meter=128 -> 0x57",
        "startSession #3 packet=64 alert=32 meter=128",
        "setAdapterDataSet #3 addresses=1 status=0x8000",
        "setFilter #3 3 bytes",
        "deleteFilter #3 0x00001234",
        "stopSession #3",
        "stopSession #3 -> 0x208",
    };
    EXPECT_EQ(backend.Transcript(), expected);
    const auto calls = backend.Calls();
    ASSERT_EQ(calls[3].bytes.size(), sizeof(NfxAdapterDataSet));
    // Pins the record layout: the adapter number sits at offset 1376. The status 0x8000 is stored
    // low byte first from offset 1538, so its 0x80 lands at 1539.
    EXPECT_EQ(calls[3].bytes[1376], 3);
    EXPECT_EQ(calls[3].bytes[1539], 0x80);
    EXPECT_EQ(calls[4].bytes, std::vector<std::uint8_t>(command, command + 3));
    EXPECT_TRUE(backend.Violations().empty());
}

TEST_F(RecordingBackendTest, SessionCallsOnAClosedSessionAreBreaches) {
    // No start has happened yet, so the session handle is still 0 and the call counts as made on a
    // closed session.
    EXPECT_EQ(purgeFilters(&session), NFX_ERROR_NO_SESSION);
    EXPECT_EQ(syncAdapterStatus(&session, 0x0400), 0u) << "allowed before the start";
    // The buffer holds seven bytes because a zero byte precedes the six address bytes. The
    // temporary array lives until the end of the full expression, long enough for the call.
    EXPECT_EQ(getHardwareAddress(&session, std::array<std::uint8_t, 7>{}.data()), 0u);
    ASSERT_EQ(startSession(&session), 0u);
    EXPECT_EQ(startSession(&session), NFX_ERROR_INVALID_PARAMETER);
    // Releasing closes the session just as stopping does, so the subscribe that follows is a
    // breach.
    EXPECT_EQ(releaseAdapter(&session), 0u);
    EXPECT_EQ(subscribeNFXEvents(&session), NFX_ERROR_NO_SESSION);
    EXPECT_EQ(releaseAdapter(&session), 0u) << "releasing twice is harmless";
    const std::vector<std::string> expected = {
        "purgeFilters #3 on a closed session",
        "startSession #3 on an open session",
        "subscribeNFXEvents #3 on a closed session",
    };
    EXPECT_EQ(backend.Violations(), expected);
}

// Written by the callbacks on the delivery thread and read by the test thread, hence the atomics.
// `caller` is a plain value because it is set before startSession creates that thread.
struct Delivery {
    std::atomic<int> alerts{0};
    std::atomic<int> frames{0};
    std::atomic<bool> stop_returned{false};
    std::atomic<int> late{0};
    std::atomic<std::uint32_t> stop_from_callback{0};
    std::atomic<bool> try_stop{false};
    std::thread::id caller;
    std::atomic<bool> same_thread{false};
};

// The callbacks are plain functions without a context argument, so they reach the test's state
// through this pointer. It must be set before the session starts and may be cleared only after the
// stop has joined the thread.
Delivery* delivery = nullptr;

void OnAlert(NfxSessionBlock* session, const NfxDriverAlert* alert) {
    if (delivery->stop_returned) ++delivery->late;
    if (std::this_thread::get_id() == delivery->caller) delivery->same_thread = true;
    EXPECT_EQ(alert->adapter_number, session->adapter_number);
    // A stop from here would have to wait for the very thread it runs on; the stored result shows
    // that it is refused instead.
    if (delivery->try_stop) delivery->stop_from_callback = stopSession(session);
    ++delivery->alerts;
}

void OnFrame(NfxSessionBlock*, const std::uint8_t* record, std::uint32_t length) {
    if (delivery->stop_returned) ++delivery->late;
    EXPECT_EQ(length, 25u);
    EXPECT_EQ(record[0], 3);
    ++delivery->frames;
}

TEST_F(RecordingBackendTest, DeliversOnItsOwnThreadAfterSubscribeAndNeverAfterStop) {
    Delivery seen;
    seen.caller = std::this_thread::get_id();
    delivery = &seen;
    session.alert_callback = OnAlert;
    session.monitor_callback = OnFrame;
    NfxDriverAlert alert{};
    alert.adapter_number = 3;
    alert.code = 209;
    // Injection needs an open session but no subscription, which is why the same call succeeds
    // right after the start.
    EXPECT_FALSE(backend.InjectAlert(3, alert)) << "no session yet";
    ASSERT_EQ(startSession(&session), 0u);
    ASSERT_TRUE(backend.InjectAlert(3, alert));
    std::vector<std::uint8_t> frame(25, 0);
    frame[0] = 3;
    ASSERT_TRUE(backend.InjectMonitorRecord(3, frame));
    EXPECT_EQ(seen.alerts, 0) << "held until the session subscribes";
    ASSERT_EQ(subscribeNFXEvents(&session), 0u);
    // Once this returns true the queue is empty and no callback is running, so the counters can be
    // compared exactly.
    ASSERT_TRUE(backend.WaitDelivered(3, Deadline()));
    EXPECT_EQ(seen.alerts, 1);
    EXPECT_EQ(seen.frames, 1);
    EXPECT_FALSE(seen.same_thread);

    // Changed only while the queue is idle, so no callback from the earlier items can see it.
    seen.try_stop = true;
    ASSERT_TRUE(backend.InjectAlert(3, alert));
    ASSERT_TRUE(backend.WaitDelivered(3, Deadline()));
    EXPECT_EQ(seen.stop_from_callback, NFX_ERROR_WRONG_THREAD);
    EXPECT_TRUE(backend.SessionOpen(3));
    seen.try_stop = false;

    // Builds a backlog for the stop to cut short. How many alerts get through is left open; what
    // matters is that none arrives after stopSession returns.
    for (int i = 0; i < 500; ++i) ASSERT_TRUE(backend.InjectAlert(3, alert));
    ASSERT_EQ(stopSession(&session), 0u);
    seen.stop_returned = true;
    EXPECT_FALSE(backend.InjectAlert(3, alert));
    EXPECT_EQ(seen.late, 0);
    EXPECT_EQ(backend.Violations(),
              std::vector<std::string>{"stopSession #3 from a callback thread"});
    delivery = nullptr;
}

TEST_F(RecordingBackendTest, MappedEventsAreSetAndUnmappedOnesAreNot) {
    int sets = 0;
    // A lambda without captures converts to the plain function pointer the sink needs, so the
    // counter travels through the context pointer.
    const NfxEventSink sink{[](void* context) { ++*static_cast<int*>(context); }, &sets};
    EXPECT_FALSE(backend.SetPnPEvent());
    ASSERT_EQ(mapNFXPnPEvent(&agent, &sink), 0u);
    EXPECT_TRUE(backend.SetPnPEvent());
    EXPECT_EQ(sets, 1);
    // A null event empties the slot, so the next SetPnPEvent finds nothing to call and returns
    // false.
    ASSERT_EQ(unmapNFXPnPEvent(&agent, nullptr), 0u);
    EXPECT_FALSE(backend.SetPnPEvent());
    NfxAgentBlock unregistered{};
    EXPECT_EQ(mapNFXUnloadEvent(&unregistered, &sink), NFX_ERROR_NO_DRIVER);
    // For this call the scripted value is the returned handle, so 0 plays a failed open. It is
    // used once, and the next open gets a nonzero handle.
    backend.ScriptResult("NFXOpenVxDHandle", 0);
    EXPECT_EQ(NFXOpenVxDHandle(&sink), 0u);
    EXPECT_NE(NFXOpenVxDHandle(&sink), 0u);
}

TEST_F(RecordingBackendTest, AnswersStayWithinTheCallersBuffers) {
    const MacAddress mac{0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
    backend.SetInterfaceAddresses(mac, {{0x0100000a, 0x00ffffff}, {0x0200000a, 0x00ffffff}});
    std::uint32_t addresses[1] = {};
    std::uint32_t masks[1] = {};
    // Starts at a value that is not a valid answer here, so the check shows that the call wrote
    // it.
    std::uint8_t count = 9;
    // Two addresses are known but the arrays hold one, so one pair is written and the count is 1.
    EXPECT_EQ(QuerySnmpIPAddress(mac.data(), 6, addresses, masks, 1, &count), 0u);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(addresses[0], 0x0100000au);
    EXPECT_EQ(QuerySnmpIPAddress(mac.data(), 5, addresses, masks, 1, &count),
              NFX_ERROR_INVALID_PARAMETER);

    ASSERT_EQ(startSession(&session), 0u);
    backend.SetFilterIds(3, 1, {7, 8, 9});
    std::vector<std::uint8_t> query(4 + 2 * 4 + 1, 0xEE);  // room for two ids and one stray byte
    query[1] = 1;
    ASSERT_EQ(queryFilterListOids(&session, query.data(), static_cast<std::uint32_t>(query.size())),
              0u);
    EXPECT_EQ(query[2], 2);
    // Ids start at offset 4, so byte 8 is the low byte of the second id, 8. The third id, 9, did
    // not fit.
    EXPECT_EQ(query[8], 8);
    EXPECT_EQ(query.back(), 0xEE);

    backend.SetActivityRecords(3, std::vector<NfxActivityRecord>(5));
    std::vector<NfxActivityRecord> records(2);
    NfxCRTable table{2, records.data()};
    // Five records are available and the table has room for two, so the count comes back as 2.
    ASSERT_EQ(getNFXCRTable(&session, &table, 1, 2), 0u);
    EXPECT_EQ(table.count, 2);

    NfxTrafficMeterBlock meters{};
    meters.meter_profile_id = 77;
    ASSERT_EQ(setTrafficMeters(&session, &meters), 0u);
    NfxTrafficMeterBlock back{};
    ASSERT_EQ(getTrafficMeters(&session, &back), 0u);
    EXPECT_EQ(std::memcmp(&back, &meters, sizeof meters), 0);
    EXPECT_TRUE(backend.Violations().empty());
}

// A filter command (19-byte prefix, then a 1,076-byte record without tail) or a list entry.
std::vector<std::uint8_t> FilterCommand(std::uint8_t direction, std::uint8_t placement,
                                        std::uint32_t reference, std::uint32_t id) {
    // The zero fill also leaves the tail lengths in the record at 0, so the buffer is complete
    // without a tail.
    std::vector<std::uint8_t> b(NFX_FILTER_PREFIX_SIZE + 1076, 0);
    b[1] = direction;
    b[2] = placement;
    std::memcpy(b.data() + 3, &reference, 4);
    std::memcpy(b.data() + NFX_FILTER_PREFIX_SIZE, &id, 4);
    return b;
}

std::vector<std::uint8_t> FilterList(std::uint8_t direction,
                                     const std::vector<std::uint32_t>& ids) {
    std::vector<std::uint8_t> b = {0, direction, static_cast<std::uint8_t>(ids.size()), 0};
    for (const std::uint32_t id : ids) {
        const auto entry = FilterCommand(0, 0, 0, id);
        // Dropping 7 of the 19 prefix bytes leaves 12, which gives an entry of 12 + 1,076 = 1,088
        // bytes.
        b.insert(b.end(), entry.begin() + 7, entry.end());  // 12-byte entry header, then record
    }
    return b;
}

TEST_F(RecordingBackendTest, FilterTableModelKeepsTheDriversOrder) {
    backend.SetFilterTableModel(true);
    ASSERT_EQ(startSession(&session), 0u);
    const auto set = [&](std::vector<std::uint8_t> b) {
        return setFilter(&session, b.data(), static_cast<std::uint32_t>(b.size()));
    };
    const auto list = [&](std::vector<std::uint8_t> b) {
        return setFilterList(&session, b.data(), static_cast<std::uint32_t>(b.size()));
    };
    ASSERT_EQ(list(FilterList(0, {10, 30})), 0u);
    // Placement 2 inserts before the referenced id: 20 goes in front of 30. Then 1 goes to the
    // front and 40 to the end, while 50 belongs to direction 1 and does not show in this list.
    EXPECT_EQ(set(FilterCommand(0, 2, 30, 20)), 0u);
    EXPECT_EQ(set(FilterCommand(0, 1, 0, 1)), 0u);
    EXPECT_EQ(set(FilterCommand(0, 0, 0, 40)), 0u);
    EXPECT_EQ(set(FilterCommand(1, 0, 0, 50)), 0u);
    EXPECT_EQ(backend.FilterIds(3, 0), (std::vector<std::uint32_t>{1, 10, 20, 30, 40}));
    struct Case {
        const char* name;
        std::vector<std::uint8_t> buffer;
    };
    const Case refused[] = {
        {"an id of the other direction", FilterCommand(0, 0, 0, 50)},
        {"a missing reference", FilterCommand(0, 2, 99, 60)},
        {"an unknown placement", FilterCommand(0, 3, 0, 61)},
        {"a cut record", std::vector<std::uint8_t>(NFX_FILTER_PREFIX_SIZE + 2, 0)},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(set(c.buffer), NFX_ERROR_INVALID_PARAMETER);
    }
    // A list entry whose tail lengths run past the buffer, or a count beyond its entries.
    auto long_tail = FilterList(1, {7});
    // Makes the record at offset 16 claim tail bytes although the buffer ends with its fixed part.
    long_tail[4 + 12 + 1006] = 1;
    EXPECT_EQ(list(long_tail), NFX_ERROR_INVALID_PARAMETER);
    auto short_list = FilterList(1, {7});
    // After the one real entry no bytes are left for the header of the second.
    short_list[2] = 2;
    EXPECT_EQ(list(short_list), NFX_ERROR_INVALID_PARAMETER);
    // Neither refused list replaced the old one: id 50 is still there.
    EXPECT_EQ(backend.FilterIds(3, 1), (std::vector<std::uint32_t>{50}));

    const std::uint32_t twenty = 20, missing = 21;
    EXPECT_EQ(deleteFilter(&session, &twenty), 0u);
    EXPECT_EQ(deleteFilter(&session, &missing), NFX_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(backend.FilterIds(3, 0), (std::vector<std::uint32_t>{1, 10, 30, 40}));
    EXPECT_EQ(purgeFilters(&session), 0u);
    EXPECT_TRUE(backend.FilterIds(3, 0).empty());
    EXPECT_TRUE(backend.FilterIds(3, 1).empty());
}

TEST_F(RecordingBackendTest, DestructionJoinsTheDeliveryThreads) {
    // Static, so that the lambda can use it without a capture and still convert to a plain
    // callback pointer.
    static std::atomic<int> delivered{0};
    session.alert_callback = [](NfxSessionBlock*, const NfxDriverAlert*) { ++delivered; };
    auto local = std::make_unique<RecordingBackend>();
    InstallBackend(local.get());
    ASSERT_EQ(startSession(&session), 0u);
    ASSERT_EQ(subscribeNFXEvents(&session), 0u);
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(local->InjectAlert(3, NfxDriverAlert{}));
    // The fixture's back end goes back in before the local one is destroyed, so the free functions
    // are not left pointing at a dead object.
    InstallBackend(&backend);
    local.reset();
    // The destructor has joined the thread, so this value is final. It may be below 200, since
    // alerts still queued at that point are dropped.
    const int after = delivered;
    EXPECT_LE(after, 200);
    std::this_thread::yield();
    EXPECT_EQ(delivered, after) << "no callback once the back end is gone";
}

}  // namespace
}  // namespace nfx::nfxsdk
