// Monitor records as the library delivers them, through the sessions' callback into a counting
// hook: any bytes, any length field.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/base/state_root.h"
#include "platform/nfxsdk/recording_backend.h"
#include "service/host/adapters/adapter_sessions.h"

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

// One adapter with an open session for the whole run; its sessions end before anything they use.
struct ScratchStateRoot {
    std::string path;
    ScratchStateRoot() {
        char folder[] = "/tmp/nfx-fuzz-XXXXXX";
        if (mkdtemp(folder)) path = folder;
        nfx::platform::SetStateRoot(path);
    }
    ~ScratchStateRoot() {
        std::error_code ignored;
        if (!path.empty()) std::filesystem::remove_all(path, ignored);
    }
};

struct Harness {
    ScratchStateRoot root;  // the registry the sessions touch lives here, not in the system's
    nfx::nfxsdk::RecordingBackend backend;
    nfx::nfxsdk::ScopedBackend installed{backend};
    nfx::host::AdapterTable table{[](auto, auto, auto, const std::string&) {}};
    CountingHooks hooks;
    nfx::host::AdapterSessions sessions{table, hooks};
    nfx::host::AdapterPtr record = table.AddAdapterRecord(1);
    bool started = sessions.BeginSessionThreads(*record) == 0;
    ~Harness() { sessions.TerminateAllSessions(); }
};

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Harness harness;
    if (!harness.started) return 0;
    // The callback runs on the session's thread; the copy keeps the record's length exact, so a
    // read past it is caught.
    std::vector<std::uint8_t> copy(data, data + size);
    if (harness.backend.InjectMonitorRecord(1, std::move(copy))) {
        (void)harness.backend.WaitDelivered(1, std::chrono::milliseconds(10000));
    }
    return 0;
}
