// The C entry points of nfxsdk: each forwards to the installed back end.

#include <atomic>

#include "platform/nfxsdk/backend.h"

namespace nfx::nfxsdk {
namespace {
std::atomic<Backend*> installed{nullptr};
}  // namespace

Backend* InstallBackend(Backend* backend) { return installed.exchange(backend); }

Backend* CurrentBackend() { return installed.load(std::memory_order_acquire); }

}  // namespace nfx::nfxsdk

extern "C" {

uint32_t registerUserAgent(NfxAgentBlock* agent, const char* device_name) {
    auto* backend = nfx::nfxsdk::CurrentBackend();
    return backend ? backend->registerUserAgent(agent, device_name) : NFX_ERROR_NO_DRIVER;
}

uint32_t deregisterUserAgent(NfxAgentBlock* agent) {
    auto* backend = nfx::nfxsdk::CurrentBackend();
    return backend ? backend->deregisterUserAgent(agent) : NFX_ERROR_NO_DRIVER;
}

uint32_t queryAdapterIds(NfxAgentBlock* agent, NfxAdapterIdList* ids) {
    auto* backend = nfx::nfxsdk::CurrentBackend();
    return backend ? backend->queryAdapterIds(agent, ids) : NFX_ERROR_NO_DRIVER;
}

uint32_t queryMaxFilters(uint32_t driver_handle, uint32_t* maximum) {
    auto* backend = nfx::nfxsdk::CurrentBackend();
    return backend ? backend->queryMaxFilters(driver_handle, maximum) : NFX_ERROR_NO_DRIVER;
}

uint32_t setSessionLimit(uint32_t adapter_count) {
    auto* backend = nfx::nfxsdk::CurrentBackend();
    return backend ? backend->setSessionLimit(adapter_count) : NFX_ERROR_NO_DRIVER;
}

uint32_t setURLARecords(NfxAgentBlock* agent, const NfxFilteredARBuffer* records) {
    auto* backend = nfx::nfxsdk::CurrentBackend();
    return backend ? backend->setURLARecords(agent, records) : NFX_ERROR_NO_DRIVER;
}

uint32_t mapNFXUnloadEvent(NfxAgentBlock* agent, const NfxEventSink* event) {
    auto* backend = nfx::nfxsdk::CurrentBackend();
    return backend ? backend->mapNFXUnloadEvent(agent, event) : NFX_ERROR_NO_DRIVER;
}

uint32_t unmapNFXUnloadEvent(NfxAgentBlock* agent, const NfxEventSink* event) {
    auto* backend = nfx::nfxsdk::CurrentBackend();
    return backend ? backend->unmapNFXUnloadEvent(agent, event) : NFX_ERROR_NO_DRIVER;
}

uint32_t mapNFXPnPEvent(NfxAgentBlock* agent, const NfxEventSink* event) {
    auto* backend = nfx::nfxsdk::CurrentBackend();
    return backend ? backend->mapNFXPnPEvent(agent, event) : NFX_ERROR_NO_DRIVER;
}

uint32_t unmapNFXPnPEvent(NfxAgentBlock* agent, const NfxEventSink* event) {
    auto* backend = nfx::nfxsdk::CurrentBackend();
    return backend ? backend->unmapNFXPnPEvent(agent, event) : NFX_ERROR_NO_DRIVER;
}

uint32_t NFXOpenVxDHandle(const NfxEventSink* event) {
    auto* backend = nfx::nfxsdk::CurrentBackend();
    return backend ? backend->NFXOpenVxDHandle(event) : 0u;
}

uint32_t startSession(NfxSessionBlock* session) {
    auto* backend = nfx::nfxsdk::CurrentBackend();
    return backend ? backend->startSession(session) : NFX_ERROR_NO_DRIVER;
}

uint32_t getNFXServiceThreadId(NfxSessionBlock* session, uint32_t* thread_id) {
    auto* backend = nfx::nfxsdk::CurrentBackend();
    return backend ? backend->getNFXServiceThreadId(session, thread_id) : NFX_ERROR_NO_DRIVER;
}

uint32_t subscribeNFXEvents(NfxSessionBlock* session) {
    auto* backend = nfx::nfxsdk::CurrentBackend();
    return backend ? backend->subscribeNFXEvents(session) : NFX_ERROR_NO_DRIVER;
}

uint32_t syncAdapterStatus(NfxSessionBlock* session, uint32_t status) {
    auto* backend = nfx::nfxsdk::CurrentBackend();
    return backend ? backend->syncAdapterStatus(session, status) : NFX_ERROR_NO_DRIVER;
}

uint32_t purgeFilters(NfxSessionBlock* session) {
    auto* backend = nfx::nfxsdk::CurrentBackend();
    return backend ? backend->purgeFilters(session) : NFX_ERROR_NO_DRIVER;
}

uint32_t unsubscribeNFXEvents(NfxSessionBlock* session) {
    auto* backend = nfx::nfxsdk::CurrentBackend();
    return backend ? backend->unsubscribeNFXEvents(session) : NFX_ERROR_NO_DRIVER;
}

uint32_t sendNFXServiceShutdown(NfxSessionBlock* session) {
    auto* backend = nfx::nfxsdk::CurrentBackend();
    return backend ? backend->sendNFXServiceShutdown(session) : NFX_ERROR_NO_DRIVER;
}

uint32_t stopSession(NfxSessionBlock* session) {
    auto* backend = nfx::nfxsdk::CurrentBackend();
    return backend ? backend->stopSession(session) : NFX_ERROR_NO_DRIVER;
}

uint32_t releaseAdapter(NfxSessionBlock* session) {
    auto* backend = nfx::nfxsdk::CurrentBackend();
    return backend ? backend->releaseAdapter(session) : NFX_ERROR_NO_DRIVER;
}

uint32_t setAdapterDataSet(NfxSessionBlock* session, const NfxAdapterDataSet* data_set) {
    auto* backend = nfx::nfxsdk::CurrentBackend();
    return backend ? backend->setAdapterDataSet(session, data_set) : NFX_ERROR_NO_DRIVER;
}

uint32_t getHardwareAddress(NfxSessionBlock* session, uint8_t address[NFX_HARDWARE_ADDRESS_SIZE]) {
    auto* backend = nfx::nfxsdk::CurrentBackend();
    return backend ? backend->getHardwareAddress(session, address) : NFX_ERROR_NO_DRIVER;
}

uint32_t setNfxCacheTimeout(NfxSessionBlock* session, const uint8_t* timeout) {
    auto* backend = nfx::nfxsdk::CurrentBackend();
    return backend ? backend->setNfxCacheTimeout(session, timeout) : NFX_ERROR_NO_DRIVER;
}

uint32_t getNFXCRTable(NfxSessionBlock* session, NfxCRTable* table, uint32_t thread_id,
                       uint32_t process_id) {
    auto* backend = nfx::nfxsdk::CurrentBackend();
    return backend ? backend->getNFXCRTable(session, table, thread_id, process_id)
                   : NFX_ERROR_NO_DRIVER;
}

uint32_t setNFXCRMeters(NfxSessionBlock* session, uint32_t thread_id, uint32_t process_id,
                        uint8_t mode) {
    auto* backend = nfx::nfxsdk::CurrentBackend();
    return backend ? backend->setNFXCRMeters(session, thread_id, process_id, mode)
                   : NFX_ERROR_NO_DRIVER;
}

uint32_t subscribeNFXCRMeters(NfxSessionBlock* session, uint32_t thread_id, uint32_t process_id) {
    auto* backend = nfx::nfxsdk::CurrentBackend();
    return backend ? backend->subscribeNFXCRMeters(session, thread_id, process_id)
                   : NFX_ERROR_NO_DRIVER;
}

uint32_t unsubscribeNFXCRMeters(NfxSessionBlock* session, uint32_t thread_id, uint32_t process_id) {
    auto* backend = nfx::nfxsdk::CurrentBackend();
    return backend ? backend->unsubscribeNFXCRMeters(session, thread_id, process_id)
                   : NFX_ERROR_NO_DRIVER;
}

uint32_t setInboundConnections(NfxSessionBlock* session, uint8_t option) {
    auto* backend = nfx::nfxsdk::CurrentBackend();
    return backend ? backend->setInboundConnections(session, option) : NFX_ERROR_NO_DRIVER;
}

uint32_t setAutosenseMode(NfxSessionBlock* session, uint8_t option) {
    auto* backend = nfx::nfxsdk::CurrentBackend();
    return backend ? backend->setAutosenseMode(session, option) : NFX_ERROR_NO_DRIVER;
}

uint32_t getTrafficMeters(NfxSessionBlock* session, NfxTrafficMeterBlock* meters) {
    auto* backend = nfx::nfxsdk::CurrentBackend();
    return backend ? backend->getTrafficMeters(session, meters) : NFX_ERROR_NO_DRIVER;
}

uint32_t setTrafficMeters(NfxSessionBlock* session, const NfxTrafficMeterBlock* meters) {
    auto* backend = nfx::nfxsdk::CurrentBackend();
    return backend ? backend->setTrafficMeters(session, meters) : NFX_ERROR_NO_DRIVER;
}

uint32_t disableApplicationFilters(NfxSessionBlock* session) {
    auto* backend = nfx::nfxsdk::CurrentBackend();
    return backend ? backend->disableApplicationFilters(session) : NFX_ERROR_NO_DRIVER;
}

uint32_t resumeApplicationFilters(NfxSessionBlock* session) {
    auto* backend = nfx::nfxsdk::CurrentBackend();
    return backend ? backend->resumeApplicationFilters(session) : NFX_ERROR_NO_DRIVER;
}

uint32_t setFilter(NfxSessionBlock* session, const uint8_t* command, uint32_t length) {
    auto* backend = nfx::nfxsdk::CurrentBackend();
    return backend ? backend->setFilter(session, command, length) : NFX_ERROR_NO_DRIVER;
}

uint32_t editFilter(NfxSessionBlock* session, const uint8_t* command, uint32_t length) {
    auto* backend = nfx::nfxsdk::CurrentBackend();
    return backend ? backend->editFilter(session, command, length) : NFX_ERROR_NO_DRIVER;
}

uint32_t deleteFilter(NfxSessionBlock* session, const uint32_t* filter_id) {
    auto* backend = nfx::nfxsdk::CurrentBackend();
    return backend ? backend->deleteFilter(session, filter_id) : NFX_ERROR_NO_DRIVER;
}

uint32_t setFilterList(NfxSessionBlock* session, const uint8_t* list, uint32_t length) {
    auto* backend = nfx::nfxsdk::CurrentBackend();
    return backend ? backend->setFilterList(session, list, length) : NFX_ERROR_NO_DRIVER;
}

uint32_t setIATList(NfxSessionBlock* session, const uint8_t* list, uint32_t length) {
    auto* backend = nfx::nfxsdk::CurrentBackend();
    return backend ? backend->setIATList(session, list, length) : NFX_ERROR_NO_DRIVER;
}

uint32_t setIFTList(NfxSessionBlock* session, const uint8_t* list, uint32_t length) {
    auto* backend = nfx::nfxsdk::CurrentBackend();
    return backend ? backend->setIFTList(session, list, length) : NFX_ERROR_NO_DRIVER;
}

uint32_t setICTList(NfxSessionBlock* session, const uint8_t* list, uint32_t length) {
    auto* backend = nfx::nfxsdk::CurrentBackend();
    return backend ? backend->setICTList(session, list, length) : NFX_ERROR_NO_DRIVER;
}

uint32_t queryFilterListOids(NfxSessionBlock* session, uint8_t* buffer, uint32_t size) {
    auto* backend = nfx::nfxsdk::CurrentBackend();
    return backend ? backend->queryFilterListOids(session, buffer, size) : NFX_ERROR_NO_DRIVER;
}

uint32_t editApplicationFilter(NfxSessionBlock* session, const uint8_t* buffer, uint32_t length) {
    auto* backend = nfx::nfxsdk::CurrentBackend();
    return backend ? backend->editApplicationFilter(session, buffer, length) : NFX_ERROR_NO_DRIVER;
}

uint32_t setPromiscuousMode(NfxSessionBlock* session, uint32_t on) {
    auto* backend = nfx::nfxsdk::CurrentBackend();
    return backend ? backend->setPromiscuousMode(session, on) : NFX_ERROR_NO_DRIVER;
}

uint32_t InitSnmpInetMib(void) {
    auto* backend = nfx::nfxsdk::CurrentBackend();
    return backend ? backend->InitSnmpInetMib() : 0u;
}

void FreeSnmpInetMib(void) {
    if (auto* backend = nfx::nfxsdk::CurrentBackend()) backend->FreeSnmpInetMib();
}

uint32_t QuerySnmpIPAddress(const uint8_t* mac, uint32_t mac_length, uint32_t* addresses,
                            uint32_t* masks, uint32_t capacity, uint8_t* count) {
    auto* backend = nfx::nfxsdk::CurrentBackend();
    return backend ? backend->QuerySnmpIPAddress(mac, mac_length, addresses, masks, capacity, count)
                   : NFX_ERROR_NO_DRIVER;
}
}  // extern "C"
