// Outside bytes of the TDI filter driver: control-device messages of any length (with the
// service's identification text laid over them, or as they come), and the transport records a
// request carries (extended attributes of a create, transport addresses).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "drivers/ntk/ntk_tdi.h"
#include "drivers/tdi/host/driver_stack.h"
#include "protocol/appcontrol/app_messages.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool loaded = NT_SUCCESS(nfx::tdi_host::LoadDriverStack());
    if (!loaded || size == 0) return 0;
    static const nfx::tdi_host::Caller service{500, "nfxsvc"};
    const std::uint8_t mode = data[0];
    std::vector<std::uint8_t> bytes(data + 1, data + size);
    switch (mode % 3) {
        case 0:
        case 1: {
            // The control device bounds the message by the request's lengths and its buffer.
            if (mode % 3 == 1 && bytes.size() >= sizeof(DriverMessage)) {
                std::memcpy(bytes.data() + offsetof(DriverMessage, tag), NFX_DEFAULT_MESSAGE_TAG,
                            NFX_MESSAGE_TAG_LENGTH + 1);
                std::uint32_t type;
                std::memcpy(&type, bytes.data() + offsetof(DriverMessage, type), 4);
                // Closing and opening are kept out: an open queue with a held event would wait
                // for a verdict that no one sends.
                if (type == MSG_INIT_EVENT_QUEUE) return 0;
            }
            (void)nfx::tdi_host::ControlDevice(service, NFX_TDI_IOCTL_MESSAGE, bytes,
                                               static_cast<std::uint32_t>(bytes.size()));
            break;
        }
        default: {
            std::uint16_t value_length = 0;
            const std::uint8_t* value =
                NtkFindEa(bytes.data(), bytes.size(), TDI_TRANSPORT_ADDRESS_EA, 16, &value_length);
            std::uint32_t address = 0;
            std::uint16_t port = 0;
            if (value != nullptr) (void)NtkFindIpAddress(value, value_length, &address, &port);
            (void)NtkFindIpAddress(bytes.data(), bytes.size(), &address, &port);
            (void)NtkFindEa(bytes.data(), bytes.size(), TDI_CONNECTION_CONTEXT_EA, 17,
                            &value_length);
            break;
        }
    }
    return 0;
}
