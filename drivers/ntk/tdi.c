/* Bounded readers and writers of the transport interface's byte records. */
#include <string.h>

#include "drivers/ntk/ntk_io.h"
#include "drivers/ntk/ntk_tdi.h"

#define NTK_TA_ENTRY_LIMIT 32 /* addresses looked at in one transport address */
#define NTK_EA_ENTRY_LIMIT 64 /* attributes looked at in one create */
#define NTK_EA_HEADER 8u      /* next offset, flags, name length, value length */

void NtkBuildIpTransportAddress(uint32_t address_network, uint16_t port_network,
                                uint8_t out[NTK_TA_IP_ADDRESS_SIZE]) {
    const int32_t count = 1;
    const uint16_t length = TDI_ADDRESS_LENGTH_IP, type = TDI_ADDRESS_TYPE_IP;
    memset(out, 0, NTK_TA_IP_ADDRESS_SIZE);
    memcpy(out, &count, 4);
    memcpy(out + 4, &length, 2);
    memcpy(out + 6, &type, 2);
    memcpy(out + 8, &port_network, 2);
    memcpy(out + 10, &address_network, 4);
}

int NtkFindIpAddress(const void* transport_address, size_t length, uint32_t* address_network,
                     uint16_t* port_network) {
    const uint8_t* bytes = transport_address;
    if (bytes == NULL || length < 4) return 0;
    int32_t count;
    memcpy(&count, bytes, 4);
    size_t at = 4;
    for (int32_t i = 0; i < count && i < NTK_TA_ENTRY_LIMIT; i++) {
        if (length - at < 4) return 0;
        uint16_t entry_length, type;
        memcpy(&entry_length, bytes + at, 2);
        memcpy(&type, bytes + at + 2, 2);
        at += 4;
        if (entry_length > length - at) return 0;
        if (type == TDI_ADDRESS_TYPE_IP && entry_length >= 6) {
            memcpy(port_network, bytes + at, 2);
            memcpy(address_network, bytes + at + 2, 4);
            return 1;
        }
        at += entry_length;
    }
    return 0;
}

size_t NtkEaSize(size_t name_length, size_t value_length) {
    return NTK_EA_HEADER + name_length + 1 + value_length;
}

size_t NtkBuildEa(const char* name, const void* value, uint16_t value_length, uint8_t* out,
                  size_t out_size) {
    const size_t name_length = strlen(name);
    const size_t size = NtkEaSize(name_length, value_length);
    if (name_length > 255 || size > out_size) return 0;
    memset(out, 0, size);
    out[5] = (uint8_t)name_length;
    memcpy(out + 6, &value_length, 2);
    memcpy(out + NTK_EA_HEADER, name, name_length);
    if (value_length != 0) memcpy(out + NTK_EA_HEADER + name_length + 1, value, value_length);
    return size;
}

const uint8_t* NtkFindEa(const void* ea_buffer, size_t length, const char* name,
                         uint8_t name_length, uint16_t* value_length) {
    const uint8_t* bytes = ea_buffer;
    size_t at = 0;
    if (bytes == NULL) return NULL;
    for (int i = 0; i < NTK_EA_ENTRY_LIMIT; i++) {
        if (length - at < NTK_EA_HEADER) return NULL;
        uint32_t next;
        uint16_t value_bytes;
        memcpy(&next, bytes + at, 4);
        const uint8_t entry_name_length = bytes[at + 5];
        memcpy(&value_bytes, bytes + at + 6, 2);
        const size_t left = length - at - NTK_EA_HEADER;
        /* The name, its terminator and the value lie wholly inside the buffer. */
        if ((size_t)entry_name_length + 1u + value_bytes > left) return NULL;
        if (entry_name_length == name_length &&
            memcmp(bytes + at + NTK_EA_HEADER, name, name_length) == 0) {
            *value_length = value_bytes;
            return bytes + at + NTK_EA_HEADER + entry_name_length + 1;
        }
        if (next == 0 || next > length - at) return NULL;
        at += next;
    }
    return NULL;
}

NTSTATUS TdiMapUserRequest(struct DEVICE_OBJECT* device, struct IRP* irp, void* stack_location) {
    (void)device;
    (void)irp;
    (void)stack_location;
    return STATUS_NOT_IMPLEMENTED;
}
