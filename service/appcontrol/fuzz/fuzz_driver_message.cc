// Outside bytes of application control: a driver message, a notifier's answer and the alert
// share's queue counts; and the stand-in queue taking any message.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "service/appcontrol/driver_channel.h"
#include "service/appcontrol/standin_driver.h"
#include "service/appcontrol/trust_srv.h"

namespace {

nfx::appcontrol::StandInTdiDriver* Driver() {
    static std::shared_ptr<nfx::appcontrol::StandInTdiDriver> driver = [] {
        std::shared_ptr<nfx::appcontrol::StandInTdiDriver> d;
        (void)nfx::appcontrol::StandInTdiDriver::Load(d);
        return d;
    }();
    return driver.get();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace nfx::appcontrol;
    const std::span<const std::uint8_t> bytes(data, size);
    if (auto message = ParseDriverMessage(bytes)) {
        (void)MessageText(*message);
        (void)MessageName(*message);
        (void)HasMessageTag(*message);
        if (auto* driver = Driver()) {
            std::uint8_t buffer[kDriverMessageSize];
            SerializeDriverMessage(*message, std::span<std::uint8_t, kDriverMessageSize>(buffer));
            (void)driver->Control(NFX_TDI_IOCTL_MESSAGE, buffer);
        }
    }
    if (size >= sizeof(TrustResponse)) {
        if (auto response = ParseTrustResponse(bytes.first(sizeof(TrustResponse)))) {
            (void)ResponseHost(*response);
        }
    }

    (void)ReadQueueCount(std::as_bytes(bytes), kShareRequestCount % (size + 1));
    return 0;
}
