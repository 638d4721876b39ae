#include "platform/nfxsdk/device_records.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "platform/base/little_endian.h"
#include "protocol/engine/vxd_ioctl.h"
#include "protocol/engine/vxd_records.h"

namespace nfx::nfxsdk {
namespace {

// The library's records are the engine's, seen from its callers: each must keep the engine
// record's size and the offsets this back end moves bytes between.
static_assert(sizeof(NfxDriverAlert) == VXD_LOG_SIZE);
static_assert(offsetof(NfxDriverAlert, code) == VXD_LOG_AT_CODE);
static_assert(offsetof(NfxDriverAlert, flags) == VXD_LOG_AT_FLAGS);
static_assert(offsetof(NfxDriverAlert, value) == VXD_LOG_AT_VALUE);
static_assert(offsetof(NfxDriverAlert, port) == VXD_LOG_AT_PORT);
static_assert(offsetof(NfxDriverAlert, address) == VXD_LOG_AT_ADDRESS);
static_assert(offsetof(NfxDriverAlert, text1) == VXD_LOG_TEXT1);
static_assert(offsetof(NfxDriverAlert, text2) == VXD_LOG_TEXT2);
static_assert(offsetof(NfxDriverAlert, text3) == VXD_LOG_TEXT3);
static_assert(sizeof(NfxActivityRecord) == VXD_SNAPSHOT_SLOT);
static_assert(offsetof(NfxActivityRecord, second_address) == VXD_VIEW_ADDR_B);
static_assert(offsetof(NfxActivityRecord, tcp_state) == VXD_VIEW_TCP_STATE);
static_assert(sizeof(NfxTrafficMeterBlock) == VXD_STATS_SIZE);
// The library's meter entries start one byte into the engine's meter records.
static_assert(offsetof(NfxTrafficMeterBlock, entries) == VXD_STATS_METERS + 1);
static_assert(offsetof(NfxMeterEntry, service_thread_id) + 1 == VXD_METER_THREAD);
static_assert(sizeof(NfxMeterEntry) == VXD_METER_SIZE);
static_assert(sizeof(NfxAdapterDataSet) == VXD_ADDRESS_BLOCK_SIZE);
static_assert(offsetof(NfxAdapterDataSet, adapter_number) == VXD_ADDRESS_BLOCK_ADAPTER);
static_assert(offsetof(NfxAdapterDataSet, address_count) == VXD_ADDRESS_BLOCK_COUNT);
static_assert(offsetof(NfxAdapterDataSet, addresses) == VXD_ADDRESS_BLOCK_ADDRESSES);
static_assert(offsetof(NfxAdapterDataSet, masks) == VXD_ADDRESS_BLOCK_MASKS);
static_assert(offsetof(NfxAdapterDataSet, status) == VXD_ADDRESS_BLOCK_FLAGS);
static_assert(sizeof(NfxAdapterIdList) == VXD_ADAPTER_LIST_SIZE);
static_assert(NFX_HARDWARE_ADDRESS_SIZE == VXD_MAC_REPLY_SIZE);
static_assert(NFX_FILTER_PREFIX_SIZE == VXD_RECORD_BODY);
static_assert(NFX_MONITOR_HEADER_SIZE == VXD_CAPTURE_FRAME);
static_assert(NFX_MONITOR_HEADER_SIZE + VXD_CAPTURE_FRAME_MAX == VXD_CAPTURE_RECORD);

}  // namespace

void ToDriverAlert(const std::uint8_t* log, NfxDriverAlert& alert) {
    std::memset(&alert, 0, sizeof alert);
    // adapter, code, time, flags, value, port, address
    std::memcpy(&alert, log, VXD_LOG_TEXT1);
    const std::uint8_t code = log[VXD_LOG_AT_CODE];
    if (code == VXD_LOG_NAME_FIRST_SEEN || code == VXD_LOG_NAME_SEEN_AGAIN) {
        NfxDnsARecord record{};
        const std::uint32_t named = platform::Le32(log + VXD_LOG_AT_VALUE);
        std::snprintf(record.host_name, sizeof record.host_name, "%.63s",
                      reinterpret_cast<const char*>(log + VXD_LOG_TEXT1));
        std::snprintf(record.second_name, sizeof record.second_name, "%.63s",
                      reinterpret_cast<const char*>(log + VXD_LOG_TEXT2));
        // Text 3 lists the addresses in dotted form apart by blanks, as many as fit.
        char text[VXD_LOG_TEXT3_BYTES + 1] = {};
        std::memcpy(text, log + VXD_LOG_TEXT3, VXD_LOG_TEXT3_BYTES);
        std::uint32_t count = 0;
        for (char* word = std::strtok(text, " "); word != nullptr && count < NFX_AR_MAX_ADDRESSES;
             word = std::strtok(nullptr, " ")) {
            in_addr a{};
            if (::inet_pton(AF_INET, word, &a) == 1) record.addresses[count++] = a.s_addr;
        }
        record.address_count = static_cast<std::uint8_t>(std::min(count, named));
        std::memcpy(reinterpret_cast<std::uint8_t*>(&alert) + offsetof(NfxDriverAlert, value),
                    &record, sizeof record);
        return;
    }
    // The engine keeps the remote address as a host-order number; the alert has it in network
    // order (202 has its address in wire order at 12 already).
    const std::uint32_t address = platform::Le32(log + VXD_LOG_AT_ADDRESS);
    const std::uint32_t network = htonl(address);
    std::memcpy(&alert.address, &network, sizeof network);
    std::memcpy(alert.text1, log + VXD_LOG_TEXT1, sizeof alert.text1 - 1);
    std::memcpy(alert.text2, log + VXD_LOG_TEXT2, sizeof alert.text2 - 1);
    std::memcpy(alert.text3, log + VXD_LOG_TEXT3, sizeof alert.text3 - 1);  // cut at 64 bytes
}

}  // namespace nfx::nfxsdk
