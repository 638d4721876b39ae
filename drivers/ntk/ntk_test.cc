#include "drivers/ntk/ntk.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "drivers/ntk/ntk_io.h"
#include "drivers/ntk/ntk_tdi.h"

namespace {

TEST(NtkDispatcher, SynchronizationEventsWakeOneWaitAndReset) {
    KEVENT sync_event, notification;
    KeInitializeEvent(&sync_event, SynchronizationEvent, 0);
    KeInitializeEvent(&notification, NotificationEvent, 0);
    const LARGE_INTEGER_TIMEOUT poll = 0;
    EXPECT_EQ(KeWaitForSingleObject(&sync_event, &poll), STATUS_TIMEOUT);
    (void)KeSetEvent(&sync_event);
    (void)KeSetEvent(&notification);
    void* both[2] = {&notification, &sync_event};
    EXPECT_EQ(KeWaitForMultipleObjects(2, both, WaitAny, &poll), STATUS_WAIT_0);
    EXPECT_EQ(KeWaitForSingleObject(&sync_event, &poll), STATUS_WAIT_0);
    EXPECT_EQ(KeWaitForSingleObject(&sync_event, &poll), STATUS_TIMEOUT);  // reset by the wait
    EXPECT_EQ(KeReadStateEvent(&notification), 1);                         // stays set
}

TEST(NtkDispatcher, AWaitEndsWhenAnotherThreadSignals) {
    KEVENT allow, block;
    KeInitializeEvent(&allow, SynchronizationEvent, 0);
    KeInitializeEvent(&block, SynchronizationEvent, 0);
    std::thread signaller([&] { (void)KeSetEvent(&block); });
    void* objects[2] = {&allow, &block};
    const LARGE_INTEGER_TIMEOUT ten_seconds = NTK_RELATIVE_SECONDS(10);
    EXPECT_EQ(KeWaitForMultipleObjects(2, objects, WaitAny, &ten_seconds), STATUS_WAIT_0 + 1);
    signaller.join();
}

TEST(NtkDispatcher, EachWaiterEndsOnTheObjectsItWaitsFor) {
    constexpr int kThreads = 8;
    KEVENT own[kThreads], shared;
    for (KEVENT& event : own) KeInitializeEvent(&event, SynchronizationEvent, 0);
    KeInitializeEvent(&shared, NotificationEvent, 0);
    NTSTATUS results[kThreads] = {};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; i++) {
        threads.emplace_back([&, i] {
            void* objects[2] = {&own[i], &shared};
            const LARGE_INTEGER_TIMEOUT ten_seconds = NTK_RELATIVE_SECONDS(10);
            results[i] = KeWaitForMultipleObjects(2, objects, WaitAny, &ten_seconds);
        });
    }
    for (int i = 0; i < kThreads; i += 2) (void)KeSetEvent(&own[i]);
    for (int i = 0; i < kThreads; i += 2) threads[static_cast<std::size_t>(i)].join();
    (void)KeSetEvent(&shared);
    for (int i = 1; i < kThreads; i += 2) threads[static_cast<std::size_t>(i)].join();
    for (int i = 0; i < kThreads; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(results[i], i % 2 == 0 ? STATUS_WAIT_0 : STATUS_WAIT_0 + 1);
    }
}

// The wait-end hook runs in the thread whose wait ends, before that wait returns, for waits
// that may block (signalled or timed out), never for a poll.
TEST(NtkDispatcher, TheWaitEndHookRunsInTheWaitingThreadBeforeItsWaitReturns) {
    struct Seen {
        std::atomic<int> calls{0};
        std::atomic<std::uint64_t> thread{0};
    } seen;
    NtkSetWaitEndHook(
        [](void* context) {
            auto* counts = static_cast<Seen*>(context);
            counts->thread = NtkCurrentThreadId();
            counts->calls++;
        },
        &seen);
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, 0);
    const LARGE_INTEGER_TIMEOUT poll = 0, short_wait = NTK_RELATIVE_MS(1);
    EXPECT_EQ(KeWaitForSingleObject(&event, &poll), STATUS_TIMEOUT);
    EXPECT_EQ(seen.calls, 0);
    EXPECT_EQ(KeWaitForSingleObject(&event, &short_wait), STATUS_TIMEOUT);
    EXPECT_EQ(seen.calls, 1);
    std::uint64_t waiter = 0;
    int calls_at_return = 0;
    std::thread waiting([&] {
        const LARGE_INTEGER_TIMEOUT ten_seconds = NTK_RELATIVE_SECONDS(10);
        EXPECT_EQ(KeWaitForSingleObject(&event, &ten_seconds), STATUS_WAIT_0);
        waiter = NtkCurrentThreadId();
        calls_at_return = seen.calls;
    });
    (void)KeSetEvent(&event);
    waiting.join();
    NtkSetWaitEndHook(nullptr, nullptr);
    EXPECT_EQ(calls_at_return, 2);
    EXPECT_EQ(seen.thread, waiter);
    EXPECT_EQ(KeWaitForSingleObject(&event, &short_wait), STATUS_WAIT_0);
    EXPECT_EQ(seen.calls, 2);  // removed
}

TEST(NtkDispatcher, AnObserverIsCalledForEverySetUntilRemoved) {
    KEVENT events[5];
    for (KEVENT& event : events) KeInitializeEvent(&event, SynchronizationEvent, 0);
    int calls[5] = {};
    const auto count = [](void* counter) { ++*static_cast<int*>(counter); };
    for (int i = 0; i < 4; i++) ASSERT_EQ(NtkObserveEvent(&events[i], count, &calls[i]), 0);
    EXPECT_EQ(NtkObserveEvent(&events[4], count, &calls[4]), -1);  // all four places taken
    (void)KeSetEvent(&events[0]);
    (void)KeSetEvent(&events[0]);  // already set: called again
    std::thread([&] { (void)KeSetEvent(&events[1]); }).join();
    EXPECT_EQ(calls[0], 2);
    EXPECT_EQ(calls[1], 1);
    EXPECT_EQ(calls[2], 0);
    ASSERT_EQ(NtkObserveEvent(&events[0], nullptr, nullptr), 0);
    (void)KeSetEvent(&events[0]);
    EXPECT_EQ(calls[0], 2);
    ASSERT_EQ(NtkObserveEvent(&events[4], count, &calls[4]), 0);  // the freed place
    (void)KeSetEvent(&events[4]);
    EXPECT_EQ(calls[4], 1);
    for (int i = 1; i < 5; i++) ASSERT_EQ(NtkObserveEvent(&events[i], nullptr, nullptr), 0);
}

TEST(NtkDispatcher, MutexesAreRecursiveAndOnlyTriedAtDispatchLevel) {
    KMUTEX mutex;
    KeInitializeMutex(&mutex);
    ASSERT_EQ(KeWaitForSingleObject(&mutex, nullptr), STATUS_WAIT_0);
    ASSERT_EQ(KeWaitForSingleObject(&mutex, nullptr), STATUS_WAIT_0);  // same thread
    NTSTATUS other = STATUS_SUCCESS;
    std::thread([&] {
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        const LARGE_INTEGER_TIMEOUT poll = 0;
        other = KeWaitForSingleObject(&mutex, &poll);
        KeLowerIrql(old);
    }).join();
    EXPECT_EQ(other, STATUS_TIMEOUT);
    KeReleaseMutex(&mutex);
    KeReleaseMutex(&mutex);
    std::thread([&] { other = KeWaitForSingleObject(&mutex, nullptr); }).join();
    EXPECT_EQ(other, STATUS_WAIT_0);
}

TEST(NtkDeathTest, BlockingWaitAtDispatchLevelStopsTheHost) {
    EXPECT_DEATH(
        {
            KEVENT event;
            KeInitializeEvent(&event, NotificationEvent, 0);
            KIRQL old;
            KeRaiseIrql(DISPATCH_LEVEL, &old);
            (void)KeWaitForSingleObject(&event, nullptr);
        },
        "blocking wait at DISPATCH_LEVEL");
}

TEST(NtkObjects, UserModeReferencesFindOnlyTheProcessOwnHandles) {
    HANDLE32 kernel_handle = 0, own = 0;
    ASSERT_EQ(ZwCreateEvent(&kernel_handle, OBJ_KERNEL_HANDLE, "NtkTestEvent", NotificationEvent),
              STATUS_SUCCESS);
    EXPECT_EQ(ZwCreateEvent(&own, 0, "ntktestevent", NotificationEvent),
              STATUS_OBJECT_NAME_COLLISION);
    NtkAttachProcess(4100, "owner.exe");
    ASSERT_EQ(NtkCreateUserEvent(&own, SynchronizationEvent), STATUS_SUCCESS);
    void* object = nullptr;
    EXPECT_EQ(ObReferenceObjectByHandle(kernel_handle, UserMode, NtkEventObject, &object),
              STATUS_INVALID_HANDLE);
    ASSERT_EQ(ObReferenceObjectByHandle(own, UserMode, NtkEventObject, &object), STATUS_SUCCESS);
    ObDereferenceObject(object);
    NtkAttachProcess(4200, "other.exe");
    EXPECT_EQ(ObReferenceObjectByHandle(own, UserMode, NtkEventObject, &object),
              STATUS_INVALID_HANDLE);
    EXPECT_EQ(ObReferenceObjectByHandle(own, KernelMode, NtkFileObject, &object),
              STATUS_OBJECT_TYPE_MISMATCH);
    NtkDetachProcess();
    NtkNotifyProcess(1, 4100, 0);  // its handles close with it
    EXPECT_EQ(ObReferenceObjectByHandle(own, KernelMode, NtkEventObject, &object),
              STATUS_INVALID_HANDLE);
    EXPECT_EQ(ZwClose(kernel_handle), STATUS_SUCCESS);
    EXPECT_EQ(NtkLookupEvent("NtkTestEvent"), nullptr);  // gone with its last handle
}

TEST(NtkObjects, TheSystemProcessNamesItselfInItsObject) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(PsGetCurrentProcess());
    const char* found =
        static_cast<const char*>(memmem(bytes, NTK_PROCESS_OBJECT_SIZE, "System", 6));
    ASSERT_NE(found, nullptr);
    NtkAttachProcess(77, "a-very-long-program-name");
    const auto* attached = reinterpret_cast<const char*>(PsGetCurrentProcess());
    EXPECT_EQ(std::string(attached + (found - reinterpret_cast<const char*>(bytes))),
              "a-very-long-pro");
    NtkDetachProcess();
}

// A two-driver stack: the upper one passes requests down with a completion routine, the lower
// one completes them; the routine runs on the way back up with the upper device.
std::vector<std::string> trail;
NTSTATUS Lower(PDEVICE_OBJECT, PIRP irp) {
    trail.push_back("lower");
    irp->IoStatus.Status = STATUS_ACCESS_DENIED;
    IoCompleteRequest(irp);
    return STATUS_ACCESS_DENIED;
}
NTSTATUS UpperDone(PDEVICE_OBJECT device, PIRP irp, void* context) {
    trail.push_back(std::string("done ") + device->Name + " " + static_cast<const char*>(context));
    EXPECT_EQ(irp->IoStatus.Status, STATUS_ACCESS_DENIED);
    return STATUS_SUCCESS;
}
NTSTATUS Upper(PDEVICE_OBJECT device, PIRP irp) {
    trail.push_back("upper");
    IoCopyCurrentIrpStackLocationToNext(irp);
    static char tag[] = "ctx";
    IoSetCompletionRoutine(irp, UpperDone, tag, 1, 1, 1);
    return IoCallDriver(*static_cast<PDEVICE_OBJECT*>(device->DeviceExtension), irp);
}
NTSTATUS LowerEntry(PDRIVER_OBJECT driver, const char*) {
    for (auto& major : driver->MajorFunction) major = Lower;
    return STATUS_SUCCESS;
}
NTSTATUS UpperEntry(PDRIVER_OBJECT driver, const char*) {
    for (auto& major : driver->MajorFunction) major = Upper;
    return STATUS_SUCCESS;
}

TEST(NtkIo, RequestsTravelDownTheStackAndCompletionRoutinesRunOnTheWayUp) {
    PDRIVER_OBJECT lower_driver = nullptr, upper_driver = nullptr;
    ASSERT_EQ(NtkLoadDriver("lower", LowerEntry, &lower_driver), STATUS_SUCCESS);
    ASSERT_EQ(NtkLoadDriver("upper", UpperEntry, &upper_driver), STATUS_SUCCESS);
    PDEVICE_OBJECT lower = nullptr, upper = nullptr;
    ASSERT_EQ(
        IoCreateDevice(lower_driver, 0, "\\Device\\NtkLower", FILE_DEVICE_NETWORK, 0, 0, &lower),
        STATUS_SUCCESS);
    ASSERT_EQ(IoCreateDevice(upper_driver, sizeof(PDEVICE_OBJECT), "\\Device\\NtkUpper",
                             FILE_DEVICE_NETWORK, 0, 0, &upper),
              STATUS_SUCCESS);
    PDEVICE_OBJECT below = IoAttachDeviceToDeviceStack(upper, lower);
    ASSERT_EQ(below, lower);
    std::memcpy(upper->DeviceExtension, &below, sizeof below);
    EXPECT_EQ(upper->StackSize, 2);

    trail.clear();
    HANDLE32 handle = 0;
    EXPECT_EQ(ZwCreateFile(&handle, OBJ_KERNEL_HANDLE, "\\Device\\NtkLower\\7", nullptr, 0),
              STATUS_ACCESS_DENIED);
    EXPECT_EQ(trail, (std::vector<std::string>{"upper", "lower", "done \\Device\\NtkUpper ctx"}));

    PIRP too_small = IoAllocateIrp(1);  // no location left for the lower driver
    IoGetNextIrpStackLocation(too_small)->MajorFunction = IRP_MJ_CLOSE;
    EXPECT_DEATH((void)IoCallDriver(upper, too_small), "no next stack location");
    IoFreeIrp(too_small);
}

TEST(NtkTdi, ExtendedAttributesAreFoundOnlyWhollyInsideTheirBuffer) {
    std::uint8_t buffer[64];
    const std::uint32_t context = 0x1234;
    const std::size_t size = NtkBuildEa("ConnectionContext", &context, 4, buffer, sizeof buffer);
    ASSERT_EQ(size, 8u + 17 + 1 + 4);
    struct Case {
        const char* name;
        std::size_t length;
        const char* wanted;
        std::uint8_t wanted_length;
        bool found;
    } const cases[] = {
        {"whole entry", size, "ConnectionContext", 17, true},
        {"value cut short", size - 1, "ConnectionContext", 17, false},
        {"header only", 8, "ConnectionContext", 17, false},
        {"shorter name is not a prefix match", size, "Connection", 10, false},
        {"other attribute", size, "TransportAddress", 16, false},
        {"empty", 0, "ConnectionContext", 17, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::uint16_t value_length = 0;
        const std::uint8_t* value =
            NtkFindEa(buffer, c.length, c.wanted, c.wanted_length, &value_length);
        ASSERT_EQ(value != nullptr, c.found);
        if (value != nullptr) {
            std::uint32_t read = 0;
            ASSERT_EQ(value_length, 4);
            std::memcpy(&read, value, 4);
            EXPECT_EQ(read, context);
        }
    }
    // A chain whose next offset points past the buffer ends the walk.
    std::uint32_t next = 200;
    std::memcpy(buffer, &next, 4);
    std::uint16_t value_length = 0;
    EXPECT_EQ(NtkFindEa(buffer, size, "TransportAddress", 16, &value_length), nullptr);
}

TEST(NtkTdi, IpAddressesAreReadWithinTheTransportAddress) {
    std::uint8_t address[NTK_TA_IP_ADDRESS_SIZE];
    NtkBuildIpTransportAddress(0x0200007Fu, 0x5000, address);
    std::uint32_t ip = 0;
    std::uint16_t port = 0;
    ASSERT_TRUE(NtkFindIpAddress(address, sizeof address, &ip, &port));
    EXPECT_EQ(ip, 0x0200007Fu);
    EXPECT_EQ(port, 0x5000);
    EXPECT_FALSE(NtkFindIpAddress(address, 12, &ip, &port));  // entry length beyond the bytes
    const std::uint16_t other_type = 17;
    std::memcpy(address + 6, &other_type, 2);
    EXPECT_FALSE(NtkFindIpAddress(address, sizeof address, &ip, &port));
}

}  // namespace
