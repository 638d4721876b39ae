// The C entry points of nfxsdk: each forwards to the installed back end.

#include <atomic>

#include "platform/nfxsdk/backend.h"

namespace nfx::nfxsdk {
namespace {
std::atomic<Backend*> installed{nullptr};
}  // namespace

Backend* InstallBackend(Backend* backend) { return installed.exchange(backend); }

Backend* CurrentBackend() { return installed.load(std::memory_order_acquire); }

namespace {

// Calls method on the installed back end; without one the call fails with fallback.
template <auto method, std::uint32_t fallback = NFX_ERROR_NO_DRIVER, typename... Args>
std::uint32_t Forward(Args... args) {
    Backend* backend = CurrentBackend();
    return backend ? (backend->*method)(args...) : fallback;
}

}  // namespace

}  // namespace nfx::nfxsdk

using nfx::nfxsdk::Backend;
using nfx::nfxsdk::Forward;

extern "C" {

uint32_t registerUserAgent(NfxAgentBlock* agent, const char* device_name) {
    return Forward<&Backend::registerUserAgent>(agent, device_name);
}

uint32_t deregisterUserAgent(NfxAgentBlock* agent) {
    return Forward<&Backend::deregisterUserAgent>(agent);
}

uint32_t queryAdapterIds(NfxAgentBlock* agent, NfxAdapterIdList* ids) {
    return Forward<&Backend::queryAdapterIds>(agent, ids);
}

uint32_t queryMaxFilters(uint32_t driver_handle, uint32_t* maximum) {
    return Forward<&Backend::queryMaxFilters>(driver_handle, maximum);
}

uint32_t setSessionLimit(uint32_t adapter_count) {
    return Forward<&Backend::setSessionLimit>(adapter_count);
}

uint32_t setURLARecords(NfxAgentBlock* agent, const NfxFilteredARBuffer* records) {
    return Forward<&Backend::setURLARecords>(agent, records);
}

uint32_t mapNFXUnloadEvent(NfxAgentBlock* agent, const NfxEventSink* event) {
    return Forward<&Backend::mapNFXUnloadEvent>(agent, event);
}

uint32_t unmapNFXUnloadEvent(NfxAgentBlock* agent, const NfxEventSink* event) {
    return Forward<&Backend::unmapNFXUnloadEvent>(agent, event);
}

uint32_t mapNFXPnPEvent(NfxAgentBlock* agent, const NfxEventSink* event) {
    return Forward<&Backend::mapNFXPnPEvent>(agent, event);
}

uint32_t unmapNFXPnPEvent(NfxAgentBlock* agent, const NfxEventSink* event) {
    return Forward<&Backend::unmapNFXPnPEvent>(agent, event);
}

uint32_t NFXOpenVxDHandle(const NfxEventSink* event) {
    return Forward<&Backend::NFXOpenVxDHandle, 0u>(event);
}

uint32_t startSession(NfxSessionBlock* session) { return Forward<&Backend::startSession>(session); }

uint32_t getNFXServiceThreadId(NfxSessionBlock* session, uint32_t* thread_id) {
    return Forward<&Backend::getNFXServiceThreadId>(session, thread_id);
}

uint32_t subscribeNFXEvents(NfxSessionBlock* session) {
    return Forward<&Backend::subscribeNFXEvents>(session);
}

uint32_t syncAdapterStatus(NfxSessionBlock* session, uint32_t status) {
    return Forward<&Backend::syncAdapterStatus>(session, status);
}

uint32_t purgeFilters(NfxSessionBlock* session) { return Forward<&Backend::purgeFilters>(session); }

uint32_t unsubscribeNFXEvents(NfxSessionBlock* session) {
    return Forward<&Backend::unsubscribeNFXEvents>(session);
}

uint32_t sendNFXServiceShutdown(NfxSessionBlock* session) {
    return Forward<&Backend::sendNFXServiceShutdown>(session);
}

uint32_t stopSession(NfxSessionBlock* session) { return Forward<&Backend::stopSession>(session); }

uint32_t releaseAdapter(NfxSessionBlock* session) {
    return Forward<&Backend::releaseAdapter>(session);
}

uint32_t setAdapterDataSet(NfxSessionBlock* session, const NfxAdapterDataSet* data_set) {
    return Forward<&Backend::setAdapterDataSet>(session, data_set);
}

uint32_t getHardwareAddress(NfxSessionBlock* session, uint8_t address[NFX_HARDWARE_ADDRESS_SIZE]) {
    return Forward<&Backend::getHardwareAddress>(session, address);
}

uint32_t setNfxCacheTimeout(NfxSessionBlock* session, const uint8_t* timeout) {
    return Forward<&Backend::setNfxCacheTimeout>(session, timeout);
}

uint32_t getNFXCRTable(NfxSessionBlock* session, NfxCRTable* table, uint32_t thread_id,
                       uint32_t process_id) {
    return Forward<&Backend::getNFXCRTable>(session, table, thread_id, process_id);
}

uint32_t setNFXCRMeters(NfxSessionBlock* session, uint32_t thread_id, uint32_t process_id,
                        uint8_t mode) {
    return Forward<&Backend::setNFXCRMeters>(session, thread_id, process_id, mode);
}

uint32_t subscribeNFXCRMeters(NfxSessionBlock* session, uint32_t thread_id, uint32_t process_id) {
    return Forward<&Backend::subscribeNFXCRMeters>(session, thread_id, process_id);
}

uint32_t unsubscribeNFXCRMeters(NfxSessionBlock* session, uint32_t thread_id, uint32_t process_id) {
    return Forward<&Backend::unsubscribeNFXCRMeters>(session, thread_id, process_id);
}

uint32_t setInboundConnections(NfxSessionBlock* session, uint8_t option) {
    return Forward<&Backend::setInboundConnections>(session, option);
}

uint32_t setAutosenseMode(NfxSessionBlock* session, uint8_t option) {
    return Forward<&Backend::setAutosenseMode>(session, option);
}

uint32_t getTrafficMeters(NfxSessionBlock* session, NfxTrafficMeterBlock* meters) {
    return Forward<&Backend::getTrafficMeters>(session, meters);
}

uint32_t setTrafficMeters(NfxSessionBlock* session, const NfxTrafficMeterBlock* meters) {
    return Forward<&Backend::setTrafficMeters>(session, meters);
}

uint32_t disableApplicationFilters(NfxSessionBlock* session) {
    return Forward<&Backend::disableApplicationFilters>(session);
}

uint32_t resumeApplicationFilters(NfxSessionBlock* session) {
    return Forward<&Backend::resumeApplicationFilters>(session);
}

uint32_t setFilter(NfxSessionBlock* session, const uint8_t* command, uint32_t length) {
    return Forward<&Backend::setFilter>(session, command, length);
}

uint32_t editFilter(NfxSessionBlock* session, const uint8_t* command, uint32_t length) {
    return Forward<&Backend::editFilter>(session, command, length);
}

uint32_t deleteFilter(NfxSessionBlock* session, const uint32_t* filter_id) {
    return Forward<&Backend::deleteFilter>(session, filter_id);
}

uint32_t setFilterList(NfxSessionBlock* session, const uint8_t* list, uint32_t length) {
    return Forward<&Backend::setFilterList>(session, list, length);
}

uint32_t setIATList(NfxSessionBlock* session, const uint8_t* list, uint32_t length) {
    return Forward<&Backend::setIATList>(session, list, length);
}

uint32_t setIFTList(NfxSessionBlock* session, const uint8_t* list, uint32_t length) {
    return Forward<&Backend::setIFTList>(session, list, length);
}

uint32_t setICTList(NfxSessionBlock* session, const uint8_t* list, uint32_t length) {
    return Forward<&Backend::setICTList>(session, list, length);
}

uint32_t queryFilterListOids(NfxSessionBlock* session, uint8_t* buffer, uint32_t size) {
    return Forward<&Backend::queryFilterListOids>(session, buffer, size);
}

uint32_t editApplicationFilter(NfxSessionBlock* session, const uint8_t* buffer, uint32_t length) {
    return Forward<&Backend::editApplicationFilter>(session, buffer, length);
}

uint32_t setPromiscuousMode(NfxSessionBlock* session, uint32_t on) {
    return Forward<&Backend::setPromiscuousMode>(session, on);
}

uint32_t getMonitorRecordsLost(NfxSessionBlock* session, uint32_t* lost) {
    return Forward<&Backend::getMonitorRecordsLost>(session, lost);
}

uint32_t InitSnmpInetMib(void) { return Forward<&Backend::InitSnmpInetMib, 0u>(); }

void FreeSnmpInetMib(void) {
    if (auto* backend = nfx::nfxsdk::CurrentBackend()) backend->FreeSnmpInetMib();
}

uint32_t QuerySnmpIPAddress(const uint8_t* mac, uint32_t mac_length, uint32_t* addresses,
                            uint32_t* masks, uint32_t capacity, uint8_t* count) {
    return Forward<&Backend::QuerySnmpIPAddress>(mac, mac_length, addresses, masks, capacity,
                                                 count);
}
}  // extern "C"
