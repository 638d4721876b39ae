// Monitor records as the library delivers them, through the sessions' callback into a counting
// hook: any bytes, any length field.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/nfxsdk/recording_backend.h"
#include "service/host/adapter_sessions.h"

namespace {

struct CountingHooks : nfx::host::SessionHooks {
    std::size_t bytes = 0;
    void OnMonitorFrame(nfx::host::AdapterRecord&, std::uint32_t, std::uint32_t,
                        std::span<const std::uint8_t> frame) override {
        for (const std::uint8_t b : frame) bytes += b;
    }
    void ReadAdapterSettings(nfx::host::AdapterRecord&) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static nfx::nfxsdk::RecordingBackend backend;
    static const bool installed = (nfx::nfxsdk::InstallBackend(&backend), true);
    (void)installed;
    static nfx::host::AdapterTable table([](auto, auto, auto, const std::string&) {});
    static CountingHooks hooks;
    static nfx::host::AdapterSessions sessions(table, hooks);
    static const nfx::host::AdapterPtr record = table.AddAdapterRecord(1);
    NfxSessionBlock& block = record->session;
    if (block.session_handle == 0) {
        block.adapter_number = 1;
        block.context = &sessions;
        if (sessions.BeginSessionThreads(*record) != 0) return 0;
    }
    // The callback runs on the session's thread; the copy keeps the record's length exact, so a
    // read past it is caught.
    std::vector<std::uint8_t> copy(data, data + size);
    if (backend.InjectMonitorRecord(1, std::move(copy))) {
        (void)backend.WaitDelivered(1, std::chrono::milliseconds(10000));
    }
    return 0;
}
