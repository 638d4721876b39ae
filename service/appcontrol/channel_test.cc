// The records shared with the driver, the notifier and the console, against byte images written
// out field by field; the parsers of outside bytes; and the driver channel over the stand-in
// queue.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

#include "platform/kobj/testing/child_process.h"
#include "protocol/appcontrol/app_messages.h"
#include "service/appcontrol/driver_channel.h"
#include "service/appcontrol/host_tdi_device.h"
#include "service/appcontrol/standin_driver.h"

namespace nfx::appcontrol {
namespace {

using kobj::testing::WaitUntil;

// A little-endian byte image built field by field, independent of the structs.
struct Image {
    std::vector<std::uint8_t> bytes;
    explicit Image(std::size_t size) : bytes(size, 0) {}
    // Low byte first at any offset, odd ones included, since the write goes byte by byte:
    // U16(0x010, 4321) stores 0xE1 then 0x10, as 4321 is 0x10E1.
    void U16(std::size_t at, std::uint16_t v) {
        bytes[at] = static_cast<std::uint8_t>(v);
        bytes[at + 1] = static_cast<std::uint8_t>(v >> 8);
    }
    void U32(std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i)
            bytes[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
    }
    // Copies the characters without a terminator; the zeros the constructor filled in end the
    // string and pad the rest of its field.
    void Text(std::size_t at, const char* text) {
        std::memcpy(&bytes[at], text, std::strlen(text));
    }
};

// The vector is as long as the record, so comparing it with an Image checks the struct's size as
// well as its field offsets: one byte of added padding fails the test.
template <typename T>
std::vector<std::uint8_t> BytesOf(const T& record) {
    std::vector<std::uint8_t> out(sizeof record);
    std::memcpy(out.data(), &record, sizeof record);
    return out;
}

// Gives the fields distinct values, so two that swapped places would show, and sets the first and
// last elements of the digest and contextIds arrays to pin where each array starts and ends.
TEST(AppLayoutTest, DriverMessageMatchesItsByteImage) {
    DriverMessage m;
    // Zeroes the bytes no field assignment below reaches, such as the tails of the text fields;
    // the whole record is compared, so leftover stack bytes would fail it.
    std::memset(&m, 0, sizeof m);
    m.mask = 0x11223344;
    m.type = MSG_SET_EVENT;
    m.protocol = 6;
    m.localAddress = 0xC0A80001;
    m.localPort = 4321;
    m.remoteAddress = 0x0A000002;
    m.remotePort = 443;
    std::memcpy(m.text, "/usr/bin/curl", 13);
    std::memcpy(m.name, "curl", 4);
    m.flags = NFX_EVT_PRE_OPERATION | EVT_CONNECT;
    m.value = 0xDEADBEEF;
    m.pid = 777;
    m.allowHandle = 4;
    m.allowObject = 0x80000004;
    m.blockHandle = 8;
    m.blockObject = 0x80000008;
    std::memcpy(m.tag, "TAG", 3);
    m.digest[0] = 0xAB;
    m.digest[15] = 0xCD;
    m.status = 1;
    m.contextIds[0] = 0x01020304;
    m.contextIds[3] = 0x0A0B0C0D;
    m.slot = 1023;
    m.sequence = 99;

    // The last field starts at 0x1A8 (424) and takes 4 bytes, which gives the 428 of the whole
    // message.
    Image image(428);
    image.U32(0x000, 0x11223344);
    image.U32(0x004, 258);
    image.U32(0x008, 6);
    image.U32(0x00C, 0xC0A80001);
    image.U16(0x010, 4321);
    // Follows the two-byte port at 0x010 directly, so a 32-bit field sits at an offset that is not
    // a multiple of 4: the record is packed, and natural alignment would move this field and those
    // behind it.
    image.U32(0x012, 0x0A000002);
    image.U16(0x016, 443);
    image.Text(0x018, "/usr/bin/curl");
    // The text field starts at 0x018 (24) and this one at 0x11C (284), which leaves 260 bytes for
    // the text; the 32 bytes from here to 0x13C hold the name.
    image.Text(0x11C, "curl");
    image.U32(0x13C, 0x80000001);
    image.U32(0x140, 0xDEADBEEF);
    image.U32(0x144, 777);
    image.U32(0x148, 4);
    image.U32(0x14C, 0x80000004);
    image.U32(0x150, 8);
    image.U32(0x154, 0x80000008);
    image.Text(0x158, "TAG");
    image.bytes[0x180] = 0xAB;
    image.bytes[0x18F] = 0xCD;
    image.U32(0x190, 1);
    image.U32(0x194, 0x01020304);
    // Element 3 lies 3 * 4 = 12 bytes past the array's start at 0x194.
    image.U32(0x1A0, 0x0A0B0C0D);
    image.U32(0x1A4, 1023);
    image.U32(0x1A8, 99);
    EXPECT_EQ(BytesOf(m), image.bytes);
    // The protocol chooses which context id names the connection: element 0 for 6 here, element 3
    // for 17 below.
    EXPECT_EQ(GetConnectionId(m), 0x01020304u);
    m.protocol = 17;
    EXPECT_EQ(GetConnectionId(m), 0x0A0B0C0Du);
}

TEST(AppLayoutTest, PromptAndRowRecordsMatchTheirByteImages) {
    TrustRequest request;
    std::memset(&request, 0, sizeof request);
    std::memcpy(request.name, "curl", 4);
    request.reason = 5;
    request.protocol = 6;
    request.localAddress = 0x7F000001;
    request.localPort = 1000;
    request.remoteAddress = 0x08080808;
    request.remotePort = 53;
    std::memcpy(request.host, "dns.example", 11);
    request.pid = 42;
    request.connectionId = 9;
    request.deadline = 0x01020304;
    request.parentCount = 1;
    request.componentCount = 2;
    TrustListEntry entry{};
    entry.pid = 41;
    std::memcpy(entry.path, "/bin/sh", 7);
    // The parents array starts at the odd offset 0x327, so the entry is copied in as bytes instead
    // of being assigned through a possibly misaligned pointer.
    std::memcpy(reinterpret_cast<std::uint8_t*>(&request) + offsetof(TrustRequest, parents), &entry,
                sizeof entry);
    entry.pid = 42;
    // Fills the second component slot and leaves the first zero, which pins the stride between
    // entries. The path is still the one set for the parent; the pid alone changed.
    std::memcpy(reinterpret_cast<std::uint8_t*>(&request) + offsetof(TrustRequest, components) +
                    sizeof entry,
                &entry, sizeof entry);
    Image r(28528);
    r.Text(0, "curl");
    r.U32(0x208, 5);
    r.U16(0x20C, 6);
    r.U32(0x20E, 0x7F000001);
    r.U16(0x212, 1000);
    r.U32(0x214, 0x08080808);
    r.U16(0x218, 53);
    r.Text(0x21A, "dns.example");
    r.U32(0x31A, 42);
    r.U32(0x31E, 9);
    r.U32(0x322, 0x01020304);
    r.bytes[0x326] = 1;
    r.U32(0x327, 41);
    r.Text(0x327 + 4, "/bin/sh");
    // Parents start at 0x327 (807) and an entry takes 264 bytes, 4 for the pid and 260 for the
    // path, so five entries end at 807 + 1320 = 2127, which is 0x84F.
    r.bytes[0x84F] = 2;
    r.U32(0x850 + 264, 42);
    r.Text(0x850 + 264 + 4, "/bin/sh");
    EXPECT_EQ(BytesOf(request), r.bytes);

    TrustResponse response;
    std::memset(&response, 0, sizeof response);
    response.pid = 42;
    response.connectionId = 9;
    std::memcpy(response.host, "h", 1);
    response.reason = 1;
    response.decision = 32;
    Image a(276);
    a.U32(0, 42);
    a.U32(4, 9);
    a.Text(8, "h");
    a.U32(0x108, 1);
    // The four bytes at 0x10C, between reason and decision, are expected to stay zero, so a reason
    // field that grew or a decision that moved up would show.
    a.U32(0x110, 32);
    EXPECT_EQ(BytesOf(response), a.bytes);

    ConnectionRow row;
    std::memset(&row, 0, sizeof row);
    row.connectionId = 7;
    row.pid = 8;
    std::memcpy(row.path, "/p", 2);
    row.protocol = 17;
    row.localAddress = 1;
    row.localPort = 2;
    row.remoteAddress = 3;
    row.remotePort = 4;
    row.flags = 0x80;
    std::memcpy(row.host, "x", 1);
    Image c(358);
    c.U32(0, 7);
    c.U32(4, 8);
    c.Text(8, "/p");
    c.U16(0x10C, 17);
    c.U32(0x10E, 1);
    c.U16(0x112, 2);
    c.U32(0x114, 3);
    c.U16(0x118, 4);
    c.U32(0x11A, 0x80);
    // The host here has 358 - 0x11E (286) = 72 bytes, far fewer than the 256 it has in the
    // prompt's request.
    c.Text(0x11E, "x");
    EXPECT_EQ(BytesOf(row), c.bytes);
}

TEST(AppParseTest, OutsideBytesAreBoundedByTheirFields) {
    std::vector<std::uint8_t> bytes(428, 'A');  // no terminator anywhere
    auto message = ParseDriverMessage(bytes);
    ASSERT_TRUE(message.has_value());
    // A 260-byte field without a terminator reads as 259 characters, and the 32-byte name as 31:
    // the last byte counts as the terminator's place, so a read cannot run on into the next field.
    EXPECT_EQ(MessageText(*message).size(), 259u);
    EXPECT_EQ(MessageName(*message).size(), 31u);
    // The length must match exactly: 427 bytes are refused here, and 429 after the push_back
    // below.
    EXPECT_FALSE(ParseDriverMessage(std::span(bytes).first(427)).has_value());
    bytes.push_back(0);
    EXPECT_FALSE(ParseDriverMessage(bytes).has_value());

    std::vector<std::uint8_t> answer(276, 'h');
    auto response = ParseTrustResponse(answer);
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(ResponseHost(*response).size(), 255u);
    EXPECT_FALSE(ParseTrustResponse(std::span(answer).first(275)).has_value());

    DriverMessage m = NewMessage(MSG_GET_NEXT_EVENT);
    // Text that is too long is cut to its field, not refused: 400 characters come back as 259, and
    // 40 as 31.
    SetMessageText(m, std::string(400, 'x'));
    SetMessageName(m, std::string(40, 'n'));
    EXPECT_EQ(MessageText(m).size(), 259u);
    EXPECT_EQ(MessageName(m).size(), 31u);
    EXPECT_TRUE(HasMessageTag(m));
    EXPECT_EQ(MessageTag().size(), 36u);
}

// The stand-in queue loaded and connected through the channel, as the handler opens it.
class StandInFixture : public ::testing::Test {
protected:
    // The order matters: the channel can open once a driver is loaded, and the queue must be
    // initialised before events are reported. The last Drain empties it, so the first event a test
    // fetches is its own.
    void SetUp() override {
        ASSERT_EQ(StandInTdiDriver::Load(driver_), 0u);
        ASSERT_TRUE(OpenTdiDevice());
        DriverMessage init = NewMessage(MSG_INIT_EVENT_QUEUE);
        // A non-zero mask is needed, because the queue keeps its old mask when initialised with
        // zero; the control-message cases expect all bits set at their start.
        init.mask = 0xFFFFFFFF;
        ASSERT_EQ(TdiDeviceControl(init), kDeviceOk);
        DriverMessage options = NewMessage(MSG_TDI_OPTIONS, 0x1C7);
        ASSERT_EQ(TdiDeviceControl(options), kDeviceOk);
        Drain();
    }
    // Runs even when SetUp failed, so driver_ may still be null here. The channel is closed before
    // the driver behind it is unloaded.
    void TearDown() override {
        CloseTdiDevice();
        if (driver_) driver_->Unload();
    }
    // Fetches until the queue reports no further event. Fetching takes an event off the queue but
    // gives no verdict, so its reporter stays blocked. Each round builds a new message because the
    // answer overwrites the one sent.
    std::vector<DriverMessage> Drain() {
        std::vector<DriverMessage> events;
        while (true) {
            DriverMessage next = NewMessage(MSG_GET_NEXT_EVENT);
            if (TdiDeviceControl(next) != kDeviceOk || next.status != NFX_EVENT_COPIED) break;
            events.push_back(next);
        }
        return events;
    }
    static EventRecord Connect(std::uint32_t pid) {
        EventRecord record;
        std::memset(&record, 0, sizeof record);
        record.flags = NFX_EVT_PRE_OPERATION | EVT_CONNECT;
        record.protocol = 6;
        record.pid = pid;
        record.remoteAddress = 0x0A000001;
        record.remotePort = 80;
        record.localPort = 5555;
        record.contextIds[0] = pid * 10;
        return record;
    }
    // Reports a held connect on its own thread and returns the event as the service fetches it.
    DriverMessage HoldOne(std::future<bool>& verdict, std::uint32_t pid = 100) {
        // Report blocks until a verdict or a time-out, hence the thread. A future from std::async
        // waits in its destructor, so a test that leaves its event held stalls there before
        // TearDown can run.
        verdict =
            std::async(std::launch::async, [this, pid] { return driver_->Report(Connect(pid)); });
        std::vector<DriverMessage> events;
        EXPECT_TRUE(WaitUntil(
            [&] {
                auto more = Drain();
                events.insert(events.end(), more.begin(), more.end());
                return !events.empty();
            },
            10000));
        // After a failed wait the caller gets a message of type 0 instead of a reference into an
        // empty vector, so the test goes on to its own checks.
        return events.empty() ? NewMessage(0) : events.front();
    }
    std::shared_ptr<StandInTdiDriver> driver_;
};

TEST_F(StandInFixture, HeldConnectTakesTheVerdictItsHandleNames) {
    for (bool allow : {true, false}) {
        SCOPED_TRACE(allow ? "allow" : "block");
        std::future<bool> verdict;
        const DriverMessage event = HoldOne(verdict);
        // The unary plus makes a copy of the value: the field belongs to a packed record, and the
        // macro would otherwise bind a reference to it.
        ASSERT_NE(+event.allowHandle, 0u);
        ASSERT_NE(+event.blockHandle, 0u);
        EXPECT_EQ(ReleaseHeldEvent(event, allow ? event.allowHandle : event.blockHandle),
                  kDeviceOk);
        EXPECT_EQ(verdict.get(), allow);
        EXPECT_EQ(driver_->held(), 0u);
    }
}

TEST_F(StandInFixture, VerdictsThatNameNoLiveEventChangeNothing) {
    std::future<bool> verdict;
    DriverMessage event = HoldOne(verdict);
    // A handle that is neither of the event's two sends nothing.
    EXPECT_EQ(ReleaseHeldEvent(event, 12345), kDeviceOk);
    // A stale sequence number and a foreign object are ignored by the queue.
    DriverMessage stale = event;
    // Slot and object still match, so the sequence number alone must turn this verdict away; it
    // keeps a late answer from settling a newer event that reuses the slot.
    stale.sequence += 1;
    EXPECT_EQ(ReleaseHeldEvent(stale, stale.blockHandle), kDeviceOk);
    DriverMessage foreign = NewMessage(MSG_SET_EVENT, 0x1234);
    foreign.slot = event.slot;
    foreign.sequence = event.sequence;
    // Success says that the message was delivered, not that it settled anything, which is why the
    // held count is checked after these attempts.
    EXPECT_EQ(TdiDeviceControl(foreign), kDeviceOk);
    DriverMessage outside = NewMessage(MSG_SET_EVENT, event.blockObject);
    outside.slot = 5000;
    EXPECT_EQ(TdiDeviceControl(outside), kDeviceOk);
    EXPECT_EQ(driver_->held(), 1u);
    // The real verdict, then a second one for the same event: the first holds.
    EXPECT_EQ(ReleaseHeldEvent(event, event.allowHandle), kDeviceOk);
    EXPECT_TRUE(verdict.get());
    // The event is already settled, so this block finds nothing to act on and is still answered as
    // a success.
    EXPECT_EQ(ReleaseHeldEvent(event, event.blockHandle), kDeviceOk);
}

TEST_F(StandInFixture, TimeOutDeniesPreOperationEventsAndLateVerdictsAreIgnored) {
    // Set before the event is reported, so that its wait runs under this time-out.
    DriverMessage timeout = NewMessage(MSG_PRE_NOTIFY_TIMEOUT, 5000);
    ASSERT_EQ(TdiDeviceControl(timeout), kDeviceOk);
    std::future<bool> verdict;
    const DriverMessage event = HoldOne(verdict);
    // No verdict is sent, so this call blocks until the driver's time-out expires.
    EXPECT_FALSE(verdict.get());  // options 0x1C7: a pre-operation time-out denies
    EXPECT_EQ(ReleaseHeldEvent(event, event.allowHandle), kDeviceOk);
    EXPECT_EQ(driver_->held(), 0u);
}

TEST_F(StandInFixture, ControlMessagesFollowTheDriversRules) {
    struct Case {
        const char* name;
        std::uint32_t type, value;
        std::uint32_t timeout_s, options, mask;
    };
    // The rows build on each other and must keep their order: each expects the full state after
    // its own message, so the time-out of 5 from the second row and the options 0x1C6 from the
    // third carry into the fourth.
    const Case cases[] = {
        {"time-out above 120 s is kept as 120", MSG_PRE_NOTIFY_TIMEOUT, 500000, 120, 0x1C7, ~0u},
        {"negative time-out reads as 5 s", MSG_PRE_NOTIFY_TIMEOUT, 0xFFFFFFFF, 5, 0x1C7, ~0u},
        {"options replace the word", MSG_TDI_OPTIONS, 0x1C6, 5, 0x1C6, ~0u},
        {"mask replaced", MSG_SET_EVENT_MASK, 0xFFFBFFFF, 5, 0x1C6, 0xFFFBFFFF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DriverMessage m = NewMessage(c.type, c.value);
        ASSERT_EQ(TdiDeviceControl(m), kDeviceOk);
        EXPECT_EQ(driver_->pre_timeout_seconds(), c.timeout_s);
        EXPECT_EQ(driver_->options(), c.options);
        EXPECT_EQ(driver_->event_mask(), c.mask);
    }
    DriverMessage unknown = NewMessage(77);
    ASSERT_EQ(TdiDeviceControl(unknown), kDeviceOk);
    // The exchange itself succeeds for an unknown type; the refusal is in the message's status
    // field.
    EXPECT_EQ(+unknown.status, 13u);
    DriverMessage zero = NewMessage(MSG_INIT_EVENT_QUEUE);
    zero.mask = 0;
    ASSERT_EQ(TdiDeviceControl(zero), kDeviceOk);
    // Still the mask from the table's last row: a zero mask at initialisation leaves the current
    // one in place.
    EXPECT_EQ(driver_->event_mask(), 0xFFFBFFFFu);
    // A wrong tag: the fetch reports 9, other messages change nothing.
    DriverMessage wrong = NewMessage(MSG_GET_NEXT_EVENT);
    wrong.tag[0] ^= 1;
    ASSERT_EQ(TdiDeviceControl(wrong), kDeviceOk);
    EXPECT_EQ(+wrong.status, NFX_EVENT_TAG_REFUSED);
    // The value 0 differs from the current 0x1C6, so the check below would notice if the message
    // were obeyed despite its altered tag.
    DriverMessage wrong_options = NewMessage(MSG_TDI_OPTIONS, 0);
    wrong_options.tag[5] ^= 1;
    ASSERT_EQ(TdiDeviceControl(wrong_options), kDeviceOk);
    EXPECT_EQ(driver_->options(), 0x1C6u);
}

TEST_F(StandInFixture, ClosingTheQueueReleasesQueuedEventsAsAllowed) {
    std::future<bool> verdict =
        std::async(std::launch::async, [this] { return driver_->Report(Connect(5)); });
    // Deinitialising before the event is held would race with the reporting thread and could close
    // the queue ahead of its report. The event is deliberately not fetched, so it is still queued
    // at the close.
    ASSERT_TRUE(WaitUntil([&] { return driver_->held() == 1; }, 10000));
    DriverMessage deinit = NewMessage(MSG_DEINIT_EVENT_QUEUE);
    ASSERT_EQ(TdiDeviceControl(deinit), kDeviceOk);
    // Closing lets the call through, unlike a time-out under the same options, which denies it.
    EXPECT_TRUE(verdict.get());
    EXPECT_FALSE(driver_->connected());
    EXPECT_EQ(driver_->queued(), 0u);
}

TEST(AppChannelTest, NoDeviceGives256) {
    // The channel is shared by the whole process, so whatever an earlier test left open is closed
    // first.
    CloseTdiDevice();
    DriverMessage m = NewMessage(MSG_GET_NEXT_EVENT);
    EXPECT_EQ(TdiDeviceControl(m), kNoDeviceHandle);
    EXPECT_FALSE(OpenTdiDevice());
}

}  // namespace
}  // namespace nfx::appcontrol

namespace nfx::appcontrol {
namespace {

// A driver host that answers three exchanges in the link form: with success (raising the
// message's status field), with a failed status, and with a packet too short for an answer.
TEST(HostTdiDeviceTest, ExchangesTakeOnlyTheHostsSuccessfulAnswers) {
    // A writable array, because mkdtemp replaces the X characters in place.
    char folder[] = "/tmp/nfxhostdev-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    const std::string path = std::string(folder) + "/nfxtdi.ctl";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    // SOCK_SEQPACKET keeps record boundaries: one recv yields one whole request, and the four-byte
    // answer arrives as a short record instead of the start of a longer one.
    const int listener = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    // Listening starts before the thread does, so the connect below can complete even if accept
    // has not been reached yet.
    ASSERT_EQ(::listen(listener, 1), 0);
    std::thread host([listener] {
        const int fd = ::accept(listener, nullptr, nullptr);
        for (int answer = 0; answer < 3; answer++) {
            NfxTdiLinkRequest request{};
            // A closed connection also ends the loop here, so the thread can be joined when fewer
            // than three requests come.
            if (::recv(fd, &request, sizeof request, 0) != sizeof request) break;
            NfxTdiLinkRecord reply{NFX_TDI_LINK_REPLY, 0, {}};
            std::memcpy(reply.buffer, request.buffer, sizeof reply.buffer);
            // Every answer carries the 7, the failed ones too, so a failed exchange that copied
            // its reply into the caller's buffer would be seen.
            reply.buffer[offsetof(DriverMessage, status)] = 7;
            // As a signed 32-bit number 0xC000000D is negative, and the link treats a negative
            // status as a failed request.
            reply.status = answer == 1 ? static_cast<std::int32_t>(0xC000000Du) : 0;
            (void)::send(fd, &reply, answer == 2 ? 4 : sizeof reply, MSG_NOSIGNAL);
        }
        ::close(fd);
    });
    std::shared_ptr<HostTdiDevice> device;
    ASSERT_EQ(HostTdiDevice::Connect(path, device), 0);
    DriverMessage message = NewMessage(MSG_GET_NEXT_EVENT);
    std::uint8_t bytes[sizeof(DriverMessage)];
    std::memcpy(bytes, &message, sizeof message);
    std::uint8_t too_long[sizeof(DriverMessage) + 1] = {};
    // One byte over the message size is refused before sending. Were it sent, it would use up the
    // first of the host's three answers and shift the results expected below.
    EXPECT_FALSE(device->Control(NFX_TDI_IOCTL_MESSAGE, too_long));  // never sent
    EXPECT_TRUE(device->Control(NFX_TDI_IOCTL_MESSAGE, bytes));
    EXPECT_EQ(bytes[offsetof(DriverMessage, status)], 7);
    // Clears the 7 left by the successful exchange; otherwise the last check could not tell an
    // untouched buffer from an overwritten one.
    bytes[offsetof(DriverMessage, status)] = 0;
    // A failed status leaves the link usable, so the next call still reaches the host; that call's
    // short record then breaks the link for good.
    EXPECT_FALSE(device->Control(NFX_TDI_IOCTL_MESSAGE, bytes));
    EXPECT_FALSE(device->Control(NFX_TDI_IOCTL_MESSAGE, bytes));
    EXPECT_EQ(bytes[offsetof(DriverMessage, status)], 0);  // untouched by failed exchanges
    // The thread returns after its third answer, and the listener it was given stays open until it
    // has.
    host.join();
    ::close(listener);
    ::unlink(path.c_str());
    ::rmdir(folder);
}

}  // namespace
}  // namespace nfx::appcontrol
