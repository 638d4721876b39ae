/* Engine-built packets: copies of frames in NDIS memory, buffers and packets from the engine's
 * fixed pools, with the engine's marker in the packet's private area. */
#include "internal/engine.h"

const uint8_t kVxdMarkerOut[8] = {'N', 'F', 'X', 'O', 'U', 'T', 0x5A, 0xA5};
const uint8_t kVxdMarkerIn[8] = {'N', 'F', 'X', 'I', 'N', 0x00, 0x5A, 0xA5};

VxdNdisPacket* VxdPacket_Build(VxdAdapter* adapter, const uint8_t* bytes, uint32_t length,
                               const uint8_t* marker) {
    VxdNdisStatus status = VXD_NDIS_STATUS_FAILURE;
    VxdNdisPacket* packet = NULL;
    VxdNdisBuffer* buffer = NULL;
    uint8_t* memory;
    if (!g_vxd.pools_ready || length == 0) return NULL;
    memory = (uint8_t*)VxdNdis_AllocateMemory(length);
    if (memory == NULL) return NULL;
    if (bytes != NULL)
        memcpy(memory, bytes, length);
    else
        memset(memory, 0, length);
    VxdNdis_AllocateBuffer(&status, &buffer, g_vxd.buffer_pool, memory, length);
    if (status != VXD_NDIS_STATUS_SUCCESS) goto out;
    VxdNdis_AllocatePacket(&status, &packet, g_vxd.packet_pool);
    if (status != VXD_NDIS_STATUS_SUCCESS) goto out;
    memset(packet->protocol_reserved, 0, sizeof packet->protocol_reserved);
    memset(packet->private_area, 0, sizeof packet->private_area);
    if (g_vxd.settings.windows_kind == 3) {
        memset(packet->media_specific, 0, sizeof packet->media_specific);
        packet->header_size = adapter != NULL ? adapter->header_size : 14u;
    }
    packet->head = buffer;
    packet->tail = buffer;
    buffer->next = NULL;
    if (marker != NULL) memcpy(packet->private_area + g_vxd.settings.packet_area, marker, 8);
    return packet;
out:
    if (buffer != NULL) VxdNdis_FreeBuffer(buffer);
    VxdNdis_FreeMemory(memory);
    return NULL;
}

void VxdPacket_Free(VxdNdisPacket* packet) {
    VxdNdisBuffer* buffer;
    if (packet == NULL) return;
    memset(packet->private_area + g_vxd.settings.packet_area, 0, 8);
    buffer = packet->head;
    while (buffer != NULL) {
        VxdNdisBuffer* next = buffer->next;
        VxdNdis_FreeMemory(buffer->data);
        VxdNdis_FreeBuffer(buffer);
        buffer = next;
    }
    packet->head = packet->tail = NULL;
    VxdNdis_FreePacket(packet);
}

/* Copies the packet's buffers into out, a buffer at a time while the copy stays below size. */
uint32_t VxdPacket_Copy(const VxdNdisPacket* packet, uint8_t* out, uint32_t size) {
    uint32_t total = 0;
    const VxdNdisBuffer* buffer;
    for (buffer = packet->head; buffer != NULL; buffer = buffer->next) {
        if (buffer->length == 0 || buffer->data == NULL) continue;
        if (buffer->length >= size - total) break;
        memcpy(out + total, buffer->data, buffer->length);
        total += buffer->length;
    }
    return total;
}

/* Writes an edited frame copy back over the packet's buffers. */
void VxdPacket_Edit(VxdNdisPacket* packet, const uint8_t* bytes, uint32_t length) {
    uint32_t done = 0;
    VxdNdisBuffer* buffer;
    for (buffer = packet->head; buffer != NULL && done < length; buffer = buffer->next) {
        const uint32_t take = buffer->length < length - done ? buffer->length : length - done;
        memcpy(buffer->data, bytes + done, take);
        done += take;
    }
    if (done < length) VxdDebug_Print("EditNdisPacket: Insufficient packet buffer space");
}
