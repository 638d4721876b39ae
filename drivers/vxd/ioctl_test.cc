// The device control codes through message 35, on a started engine with adapter 0.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "drivers/vxd/host/testing/engine_fixture.h"
#include "drivers/vxd/vxd_content.h"
#include "protocol/engine/vxd_ioctl.h"

namespace nfx::vxd::testing {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kThread = 7, kProcess = 8;      // the fixture's rules belong to it
constexpr std::uint32_t kOther = 0x77, kOtherP = 0x78;  // a second client

void Put32(Bytes& b, std::size_t at, std::uint32_t v) {
    for (std::size_t i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint32_t Get32(const Bytes& b, std::size_t at) {
    return static_cast<std::uint32_t>(b[at] | b[at + 1] << 8 | b[at + 2] << 16 | b[at + 3] << 24);
}
Bytes Basic(std::uint32_t arg = 0, std::uint8_t adapter = 0) {
    Bytes b(VXD_BASIC_SIZE, 0);
    b[0] = adapter;
    Put32(b, 1, arg);
    return b;
}

class IoctlTest : public EngineTest {
public:
    struct Reply {
        std::uint32_t bytes;
        Bytes out;
        std::uint32_t result() const { return out.size() >= 4 ? Get32(out, 0) : 0xFFFFFFFFu; }
    };
    Reply Call(std::uint32_t code, Bytes in, std::uint32_t out_size = 4,
               std::uint32_t thread = kThread, std::uint32_t process = kProcess) {
        Reply r{0, Bytes(out_size, 0xEE)};
        r.bytes = VxdDevice_Control(code, in.data(), static_cast<std::uint32_t>(in.size()),
                                    r.out.data(), out_size, thread, process);
        return r;
    }
    // A shared buffer of the caller, its header laid out as an event ring of `capacity` records.
    std::uint32_t Ring(std::uint32_t capacity, std::uint32_t thread = kThread,
                       std::uint32_t process = kProcess) {
        Bytes request(VXD_SHARED_REQUEST_SIZE, 0);
        Put32(request, VXD_SHARED_SIZE, VXD_RING_HEADER_SIZE + capacity * VXD_LOG_SIZE);
        auto r =
            Call(VXD_IOCTL_ALLOC_SHARED_BUFFER, request, VXD_SHARED_REQUEST_SIZE, thread, process);
        EXPECT_EQ(r.bytes, VXD_SHARED_REQUEST_SIZE);
        const std::uint32_t id = Get32(r.out, VXD_SHARED_POINTER);
        auto b = host_.ClientBuffer(id);
        b[VXD_RING_RECORDS] = VXD_RING_HEADER_SIZE;
        b[VXD_RING_CAPACITY] = static_cast<std::uint8_t>(capacity);
        return id;
    }
};

// One case per control code: its input, the output room, the bytes it returns and, where it
// returns a u32, the result.
struct Case {
    const char* name;
    std::uint32_t code;
    std::function<Bytes()> input;
    std::uint32_t out_size;
    std::uint32_t bytes;
    std::uint32_t result;  // checked when bytes is 4 and the case returns a result
};

constexpr std::uint32_t kAny = 0xFFFFFFFEu;

TEST_F(IoctlTest, EveryCodeReturnsItsBytesAndResult) {
    Rule rule;
    rule.id = 5;
    ASSERT_EQ(Add(rule), VXD_OK);
    Rule second = rule;
    second.id = 6;
    const auto record = Record(second);
    Bytes longer = record;
    longer.push_back(0);
    Bytes meter(VXD_METER_SIZE, 0);
    meter[VXD_METER_PORT] = 80;
    Bytes meter_port0(VXD_METER_SIZE, 0);
    Bytes stats(VXD_STATS_SIZE, 0);
    Bytes key = Basic();
    Bytes dns(VXD_DNS_SET_SIZE, 0);
    Bytes dns_nine = dns;
    dns_nine[VXD_DNS_SET_NAME_COUNT] = 9;
    Bytes clock = {0, 30, 13, 0};
    Bytes clock_bad = {0, 0, 24, 0};
    Bytes mac(7, 0);
    Bytes conn(VXD_CONN_REQUEST_SIZE, 0);
    Bytes tables_get;
    Bytes skip(VXD_NAME_TABLE_SIZE, 0);
    Bytes types(VXD_TYPE_TABLE_SIZE, 0);
    const std::uint32_t ids_size = 128 * 4 + 8;
    Bytes ids(ids_size, 0);
    ids[1] = 1;
    Bytes table_in = {0, 1, 0, 0};
    Bytes list_bad = {0, 1, 0, 5, 0, 0, 0};  // one entry, cut after its id
    Bytes list_seventeen = {0, 1, 0, 5, 0, 0, 0, 0, 0, 17, 0};
    list_seventeen.resize(list_seventeen.size() + 17 * 4, 0);
    Bytes list_ok = {0, 1, 0, 5, 0, 0, 0, 1, 0, 80, 0, 1, 0, 2, 0, 0, 10};
    Bytes event4 = {0x44, 0, 0, 0};
    Bytes frame = Build(Packet{});
    frame.push_back(0);  // the adapter number after the frame

    const Case cases[] = {
        {"add", VXD_IOCTL_ADD_FILTER, [&] { return record; }, 4, 4, VXD_OK},
        {"add one byte longer is ignored", VXD_IOCTL_ADD_FILTER, [&] { return longer; }, 4, 0, 0},
        {"add existing id", VXD_IOCTL_ADD_FILTER, [&] { return record; }, 4, 4, VXD_ERR_EXISTS},
        {"result without output room is the byte count", VXD_IOCTL_ADD_FILTER,
         [&] { return record; }, 0, VXD_ERR_EXISTS, 0},
        {"edit", VXD_IOCTL_EDIT_FILTER, [&] { return record; }, 4, 4, VXD_OK},
        {"get filter", VXD_IOCTL_GET_FILTER, [&] { return record; }, 4096,
         static_cast<std::uint32_t>(record.size()), kAny},
        {"get filter, output too small", VXD_IOCTL_GET_FILTER, [&] { return record; }, 100, 0, 0},
        {"deactivate", VXD_IOCTL_DEACTIVATE_FILTER, [] { return Basic(6); }, 4, 4, VXD_OK},
        {"activate", VXD_IOCTL_ACTIVATE_FILTER, [] { return Basic(6); }, 4, 4, VXD_OK},
        {"suspend", VXD_IOCTL_SUSPEND_FILTER, [] { return Basic(6); }, 4, 4, VXD_OK},
        {"delete", VXD_IOCTL_DELETE_FILTER, [] { return Basic(6); }, 4, 4, VXD_OK},
        {"basic input of 8 bytes", VXD_IOCTL_DELETE_FILTER, [] { return Bytes(8, 0); }, 4, 0, 0},
        {"no such adapter", VXD_IOCTL_DELETE_FILTER, [] { return Basic(6, 3); }, 4, 0, 0},
        {"filter size", VXD_IOCTL_GET_FILTER_SIZE, [] { return Basic(5); }, 4, 4, VXD_RECORD_FIXED},
        {"filter size absent", VXD_IOCTL_GET_FILTER_SIZE, [] { return Basic(99); }, 4, 4, 0},
        {"table size", VXD_IOCTL_GET_FILTER_TABLE_SIZE, [] { return Basic(1); }, 4, 4,
         VXD_TABLE_HEADER + VXD_ENTRY_HEADER + VXD_BODY_SIZE},
        {"table size of table 2", VXD_IOCTL_GET_FILTER_TABLE_SIZE, [] { return Basic(2); }, 4, 4,
         0},
        {"get table", VXD_IOCTL_GET_FILTER_TABLE, [&] { return table_in; }, 8192,
         VXD_TABLE_HEADER + VXD_ENTRY_HEADER + VXD_BODY_SIZE, kAny},
        {"get table, 3 bytes", VXD_IOCTL_GET_FILTER_TABLE,
         [] {
             return Bytes{0, 1, 0};
         },
         8192, 0, 0},
        {"owner deactivate", VXD_IOCTL_DEACTIVATE_OWNER_FILTERS, [] { return Basic(); }, 4, 4,
         VXD_OK},
        {"owner activate", VXD_IOCTL_ACTIVATE_OWNER_FILTERS, [] { return Basic(); }, 4, 4, VXD_OK},
        {"owner suspend", VXD_IOCTL_SUSPEND_OWNER_FILTERS, [] { return Basic(); }, 4, 4, VXD_OK},
        {"list ids", VXD_IOCTL_LIST_FILTER_IDS, [&] { return ids; }, ids_size, ids_size, kAny},
        {"list ids, short input", VXD_IOCTL_LIST_FILTER_IDS,
         [] {
             return Bytes{0, 1};
         },
         ids_size, 0, 0},
        {"filter lists", VXD_IOCTL_SET_FILTER_LISTS, [&] { return list_ok; }, 4, 4, VXD_OK},
        {"filter list entry cut short", VXD_IOCTL_SET_FILTER_LISTS, [&] { return list_bad; }, 4, 4,
         VXD_ERR_BAD_TABLE},
        {"filter list of 17 addresses", VXD_IOCTL_SET_FILTER_LISTS, [&] { return list_seventeen; },
         4, 4, VXD_ERR_BAD_TABLE},
        {"suspend app filters", VXD_IOCTL_SUSPEND_APP_FILTERS, [] { return Bytes{0}; }, 4, 4,
         VXD_OK},
        {"resume app filters", VXD_IOCTL_RESUME_APP_FILTERS, [] { return Bytes{0}; }, 4, 4, VXD_OK},
        {"kind 4 capture", VXD_IOCTL_SET_KIND4_CAPTURE, [] { return Basic(1); }, 4, 0, 0},
        {"kind 4 state", VXD_IOCTL_SET_KIND4_STATE, [] { return Basic(1); }, 4, 0, 0},
        {"delete of kind", VXD_IOCTL_DELETE_FILTERS_OF_KIND, [] { return Basic(4); }, 4, 4, VXD_OK},
        {"statistics", VXD_IOCTL_GET_STATISTICS, [&] { return stats; }, VXD_STATS_SIZE,
         VXD_STATS_SIZE, kAny},
        {"statistics, short output", VXD_IOCTL_GET_STATISTICS, [&] { return stats; }, 100, 0, 0},
        {"set statistics", VXD_IOCTL_SET_STATISTICS, [&] { return stats; }, 4, 4, VXD_OK},
        {"reset statistics", VXD_IOCTL_RESET_STATISTICS, [] { return Basic(); }, 4, 4, VXD_OK},
        {"meter of port 0", VXD_IOCTL_ADD_PORT_METER, [&] { return meter_port0; }, 4, 4,
         VXD_ERR_BAD_TABLE},
        {"meter", VXD_IOCTL_ADD_PORT_METER, [&] { return meter; }, 4, 4, VXD_OK},
        {"query meter", VXD_IOCTL_QUERY_PORT_METER, [&] { return meter; }, VXD_METER_SIZE,
         VXD_METER_SIZE, kAny},
        {"reset meter", VXD_IOCTL_RESET_PORT_METER, [&] { return meter; }, 4, 4, VXD_OK},
        {"remove meter", VXD_IOCTL_REMOVE_PORT_METER, [&] { return meter; }, 4, 4, VXD_OK},
        {"remove absent meter", VXD_IOCTL_REMOVE_PORT_METER, [&] { return meter; }, 4, 4,
         VXD_ERR_NO_METER},
        {"clear meters", VXD_IOCTL_CLEAR_PORT_METERS, [] { return Basic(); }, 4, 4, VXD_OK},
        {"filter mode", VXD_IOCTL_SET_FILTER_MODE, [] { return Basic(1); }, 4, 4, VXD_OK},
        {"address reporting", VXD_IOCTL_SET_ADDRESS_REPORTING, [] { return Basic(1); }, 4, 0, 0},
        {"adapter flags", VXD_IOCTL_SET_ADAPTER_FLAGS, [] { return Basic(0); }, 4, 0, 0},
        {"mark detached", VXD_IOCTL_MARK_DETACHED, [] { return Basic(); }, 4, 0, 0},
        {"adapter key", VXD_IOCTL_GET_ADAPTER_KEY, [] { return Basic(); }, 128, 128, kAny},
        {"adapter key, short output", VXD_IOCTL_GET_ADAPTER_KEY, [] { return Basic(); }, 127, 0, 0},
        {"mac", VXD_IOCTL_GET_MAC_ADDRESS, [&] { return mac; }, 7, 7, kAny},
        {"signature", VXD_IOCTL_GET_SIGNATURE, [] { return Bytes{}; }, 4, 4, VXD_SIGNATURE},
        {"max filters", VXD_IOCTL_GET_MAX_FILTERS, [] { return Bytes{}; }, 4, 4, 128},
        {"thread handle", VXD_IOCTL_GET_THREAD_HANDLE, [] { return Basic(); }, 4, 4, kThread},
        {"set owner", VXD_IOCTL_SET_OWNER, [] { return Basic(); }, 4, 4, kThread},
        {"release owner", VXD_IOCTL_RELEASE_OWNER, [] { return Basic(); }, 4, 0, 0},
        {"clock", VXD_IOCTL_SET_CLOCK, [&] { return clock; }, 4, 4, VXD_OK},
        {"clock at hour 24", VXD_IOCTL_SET_CLOCK, [&] { return clock_bad; }, 4, 4,
         VXD_ERR_BAD_TABLE},
        {"dns lifetime 0", VXD_IOCTL_SET_DNS_LIFETIME, [] { return Bytes{0}; }, 4, 4,
         VXD_ERR_BAD_TABLE},
        {"dns lifetime", VXD_IOCTL_SET_DNS_LIFETIME, [] { return Bytes{6}; }, 4, 4, VXD_OK},
        {"dns records", VXD_IOCTL_ADD_DNS_RECORDS, [&] { return dns; }, 4, 4, VXD_OK},
        {"dns records of 9 names", VXD_IOCTL_ADD_DNS_RECORDS, [&] { return dns_nine; }, 4, 4,
         VXD_ERR_BAD_TABLE},
        {"pending names", VXD_IOCTL_GET_PENDING_NAMES, [&] { return dns; }, VXD_DNS_SET_SIZE,
         VXD_DNS_SET_SIZE, kAny},
        {"dns cache", VXD_IOCTL_GET_DNS_CACHE, [] { return Bytes{}; }, 134 * 2, 134 * 2, kAny},
        {"dns cache size", VXD_IOCTL_GET_DNS_CACHE_SIZE, [] { return Bytes{}; }, 4, 4, 0},
        {"clear dns cache", VXD_IOCTL_CLEAR_DNS_CACHE, [] { return Bytes{}; }, 4, 4, VXD_OK},
        {"dial-up adapters", VXD_IOCTL_LIST_DIALUP_ADAPTERS, [] { return Bytes{}; }, 97, 97, kAny},
        {"adapters", VXD_IOCTL_LIST_ADAPTERS, [] { return Bytes{}; }, 256, 256, kAny},
        {"skip extensions", VXD_IOCTL_GET_SKIP_EXTENSIONS, [] { return Bytes{}; },
         VXD_NAME_TABLE_SIZE, VXD_NAME_TABLE_SIZE, kAny},
        {"attachment extensions", VXD_IOCTL_GET_ATTACHMENT_EXTENSIONS, [] { return Bytes{}; },
         VXD_NAME_TABLE_SIZE, VXD_NAME_TABLE_SIZE, kAny},
        {"mime types", VXD_IOCTL_GET_MIME_TYPES, [] { return Bytes{}; }, VXD_TYPE_TABLE_SIZE,
         VXD_TYPE_TABLE_SIZE, kAny},
        {"set skip extensions", VXD_IOCTL_SET_SKIP_EXTENSIONS, [&] { return skip; }, 4, 4, VXD_OK},
        {"set attachment extensions", VXD_IOCTL_SET_ATTACHMENT_EXTENSIONS, [&] { return skip; }, 4,
         4, VXD_OK},
        {"set mime types", VXD_IOCTL_SET_MIME_TYPES, [&] { return types; }, 4, 4, VXD_OK},
        {"pnp event", VXD_IOCTL_SET_PNP_EVENT, [&] { return event4; }, 4, 4, VXD_OK},
        {"clear pnp event", VXD_IOCTL_CLEAR_PNP_EVENT, [&] { return event4; }, 4, 4, VXD_OK},
        {"unload event", VXD_IOCTL_SET_UNLOAD_EVENT, [&] { return event4; }, 4, 4, VXD_OK},
        {"clear unload event", VXD_IOCTL_CLEAR_UNLOAD_EVENT, [&] { return event4; }, 4, 4, VXD_OK},
        {"attach a buffer the caller lacks", VXD_IOCTL_ATTACH_CONNECTION_BUFFER,
         [&] { return conn; }, 4, 4, VXD_ERR_NO_BUFFER},
        {"detach without a buffer", VXD_IOCTL_DETACH_CONNECTION_BUFFER, [&] { return conn; }, 4, 4,
         VXD_ERR_NOT_OWNER},
        {"tracking without a buffer", VXD_IOCTL_SET_CONNECTION_TRACKING, [&] { return conn; }, 4, 4,
         VXD_ERR_NOT_OWNER},
        {"read without a buffer", VXD_IOCTL_READ_CONNECTIONS, [&] { return conn; }, 4096, 0, 0},
        {"alert ring 0", VXD_IOCTL_SET_ALERT_RING, [] { return Basic(0); }, 4, 4,
         VXD_ERR_NO_BUFFER},
        {"alert ring the caller lacks", VXD_IOCTL_SET_ALERT_RING, [] { return Basic(0x1234); }, 4,
         4, VXD_ERR_NO_BUFFER},
        {"send frame", VXD_IOCTL_SEND_FRAME, [&] { return frame; }, 4, 4, VXD_OK},
        {"promiscuous", VXD_IOCTL_SET_PROMISCUOUS, [] { return Basic(1); }, 4, 0, 0},
        {"addresses of 9 bytes", VXD_IOCTL_SET_ADAPTER_ADDRESSES, [] { return Basic(); }, 4, 0, 0},
        {"open", VXD_DIOC_OPEN, [] { return Bytes{}; }, 4, 0, 0},
        {"unknown code", 0xFFFE2200u, [] { return Basic(); }, 4, 0, 0},
        {"reset filters", VXD_IOCTL_RESET_FILTERS, [] { return Basic(); }, 4, 4, VXD_OK},
        {"purge", VXD_IOCTL_PURGE_FILTERS, [] { return Basic(); }, 4, 4, VXD_OK},
        {"owner delete", VXD_IOCTL_DELETE_OWNER_FILTERS, [] { return Basic(); }, 4, 4, VXD_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = Call(c.code, c.input(), c.out_size);
        EXPECT_EQ(r.bytes, c.bytes);
        if (c.bytes == 4 && c.result != kAny) {
            EXPECT_EQ(r.result(), c.result);
        }
    }
}

TEST_F(IoctlTest, RecordsComeBackAsStored) {
    auto key = Call(VXD_IOCTL_GET_ADAPTER_KEY, Basic(), 128);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(key.out.data())), "0000");
    auto mac = Call(VXD_IOCTL_GET_MAC_ADDRESS, Bytes(7, 0), 7);
    EXPECT_EQ(0, std::memcmp(mac.out.data() + 1, kLocalMac, 6));
    auto list = Call(VXD_IOCTL_LIST_ADAPTERS, {}, 256);
    EXPECT_EQ(list.out[0], 1);
    EXPECT_EQ(list.out[1], 0);
    ASSERT_EQ(Call(VXD_IOCTL_SET_CLOCK, Bytes{0, 30, 13, 0}).result(), VXD_OK);
    std::uint32_t hour, minute, year, month, day;
    VxdShell_GetClock(&hour, &minute, &year, &month, &day);
    EXPECT_EQ(hour, 13u);
    EXPECT_EQ(minute, 30u);
    // Promiscuous on sets the miniport's filter with 0x20 added; off puts the old one back.
    host_.SetPacketFilter(0, 0x0B);
    (void)Call(VXD_IOCTL_SET_PROMISCUOUS, Basic(1));
    EXPECT_EQ(host_.MiniportPacketFilter(0), 0x2Bu);
    (void)Call(VXD_IOCTL_SET_PROMISCUOUS, Basic(0));
    EXPECT_EQ(host_.MiniportPacketFilter(0), 0x0Bu);
    // A frame sent through the device reaches the wire unchanged.
    Bytes frame = Build(Packet{});
    Bytes request = frame;
    request.push_back(0);
    (void)host_.Take(Side::kWire);
    ASSERT_EQ(Call(VXD_IOCTL_SEND_FRAME, request).result(), VXD_OK);
    const auto sent = host_.Take(Side::kWire);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], frame);
}

TEST_F(IoctlTest, StatisticsReadWithTheResetByteReturnTheCountsThenZeroThem) {
    Packet p;
    Send(p);
    Send(p);
    Bytes request(VXD_STATS_SIZE, 0);
    request[VXD_STATS_RESET] = 1;
    auto first = Call(VXD_IOCTL_GET_STATISTICS, request, VXD_STATS_SIZE);
    ASSERT_EQ(first.bytes, VXD_STATS_SIZE);
    EXPECT_EQ(Get32(first.out, VXD_STATS_COUNTERS + 8 * 1), 2u);  // outbound packets
    auto second = Call(VXD_IOCTL_GET_STATISTICS, Bytes(VXD_STATS_SIZE, 0), VXD_STATS_SIZE);
    EXPECT_EQ(Get32(second.out, VXD_STATS_COUNTERS + 8 * 1), 0u);

    // A loaded block comes back: the head as stored, the counters and an owned meter.
    Bytes block(VXD_STATS_SIZE, 0);
    block[1] = 'P';
    Put32(block, VXD_STATS_COUNTERS + 8 * 4, 99);
    std::uint8_t* m = block.data() + VXD_STATS_METERS;
    m[1] = 1;
    m[VXD_METER_PORT] = 25;
    ASSERT_EQ(Call(VXD_IOCTL_SET_STATISTICS, block).result(), VXD_OK);
    auto back = Call(VXD_IOCTL_GET_STATISTICS, Bytes(VXD_STATS_SIZE, 0), VXD_STATS_SIZE);
    EXPECT_EQ(back.out[1], 'P');
    EXPECT_EQ(Get32(back.out, VXD_STATS_COUNTERS + 8 * 4), 99u);
    EXPECT_EQ(back.out[VXD_STATS_METER_COUNT], 1);
    EXPECT_EQ(Get32(back.out, VXD_STATS_METERS + VXD_METER_THREAD), kThread);
    // The meter is the loader's: another client can neither reset nor remove it.
    Bytes meter(VXD_METER_SIZE, 0);
    meter[VXD_METER_PORT] = 25;
    EXPECT_EQ(Call(VXD_IOCTL_REMOVE_PORT_METER, meter, 4, kOther, kOtherP).result(),
              VXD_ERR_NO_METER);
    // A meter ring that is not the loader's own buffer refuses the whole block.
    Put32(block, VXD_STATS_METERS + VXD_METER_RING, 0x4242);
    EXPECT_EQ(Call(VXD_IOCTL_SET_STATISTICS, block).result(), VXD_ERR_NO_BUFFER);
}

TEST_F(IoctlTest, SixtyFifthMeterIsRefused) {
    Bytes meter(VXD_METER_SIZE, 0);
    for (std::uint16_t port = 1; port <= 64; ++port) {
        meter[VXD_METER_PORT] = static_cast<std::uint8_t>(port);
        ASSERT_EQ(Call(VXD_IOCTL_ADD_PORT_METER, meter).result(), VXD_OK);
    }
    meter[VXD_METER_PORT] = 200;
    EXPECT_EQ(Call(VXD_IOCTL_ADD_PORT_METER, meter).result(), VXD_ERR_METERS_FULL);
    meter[VXD_METER_PORT] = 3;  // an existing meter's port is replaced
    EXPECT_EQ(Call(VXD_IOCTL_ADD_PORT_METER, meter).result(), VXD_OK);
}

TEST_F(IoctlTest, RingsTakeOnlyTheCallersOwnBuffers) {
    const std::uint32_t mine = Ring(4);
    const std::uint32_t theirs = Ring(4, kOther, kOtherP);
    EXPECT_EQ(Call(VXD_IOCTL_SET_ALERT_RING, Basic(theirs)).result(), VXD_ERR_NO_BUFFER);
    EXPECT_EQ(Call(VXD_IOCTL_SET_ALERT_RING, Basic(mine)).result(), VXD_OK);
    EXPECT_EQ(Call(VXD_IOCTL_SET_ALERT_RING, Basic(mine)).result(), VXD_ERR_NO_BUFFER);
    Rule r;
    r.id = 9;
    r.ring = theirs;
    auto record = Record(r);
    EXPECT_EQ(Call(VXD_IOCTL_ADD_FILTER, record).result(), VXD_ERR_NO_BUFFER);
    EXPECT_EQ(Call(VXD_IOCTL_SET_FILTER_TABLE, TableRecord({r})).result(), VXD_ERR_NO_BUFFER);
    Bytes meter(VXD_METER_SIZE, 0);
    meter[VXD_METER_PORT] = 80;
    Put32(meter, VXD_METER_RING, theirs);
    EXPECT_EQ(Call(VXD_IOCTL_ADD_PORT_METER, meter).result(), VXD_ERR_NO_BUFFER);
    Bytes conn(VXD_CONN_REQUEST_SIZE, 0);
    Put32(conn, 2, theirs);
    EXPECT_EQ(Call(VXD_IOCTL_ATTACH_CONNECTION_BUFFER, conn).result(), VXD_ERR_NO_BUFFER);
    // Freeing takes only the caller's own buffer.
    Bytes free_request(VXD_SHARED_REQUEST_SIZE, 0);
    Put32(free_request, VXD_SHARED_POINTER, theirs);
    EXPECT_EQ(Call(VXD_IOCTL_FREE_SHARED_BUFFER, free_request).result(), VXD_ERR_NO_BUFFER);
    EXPECT_FALSE(host_.ClientBuffer(theirs).empty());
    Put32(free_request, VXD_SHARED_POINTER, mine);
    EXPECT_EQ(Call(VXD_IOCTL_FREE_SHARED_BUFFER, free_request).result(), VXD_OK);
    EXPECT_TRUE(host_.ClientBuffer(mine).empty());
}

TEST_F(IoctlTest, ARingOfFourHoldsThreeUnreadRecords) {
    const std::uint32_t ring = Ring(4);
    Rule r;
    r.id = 3;
    r.kind = VXD_KIND_BLOCK;
    r.ring = ring;
    r.event_flags = VXD_EV_LOG_MATCH;
    ASSERT_EQ(Call(VXD_IOCTL_ADD_FILTER, Record(r)).result(), VXD_OK);
    for (int i = 0; i < 5; ++i) {
        Packet p;
        p.local_port = static_cast<std::uint16_t>(40000 + i);
        Send(p);
    }
    auto b = host_.ClientBuffer(ring);
    EXPECT_EQ(b[VXD_RING_WRITE], 3) << "the fourth record would meet the read index";
    EXPECT_EQ(b[VXD_RING_READ], 0);
    b[VXD_RING_READ] = 2;  // the client reads two
    Send(Packet{});
    EXPECT_EQ(b[VXD_RING_WRITE], 0) << "wraps";
}

TEST_F(IoctlTest, ClosingTheHandleReleasesTheClient) {
    const std::uint32_t ring = Ring(8);
    ASSERT_EQ(Call(VXD_IOCTL_SET_ALERT_RING, Basic(ring)).result(), VXD_OK);
    ASSERT_EQ(Call(VXD_IOCTL_SET_OWNER, Basic()).result(), kThread);
    Bytes events(VXD_CLIENT_EVENTS_SIZE, 0);
    events[VXD_CLIENT_EVENT1] = 0x51;
    events[VXD_CLIENT_EVENT2] = 0x52;
    std::vector<std::uint32_t> closed;
    host_.on_close_event = [&](std::uint32_t e) { closed.push_back(e); };
    (void)Call(VXD_IOCTL_REGISTER_CLIENT_EVENTS, events, 0);
    Rule block;
    block.id = 4;
    block.kind = VXD_KIND_BLOCK;
    ASSERT_EQ(Call(VXD_IOCTL_ADD_FILTER, Record(block)).result(), VXD_OK);
    Rule app;
    app.id = 5;
    app.kind = VXD_KIND_ALLOW;
    app.flags_a = VXD_FA_APPLICATION | VXD_FA_PERMANENT;
    app.app_ports = {1234};
    ASSERT_EQ(Call(VXD_IOCTL_ADD_FILTER, Record(app), 4, kOther, kOtherP).result(), VXD_OK);
    Send(Packet{});
    EXPECT_TRUE(host_.Take(Side::kWire).empty()) << "blocked while the client lives";
    EXPECT_EQ(VxdDevice_ClientCount(), 1u) << "ring, owner and events: one entry";

    (void)Call(VXD_DIOC_CLOSEHANDLE, {}, 0);
    EXPECT_EQ(VxdRules_GetState(0, 1, 4), VXD_STATE_DELETED);
    EXPECT_EQ(VxdRules_GetState(0, 1, 5), VXD_STATE_SUSPENDED) << "application rules suspended";
    EXPECT_TRUE(host_.ClientBuffer(ring).empty());
    EXPECT_EQ(closed, (std::vector<std::uint32_t>{0x51, 0x52}));
    EXPECT_EQ(VxdDevice_ClientCount(), 0u);
    Send(Packet{});
    EXPECT_EQ(host_.Take(Side::kWire).size(), 1u) << "traffic flows as with no client";
    // The adapter has no owner any more: another client may take it.
    EXPECT_EQ(Call(VXD_IOCTL_SET_OWNER, Basic(), 4, kOther, kOtherP).result(), kOther);
}

TEST_F(IoctlTest, ACloseSweepsClientsWhoseThreadsAreGone) {
    (void)Ring(4, kOther, kOtherP);
    EXPECT_EQ(VxdDevice_ClientCount(), 1u);
    host_.thread_valid = [](std::uint32_t thread) { return thread != kOther; };
    (void)Call(VXD_DIOC_CLOSEHANDLE, {}, 0);  // closed by a caller that is no client
    EXPECT_EQ(VxdDevice_ClientCount(), 0u);
}

TEST_F(IoctlTest, TheClientTableHoldsThirtyTwo) {
    Bytes request(VXD_SHARED_REQUEST_SIZE, 0);
    Put32(request, VXD_SHARED_SIZE, 64);
    for (std::uint32_t i = 0; i < VXD_CLIENTS; ++i) {
        ASSERT_EQ(Call(VXD_IOCTL_ALLOC_SHARED_BUFFER, request, 29, 100 + i, 200 + i).bytes, 29u);
    }
    EXPECT_EQ(Call(VXD_IOCTL_ALLOC_SHARED_BUFFER, request, 29, 300, 400).bytes, 0u);
    Put32(request, VXD_SHARED_SIZE, VXD_SHARED_BUFFER_MAX + 1);
    (void)Call(VXD_DIOC_CLOSEHANDLE, {}, 0, 100, 200);
    EXPECT_EQ(Call(VXD_IOCTL_ALLOC_SHARED_BUFFER, request, 29, 300, 400).bytes, 0u)
        << "larger than a shared buffer may be";
}

TEST_F(IoctlTest, ConnectionsAreReadOnlyIntoTheCallersRoom) {
    Bytes alloc(VXD_SHARED_REQUEST_SIZE, 0);
    Put32(alloc, VXD_SHARED_SIZE, VXD_CONNBUF_HEADER_SIZE + 2 * 4 * VXD_VIEW_SIZE);
    const auto r = Call(VXD_IOCTL_ALLOC_SHARED_BUFFER, alloc, 29);
    const std::uint32_t buffer = Get32(r.out, VXD_SHARED_POINTER);
    host_.ClientBuffer(buffer)[VXD_CONNBUF_CAPACITY] = 4;
    Bytes conn(VXD_CONN_REQUEST_SIZE, 0);
    Put32(conn, 2, buffer);
    Put32(conn, 6, kOther);  // a key and process of someone else do not make them the owner
    Put32(conn, 10, kOtherP);
    ASSERT_EQ(Call(VXD_IOCTL_ATTACH_CONNECTION_BUFFER, conn).result(), VXD_OK);
    conn[1] = 1;
    ASSERT_EQ(Call(VXD_IOCTL_SET_CONNECTION_TRACKING, conn).result(), VXD_OK);
    EXPECT_EQ(Call(VXD_IOCTL_DETACH_CONNECTION_BUFFER, conn, 4, kOther, kOtherP).result(),
              VXD_ERR_NOT_OWNER);
    Send(Packet{});
    EXPECT_EQ(Call(VXD_IOCTL_READ_CONNECTIONS, conn, 4 * VXD_SNAPSHOT_SLOT - 1).bytes, 0u);
    const auto read = Call(VXD_IOCTL_READ_CONNECTIONS, conn, 4 * VXD_SNAPSHOT_SLOT);
    EXPECT_EQ(read.bytes, 4 * VXD_SNAPSHOT_SLOT);
    EXPECT_EQ(read.out[VXD_VIEW_COUNT], 1);
}

}  // namespace
}  // namespace nfx::vxd::testing
