#include "console/editors/core/groups/ipv4.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>

#include "console/shell/core/utilities.h"

namespace nfx::editors {

const std::array<std::uint32_t, 23>& HostOrderNetmasks() {
    static const std::array<std::uint32_t, 23> masks = [] {
        std::array<std::uint32_t, 23> host{};
        const auto& network = console::NetmaskTable();
        std::transform(network.begin(), network.end(), host.begin(),
                       [](std::uint32_t mask) { return ntohl(mask); });
        return host;
    }();
    return masks;
}

std::uint32_t AddressClass(std::uint32_t address) {
    if ((address & 0x80000000u) == 0) return kClassA;
    if ((address & 0xC0000000u) == 0x80000000u) return kClassB;
    if ((address & 0xE0000000u) == 0xC0000000u) return kClassC;
    if ((address & 0xF0000000u) == 0xE0000000u) return kClassD;
    return kClassE;
}

std::uint32_t DefaultNetmask(std::uint32_t address) {
    const std::uint32_t address_class = AddressClass(address);
    const auto& masks = HostOrderNetmasks();
    if (address_class == kClassA) return masks[0];
    if (address_class == kClassB) return masks[8];
    return masks[16];
}

bool IsMaskValidForClass(std::uint32_t address, std::uint32_t mask) {
    const std::uint32_t address_class = AddressClass(address);
    const std::size_t first = address_class == kClassA ? 0 : address_class == kClassB ? 8 : 16;
    const auto& masks = HostOrderNetmasks();
    return std::find(masks.begin() + static_cast<std::ptrdiff_t>(first), masks.end(), mask) !=
           masks.end();
}

bool IsKnownNetmask(std::uint32_t mask) {
    const auto& masks = HostOrderNetmasks();
    return std::find(masks.begin(), masks.end(), mask) != masks.end();
}

std::optional<std::uint32_t> ParseDottedAddress(std::string_view text) {
    std::uint32_t value = 0;
    const char* position = text.data();
    const char* const end = text.data() + text.size();
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (position == end || *position != '.') return std::nullopt;
            ++position;
        }
        unsigned octet = 0;
        const auto [next, error] = std::from_chars(position, end, octet);
        if (error != std::errc() || next == position || next - position > 3 || octet > 255) {
            return std::nullopt;
        }
        value = value << 8 | octet;
        position = next;
    }
    if (position != end) return std::nullopt;
    return value;
}

bool AddressFields::blank() const {
    return std::none_of(fields.begin(), fields.end(), [](const auto& f) { return f.has_value(); });
}

bool AddressFields::complete() const {
    return std::all_of(fields.begin(), fields.end(), [](const auto& f) { return f.has_value(); });
}

std::uint32_t AddressFields::value() const {
    std::uint32_t value = 0;
    for (const auto& field : fields) value = value << 8 | field.value_or(0);
    return value;
}

AddressFields AddressFields::FromValue(std::uint32_t address) {
    AddressFields out;
    for (int i = 0; i < 4; ++i) {
        out.fields[static_cast<std::size_t>(i)] =
            static_cast<std::uint8_t>(address >> (24 - 8 * i));
    }
    return out;
}

}  // namespace nfx::editors
