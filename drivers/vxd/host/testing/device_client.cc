// A client of the engine's device for the endpoint tests, run as its own process:
//   device_client SOCKET connect   exits 0 when the device answered, 3 when it could not be reached
//   device_client SOCKET hold      opens a session, adds a blocking rule (id 0x44), prints
//                                  "ready" and waits to be killed
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "drivers/vxd/host/testing/frames.h"
#include "drivers/vxd/vxd_records.h"
#include "platform/nfxsdk/device_backend.h"

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    nfx::nfxsdk::DeviceBackend backend(argv[1]);
    nfx::nfxsdk::ScopedBackend installed(backend);
    NfxAgentBlock agent{};
    if (registerUserAgent(&agent, NFX_DEVICE_NAME) != NFX_SUCCESS) return 3;
    if (std::strcmp(argv[2], "connect") == 0) return 0;
    NfxSessionBlock session{};
    nfx::vxd::testing::Rule rule;
    rule.id = 0x44;
    rule.kind = VXD_KIND_BLOCK;
    const auto record = nfx::vxd::testing::Record(rule);
    if (startSession(&session) != 0 ||
        setFilter(&session, record.data(), static_cast<std::uint32_t>(record.size())) != 0) {
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    for (;;) pause();
}
