/* NDIS interception: the hooked wrapper services and export entries, the trapped protocol's
 * substituted handlers, and the send and receive paths through inspection. */
#include "internal/engine.h"

#define BUFFER_POOL_SIZE 256u
/* mac_context value of the engine's own indications; TransferData calls carrying it are served
 * from the inbound frame copy. */
static uint8_t s_engine_indication;
#define ENGINE_MAC_CONTEXT ((void*)&s_engine_indication)

static const uint8_t kRequestTag[7] = {'N', 'F', 'X', 'R', 'E', 'Q', 0x7E};

static VxdProc s_saved_service[0x34];
static VxdProc s_saved_export_send, s_saved_export_send_packets, s_saved_export_transfer,
    s_saved_export_request, s_saved_export_open, s_saved_export_register, s_saved_export_deregister;
static VxdAddExportTableFn s_saved_add_export_table;
static VxdProtocolCharacteristics s_protocol; /* the trapped protocol's own handlers */
static uint8_t s_protocol_pending;            /* the current registration is the trapped one */

static VxdProc Saved(uint32_t service, VxdProc export_entry) {
    return export_entry != NULL ? export_entry : s_saved_service[service];
}

static void CallSavedSend(VxdNdisStatus* status, VxdNdisHandle binding, VxdNdisPacket* packet) {
    ((VxdNdisSendFn)Saved(VXD_NDIS_SVC_SEND, s_saved_export_send))(status, binding, packet);
}

/* ------------------------------------------------------------------ names */
/* Reads a counted name (8-bit, or 16-bit when its second byte is 0) into out; 0 when it has 128
 * characters or more. */
static uint32_t ReadName(const VxdNdisString* name, char* out, uint32_t size) {
    const int wide = name->length >= 2 && name->buffer[1] == 0;
    const uint32_t chars = wide ? name->length / 2u : name->length;
    uint32_t i;
    if (name->buffer == NULL || chars >= 128u || chars >= size) return 0;
    for (i = 0; i < chars; ++i) out[i] = (char)name->buffer[wide ? i * 2u : i];
    out[chars] = 0;
    return chars;
}

/* The adapter number from the first four characters of its configuration name; -1 when they are
 * not four decimal digits. */
static int32_t AdapterNumber(const char* name, uint32_t length) {
    int32_t number = 0;
    uint32_t i;
    if (length < 4) return -1;
    for (i = 0; i < 4; ++i) {
        if (name[i] < '0' || name[i] > '9') return -1;
        number = number * 10 + (name[i] - '0');
    }
    return number;
}

/* ------------------------------------------------------------------ send queue */
static void QueueSent(VxdAdapter* adapter, VxdPacketNode* node) {
    VxdMutex_Enter(adapter->mutexes[VXD_MUTEX_SEND_QUEUE]);
    node->send_next = NULL;
    if (adapter->send_tail != NULL)
        adapter->send_tail->send_next = node;
    else
        adapter->send_head = node;
    adapter->send_tail = node;
    VxdMutex_Leave(adapter->mutexes[VXD_MUTEX_SEND_QUEUE]);
}

/* Removes the node that carries packet from the send queue; NULL when it is not there. */
static VxdPacketNode* UnqueueSent(VxdAdapter* adapter, const VxdNdisPacket* packet) {
    VxdPacketNode* prev = NULL;
    VxdPacketNode* node;
    VxdMutex_Enter(adapter->mutexes[VXD_MUTEX_SEND_QUEUE]);
    for (node = adapter->send_head; node != NULL; prev = node, node = node->send_next) {
        if (node->packet != packet) continue;
        if (prev != NULL)
            prev->send_next = node->send_next;
        else
            adapter->send_head = node->send_next;
        if (adapter->send_tail == node) adapter->send_tail = prev;
        break;
    }
    VxdMutex_Leave(adapter->mutexes[VXD_MUTEX_SEND_QUEUE]);
    return node;
}

static void CompleteEngineSend(VxdAdapter* adapter, VxdPacketNode* node) {
    (void)adapter;
    if (node->conn != NULL) {
        VxdHold_SendComplete(node); /* held copies stay on their queue */
        return;
    }
    VxdPacket_Free(node->packet);
    VxdHeap_Free(node);
}

VxdNdisStatus VxdTrap_SendToNic(VxdAdapter* adapter, const uint8_t* bytes, uint32_t length,
                                VxdPacketNode* node) {
    VxdNdisStatus status = VXD_NDIS_STATUS_RESOURCES;
    if (node == NULL) {
        node = (VxdPacketNode*)VxdHeap_Alloc(sizeof *node);
        if (node == NULL) return VXD_NDIS_STATUS_RESOURCES;
        memset(node, 0, sizeof *node);
        node->packet = VxdPacket_Build(adapter, bytes, length, kVxdMarkerOut);
        if (node->packet == NULL) {
            VxdHeap_Free(node);
            return VXD_NDIS_STATUS_RESOURCES;
        }
    }
    node->in_flight = 1;
    QueueSent(adapter, node);
    CallSavedSend(&status, adapter->binding, node->packet);
    if (status != VXD_NDIS_STATUS_PENDING && UnqueueSent(adapter, node->packet) != NULL) {
        CompleteEngineSend(adapter, node);
    }
    return status;
}

/* Indicates bytes (link header first) to the trapped protocol, as Driver_Send_to_TDI. */
void VxdTrap_IndicateToProtocol(VxdAdapter* adapter, const uint8_t* bytes, uint32_t length) {
    const uint32_t header = adapter->header_size;
    const uint8_t saved_indicating = adapter->indicating;
    if (length <= header || adapter->handlers.receive == NULL) return;
    if (bytes != adapter->in_frame) {
        memcpy(adapter->in_frame, bytes, length);
        adapter->in_length = length;
    }
    adapter->indicating = 1;
    (void)adapter->handlers.receive(adapter->protocol_context, ENGINE_MAC_CONTEXT,
                                    adapter->in_frame, header, adapter->in_frame + header,
                                    adapter->in_length - header, adapter->in_length - header);
    if (adapter->handlers.receive_complete != NULL) {
        adapter->handlers.receive_complete(adapter->protocol_context);
    }
    adapter->indicating = saved_indicating;
}

/* ------------------------------------------------------------------ send path */
static int HasMarker(const VxdNdisPacket* packet, const uint8_t* marker) {
    return memcmp(packet->private_area + g_vxd.settings.packet_area, marker, 8) == 0;
}

/* Runs one protocol packet through the outbound path. Returns 1 when the saved entry must send
 * it, 0 when the engine took it (status then holds the send's result). */
static int SendThrough(VxdAdapter* adapter, VxdNdisPacket* packet, VxdNdisStatus* status) {
    uint32_t result;
    uint32_t flags = 0;
    VxdMutex_Enter(adapter->mutexes[VXD_MUTEX_SEND_QUEUE]);
    adapter->out_length = VxdPacket_Copy(packet, adapter->out_frame, VXD_FRAME_MAX);
    VxdMutex_Leave(adapter->mutexes[VXD_MUTEX_SEND_QUEUE]);
    if (HasMarker(packet, kVxdMarkerOut)) flags |= VXD_PKT_RELEASED;
    result = VxdInspect_Outbound(adapter, flags, NULL);
    *status = VXD_NDIS_STATUS_SUCCESS;
    if (result == VXD_RESULT_BLOCK) {
        VxdInspect_ResetBlocked(adapter, &adapter->parse[1]);
        return 0;
    }
    if (result != VXD_RESULT_PASS) return 0;
    if (adapter->parse[1].flags & VXD_PF_EDITED) {
        VxdPacket_Edit(packet, adapter->out_frame, adapter->out_length);
    }
    if (VxdPace_Submit(adapter, &adapter->parse[1], status)) return 0;
    return 1;
}

static void TrappedMetaSend(VxdNdisStatus* status, VxdNdisHandle binding, VxdNdisPacket* packet) {
    VxdAdapter* adapter = VxdAdapter_FindByBinding(binding);
    if (adapter == NULL || !SendThrough(adapter, packet, status)) {
        if (adapter == NULL) CallSavedSend(status, binding, packet);
        return;
    }
    CallSavedSend(status, binding, packet);
}

static void TrappedMetaSendPackets(VxdNdisHandle binding, VxdNdisPacket** packets, uint32_t count) {
    VxdAdapter* adapter = VxdAdapter_FindByBinding(binding);
    uint32_t kept = 0;
    uint32_t i;
    VxdNdisSendPacketsFn saved = (VxdNdisSendPacketsFn)s_saved_export_send_packets;
    if (adapter != NULL) {
        for (i = 0; i < count; ++i) {
            VxdNdisStatus status = VXD_NDIS_STATUS_SUCCESS;
            if (SendThrough(adapter, packets[i], &status)) {
                packets[kept++] = packets[i];
            } else if (status != VXD_NDIS_STATUS_PENDING && s_protocol.send_complete != NULL) {
                s_protocol.send_complete(adapter->protocol_context, packets[i], status);
            }
        }
        count = kept;
    }
    if (count > 0 && saved != NULL) saved(binding, packets, count);
}

static void TrappedMetaSendComplete(void* ctx, VxdNdisPacket* packet, VxdNdisStatus status) {
    VxdAdapter* adapter = VxdAdapter_FindByContext(ctx);
    VxdPacketNode* node = adapter != NULL ? UnqueueSent(adapter, packet) : NULL;
    if (node != NULL) {
        CompleteEngineSend(adapter, node);
        return;
    }
    if (s_protocol.send_complete != NULL) s_protocol.send_complete(ctx, packet, status);
}

/* ------------------------------------------------------------------ receive path */
static void InspectAndForwardInbound(VxdAdapter* adapter, uint32_t flags) {
    const uint32_t result = VxdInspect_Inbound(adapter, flags, NULL);
    if (result == VXD_RESULT_PASS) {
        VxdTrap_IndicateToProtocol(adapter, adapter->in_frame, adapter->in_length);
    } else if (result == VXD_RESULT_BLOCK) {
        VxdInspect_ResetBlocked(adapter, &adapter->parse[0]);
    }
}

static void FinishTransfer(VxdAdapter* adapter, uint32_t bytes) {
    VxdNdisPacket* packet = adapter->transfer_packet;
    const uint32_t room = VXD_FRAME_MAX - adapter->in_length;
    if (bytes > room) bytes = room;
    memcpy(adapter->in_frame + adapter->in_length, adapter->transfer_memory, bytes);
    adapter->in_length += bytes;
    adapter->transfer_packet = NULL;
    VxdPacket_Free(packet);
    adapter->transfer_memory = NULL;
    InspectAndForwardInbound(adapter, 0);
}

static VxdNdisStatus TrappedMetaReceive(void* ctx, void* mac_context, const uint8_t* header,
                                        uint32_t header_size, const uint8_t* lookahead,
                                        uint32_t lookahead_size, uint32_t packet_size) {
    VxdAdapter* adapter = VxdAdapter_FindByContext(ctx);
    uint32_t length;
    uint32_t take;
    if (adapter == NULL) {
        return s_protocol.receive(ctx, mac_context, header, header_size, lookahead, lookahead_size,
                                  packet_size);
    }
    adapter->swallow_complete = 1;
    /* The inbound copy belongs to the frame whose rest our own TransferData still fetches: this
     * frame cannot be inspected and is not indicated. */
    if (adapter->transfer_packet != NULL) return VXD_NDIS_STATUS_SUCCESS;
    length = header_size < VXD_FRAME_MAX ? header_size : VXD_FRAME_MAX;
    memcpy(adapter->in_frame, header, length);
    take = lookahead_size < VXD_FRAME_MAX - length ? lookahead_size : VXD_FRAME_MAX - length;
    memcpy(adapter->in_frame + length, lookahead, take);
    adapter->in_length = length + take;
    if (lookahead_size >= packet_size || adapter->in_length >= VXD_FRAME_MAX) {
        InspectAndForwardInbound(adapter, 0);
    } else {
        const uint32_t rest = packet_size - lookahead_size;
        const uint32_t want =
            rest < VXD_FRAME_MAX - adapter->in_length ? rest : VXD_FRAME_MAX - adapter->in_length;
        VxdNdisStatus status = VXD_NDIS_STATUS_FAILURE;
        uint32_t transferred = 0;
        VxdNdisPacket* packet = VxdPacket_Build(adapter, NULL, want, NULL);
        if (packet == NULL) {
            VxdPacket_Free(packet);
            return VXD_NDIS_STATUS_SUCCESS; /* not indicated: no memory for the rest */
        }
        adapter->transfer_packet = packet;
        adapter->transfer_memory = packet->head->data;
        ((VxdNdisTransferDataFn)Saved(VXD_NDIS_SVC_TRANSFER_DATA, s_saved_export_transfer))(
            &status, adapter->binding, mac_context, lookahead_size, want, packet, &transferred);
        if (status == VXD_NDIS_STATUS_SUCCESS) {
            FinishTransfer(adapter, transferred);
        } else if (status != VXD_NDIS_STATUS_PENDING) {
            adapter->transfer_packet = NULL;
            adapter->transfer_memory = NULL;
            VxdPacket_Free(packet);
        }
    }
    return VXD_NDIS_STATUS_SUCCESS;
}

static void TrappedMetaTransferDataCompleteHandler(void* ctx, VxdNdisPacket* packet,
                                                   VxdNdisStatus status, uint32_t bytes) {
    VxdAdapter* adapter = VxdAdapter_FindByContext(ctx);
    if (adapter != NULL && packet == adapter->transfer_packet) {
        if (status == VXD_NDIS_STATUS_SUCCESS) {
            FinishTransfer(adapter, bytes);
        } else {
            adapter->transfer_packet = NULL;
            adapter->transfer_memory = NULL;
            VxdPacket_Free(packet);
        }
        return;
    }
    if (s_protocol.transfer_data_complete != NULL) {
        s_protocol.transfer_data_complete(ctx, packet, status, bytes);
    }
}

static void TrappedMetaReceiveCompleteHandler(void* ctx) {
    VxdAdapter* adapter = VxdAdapter_FindByContext(ctx);
    if (adapter != NULL && adapter->swallow_complete) {
        adapter->swallow_complete = 0;
        return;
    }
    if (s_protocol.receive_complete != NULL) s_protocol.receive_complete(ctx);
}

static int TrappedMetaReceivePacket(void* ctx, VxdNdisPacket* packet) {
    VxdAdapter* adapter = VxdAdapter_FindByContext(ctx);
    uint32_t result;
    if (adapter == NULL) {
        return s_protocol.receive_packet != NULL ? s_protocol.receive_packet(ctx, packet) : 0;
    }
    adapter->in_length = VxdPacket_Copy(packet, adapter->in_frame, VXD_FRAME_MAX);
    result =
        VxdInspect_Inbound(adapter, HasMarker(packet, kVxdMarkerIn) ? VXD_PKT_RELEASED : 0, NULL);
    if (result == VXD_RESULT_PASS) {
        if (adapter->parse[0].flags & VXD_PF_EDITED) {
            VxdPacket_Edit(packet, adapter->in_frame, adapter->in_length);
        }
        return s_protocol.receive_packet != NULL ? s_protocol.receive_packet(ctx, packet) : 0;
    }
    if (result == VXD_RESULT_BLOCK) VxdInspect_ResetBlocked(adapter, &adapter->parse[0]);
    return 0;
}

/* Serves the protocol's TransferData from the inbound copy while the engine indicates. */
static void TrappedMetaTransferData(VxdNdisStatus* status, VxdNdisHandle binding, void* mac_context,
                                    uint32_t offset, uint32_t bytes, VxdNdisPacket* packet,
                                    uint32_t* transferred) {
    VxdAdapter* adapter = VxdAdapter_FindByBinding(binding);
    uint32_t available;
    uint32_t done = 0;
    VxdNdisBuffer* buffer;
    if (adapter == NULL || mac_context != ENGINE_MAC_CONTEXT || !adapter->indicating) {
        ((VxdNdisTransferDataFn)Saved(VXD_NDIS_SVC_TRANSFER_DATA, s_saved_export_transfer))(
            status, binding, mac_context, offset, bytes, packet, transferred);
        return;
    }
    available = adapter->in_length - adapter->header_size;
    if (offset > available || bytes > available - offset) {
        *status = VXD_NDIS_STATUS_INVALID_LENGTH;
        return;
    }
    if (packet->head == NULL) {
        *status = VXD_NDIS_STATUS_FAILURE;
        return;
    }
    for (buffer = packet->head; buffer != NULL && done < bytes; buffer = buffer->next) {
        const uint32_t take = buffer->length < bytes - done ? buffer->length : bytes - done;
        memcpy(buffer->data, adapter->in_frame + adapter->header_size + offset + done, take);
        done += take;
    }
    *transferred = done;
    *status = VXD_NDIS_STATUS_SUCCESS;
}

/* ------------------------------------------------------------------ requests */
static void RecordRequest(VxdAdapter* adapter, const VxdNdisRequest* r) {
    const uint32_t value = r->length >= 4 ? Vxd_Le32(r->buffer) : 0;
    switch (r->oid) {
        case VXD_OID_GEN_MAXIMUM_FRAME_SIZE:
            adapter->max_frame = value;
            if (adapter->header_size == 0) adapter->header_size = 14;
            break;
        case VXD_OID_GEN_MAXIMUM_TOTAL_SIZE:
            adapter->max_total = value;
            if (adapter->max_frame != 0 && value > adapter->max_frame &&
                value - adapter->max_frame < 64u) {
                adapter->header_size = value - adapter->max_frame;
            }
            break;
        case VXD_OID_802_3_CURRENT_ADDRESS:
            if (r->length >= 6) {
                memcpy(adapter->mac, r->buffer, 6);
                adapter->dial_up = memcmp(r->buffer, "DEST", 4) == 0;
            }
            break;
        case VXD_OID_802_3_MAXIMUM_LIST_SIZE:
            adapter->multicast_max = value;
            break;
        case VXD_OID_GEN_LINK_SPEED:
            adapter->link_rate = (uint64_t)value * 100u / 8u;
            break;
        case VXD_OID_GEN_CURRENT_PACKET_FILTER:
            adapter->packet_filter = value;
            adapter->promiscuous = (value & VXD_PACKET_FILTER_PROMISCUOUS) != 0;
            break;
        case VXD_OID_802_3_MULTICAST_LIST: {
            uint32_t n = r->length / 6u;
            uint32_t i;
            if (n > VXD_MULTICAST_MAX) n = VXD_MULTICAST_MAX;
            for (i = 0; i < n; ++i) memcpy(adapter->multicast[i], r->buffer + 6u * i, 6);
            adapter->multicast_count = n;
            break;
        }
        default:
            break;
    }
}

static int IsOwnRequest(const VxdNdisRequest* r) {
    return r->length >= 4u + sizeof kRequestTag &&
           memcmp(r->buffer + 4, kRequestTag, sizeof kRequestTag) == 0;
}

static void TrappedMetaRequest(VxdNdisStatus* status, VxdNdisHandle binding,
                               VxdNdisRequest* request) {
    VxdAdapter* adapter = VxdAdapter_FindByBinding(binding);
    ((VxdNdisRequestFn)Saved(VXD_NDIS_SVC_REQUEST, s_saved_export_request))(status, binding,
                                                                            request);
    if (adapter != NULL && *status == VXD_NDIS_STATUS_SUCCESS) RecordRequest(adapter, request);
}

static void TrappedMetaRequestComplete(void* ctx, VxdNdisRequest* request, VxdNdisStatus status) {
    VxdAdapter* adapter = VxdAdapter_FindByContext(ctx);
    if (adapter != NULL && status == VXD_NDIS_STATUS_SUCCESS) RecordRequest(adapter, request);
    if (adapter != NULL && IsOwnRequest(request)) {
        if (adapter->own_requests > 0) --adapter->own_requests;
        return;
    }
    if (s_protocol.request_complete != NULL) s_protocol.request_complete(ctx, request, status);
}

VxdNdisStatus VxdTrap_SetPromiscuous(VxdAdapter* adapter, int on) {
    VxdNdisStatus status = VXD_NDIS_STATUS_FAILURE;
    uint32_t filter;
    if (adapter->binding == NULL || !adapter->opened) return status;
    if (on) {
        if (!adapter->promiscuous_switch) adapter->saved_packet_filter = adapter->packet_filter;
        filter = adapter->saved_packet_filter | VXD_PACKET_FILTER_PROMISCUOUS;
    } else {
        if (!adapter->promiscuous_switch) return VXD_NDIS_STATUS_SUCCESS;
        filter = adapter->saved_packet_filter;
    }
    /* The value, then the tag that marks the request as the engine's own. */
    memset(adapter->own_request_bytes, 0, sizeof adapter->own_request_bytes);
    Vxd_PutLe32(adapter->own_request_bytes, filter);
    memcpy(adapter->own_request_bytes + 4, kRequestTag, sizeof kRequestTag);
    adapter->own_request.type = VXD_NDIS_REQUEST_SET;
    adapter->own_request.oid = VXD_OID_GEN_CURRENT_PACKET_FILTER;
    adapter->own_request.buffer = adapter->own_request_bytes;
    adapter->own_request.length = 4u + sizeof kRequestTag;
    adapter->own_request.bytes_done = 0;
    ++adapter->own_requests;
    ((VxdNdisRequestFn)Saved(VXD_NDIS_SVC_REQUEST, s_saved_export_request))(
        &status, adapter->binding, &adapter->own_request);
    if (status != VXD_NDIS_STATUS_PENDING) {
        if (adapter->own_requests > 0) --adapter->own_requests;
        if (status == VXD_NDIS_STATUS_SUCCESS) RecordRequest(adapter, &adapter->own_request);
    }
    if (status == VXD_NDIS_STATUS_SUCCESS || status == VXD_NDIS_STATUS_PENDING) {
        adapter->promiscuous_switch = (uint8_t)(on != 0);
    }
    return status;
}

/* ------------------------------------------------------------------ open, bind, unbind */
static void OpenCompleted(VxdAdapter* adapter, VxdNdisStatus status) {
    if (status == VXD_NDIS_STATUS_SUCCESS) {
        adapter->opened = 1;
        adapter->open_pending = 0;
        if (adapter->binding_out != NULL) adapter->binding = *adapter->binding_out;
        if (adapter->selected_medium_out != NULL && adapter->medium_array != NULL) {
            adapter->medium = adapter->medium_array[*adapter->selected_medium_out];
        }
        if (g_vxd.adapter_open_event != 0) VxdVwin32_SetEvent(g_vxd.adapter_open_event);
    } else {
        adapter->protocol_context = NULL;
    }
}

static void TrappedMetaOpenAdapterComplete(void* ctx, VxdNdisStatus status,
                                           VxdNdisStatus open_error) {
    VxdAdapter* adapter = VxdAdapter_FindByContext(ctx);
    if (adapter != NULL) OpenCompleted(adapter, status);
    if (s_protocol.open_adapter_complete != NULL) {
        s_protocol.open_adapter_complete(ctx, status, open_error);
    }
}

static void OnOpenAdapter(VxdNdisStatus* status, VxdNdisStatus* open_error,
                          VxdNdisHandle* binding_handle, uint32_t* selected_medium,
                          const uint32_t* medium_array, uint32_t medium_count,
                          VxdNdisHandle protocol_handle, void* ctx,
                          const VxdNdisString* adapter_name) {
    VxdAdapter* adapter = NULL;
    if (protocol_handle != NULL && protocol_handle == g_vxd.protocol_handle) {
        char name[128];
        const uint32_t length = ReadName(adapter_name, name, sizeof name);
        const int32_t number = AdapterNumber(name, length);
        if (number >= 0) adapter = VxdAdapter_Find((uint32_t)number);
        if (adapter != NULL && adapter->open_pending && !adapter->opened) {
            adapter->protocol_context = ctx;
            adapter->binding_out = binding_handle;
            adapter->selected_medium_out = selected_medium;
            adapter->medium_array = medium_array;
            adapter->handlers = s_protocol;
        } else {
            adapter = NULL;
        }
    }
    ((VxdNdisOpenAdapterFn)Saved(VXD_NDIS_SVC_OPEN_ADAPTER, s_saved_export_open))(
        status, open_error, binding_handle, selected_medium, medium_array, medium_count,
        protocol_handle, ctx, adapter_name);
    if (adapter != NULL && *status != VXD_NDIS_STATUS_PENDING) OpenCompleted(adapter, *status);
}

/* An adapter whose name does not start with four digits, or is too long to read, is bound by the
 * protocol without the engine: it is not trapped. */
static void TrappedMetaBindAdapter(VxdNdisStatus* status, void* bind_context,
                                   const VxdNdisString* adapter_name, void* system_specific) {
    char name[128];
    const uint32_t length = ReadName(adapter_name, name, sizeof name);
    const int32_t number = AdapterNumber(name, length);
    VxdAdapter* adapter;
    if (number < 0) {
        s_protocol.bind_adapter(status, bind_context, adapter_name, system_specific);
        return;
    }
    adapter = VxdAdapter_Record((uint32_t)number, name, length);
    if (adapter == NULL) {
        *status = VXD_NDIS_STATUS_FAILURE;
        return;
    }
    adapter->open_pending = 1;
    s_protocol.bind_adapter(status, bind_context, adapter_name, system_specific);
}

static void TrappedMetaUnbindAdapter(VxdNdisStatus* status, void* ctx, void* unbind_context) {
    VxdAdapter* adapter = VxdAdapter_FindByContext(ctx);
    s_protocol.unbind_adapter(status, ctx, unbind_context);
    if (adapter == NULL) return;
    VxdPace_Stop(adapter);
    VxdConn_FreeAdapter(adapter);
    adapter->binding = NULL;
    adapter->opened = 0;
    if (adapter->alert_ring != 0) {
        VxdRing_WriteHeaderLog(adapter, adapter->alert_ring, VXD_LOG_UNBOUND, 0);
    }
    VxdAdapter_Free(adapter);
}

/* ------------------------------------------------------------------ registration */
static int IsTrappedName(const VxdNdisString* name) {
    char text[128];
    const uint32_t length = ReadName(name, text, sizeof text);
    const uint32_t want = (uint32_t)strlen(g_vxd.settings.trapped_protocol);
    return length >= want && memcmp(text, g_vxd.settings.trapped_protocol, want) == 0;
}

static void FreePools(void) {
    if (g_vxd.packet_pool != NULL) VxdNdis_FreePacketPool(g_vxd.packet_pool);
    if (g_vxd.buffer_pool != NULL) VxdNdis_FreeBufferPool(g_vxd.buffer_pool);
    g_vxd.packet_pool = NULL;
    g_vxd.buffer_pool = NULL;
    g_vxd.pools_ready = 0;
}

static void OnRegisterProtocol(VxdNdisStatus* status, VxdNdisHandle* handle,
                               VxdProtocolCharacteristics* chars) {
    s_protocol_pending = 0;
    if (IsTrappedName(&chars->name)) {
        VxdNdisStatus pool_status = VXD_NDIS_STATUS_FAILURE;
        const uint32_t reserved = g_vxd.settings.windows_kind == 3 ? 80u : 32u;
        VxdNdis_AllocatePacketPool(&pool_status, &g_vxd.packet_pool, VXD_PACKET_POOL_SIZE,
                                   reserved);
        if (pool_status == VXD_NDIS_STATUS_SUCCESS) {
            VxdNdis_AllocateBufferPool(&pool_status, &g_vxd.buffer_pool, BUFFER_POOL_SIZE);
        }
        if (pool_status == VXD_NDIS_STATUS_SUCCESS) {
            g_vxd.pools_ready = 1;
            s_protocol = *chars;
            s_protocol_pending = 1;
            chars->open_adapter_complete = TrappedMetaOpenAdapterComplete;
            chars->send_complete = TrappedMetaSendComplete;
            chars->transfer_data_complete = TrappedMetaTransferDataCompleteHandler;
            chars->receive = TrappedMetaReceive;
            chars->receive_complete = TrappedMetaReceiveCompleteHandler;
            chars->bind_adapter = TrappedMetaBindAdapter;
            chars->unbind_adapter = TrappedMetaUnbindAdapter;
            chars->request_complete = TrappedMetaRequestComplete;
            if (chars->major_version >= 4 && chars->receive_packet != NULL) {
                chars->receive_packet = TrappedMetaReceivePacket;
            }
        } else {
            FreePools();
        }
    }
    ((VxdNdisRegisterProtocolFn)Saved(VXD_NDIS_SVC_REGISTER_PROTOCOL, s_saved_export_register))(
        status, handle, chars);
    if (s_protocol_pending && *status == VXD_NDIS_STATUS_SUCCESS) {
        g_vxd.protocol_handle = *handle;
    }
    s_protocol_pending = 0;
}

static void OnDeregisterProtocol(VxdNdisStatus* status, VxdNdisHandle handle) {
    ((VxdNdisDeregisterProtocolFn)Saved(VXD_NDIS_SVC_DEREGISTER_PROTOCOL,
                                        s_saved_export_deregister))(status, handle);
    if (handle != NULL && handle == g_vxd.protocol_handle) {
        g_vxd.protocol_handle = NULL;
        FreePools();
    }
}

static void OnRegisterMAC(VxdNdisStatus* status) {
    ((VxdNdisRegisterMacFn)s_saved_service[VXD_NDIS_SVC_REGISTER_MAC])(status);
}

/* ------------------------------------------------------------------ hooks */
typedef struct HookEntry {
    uint32_t service;
    VxdProc hook;
    const char* export_name;
    VxdProc* saved_export;
} HookEntry;

static const HookEntry kHooks[] = {
    {VXD_NDIS_SVC_REGISTER_PROTOCOL, (VxdProc)OnRegisterProtocol, "NdisRegisterProtocol",
     &s_saved_export_register},
    {VXD_NDIS_SVC_DEREGISTER_PROTOCOL, (VxdProc)OnDeregisterProtocol, "NdisDeregisterProtocol",
     &s_saved_export_deregister},
    {VXD_NDIS_SVC_OPEN_ADAPTER, (VxdProc)OnOpenAdapter, "NdisOpenAdapter", &s_saved_export_open},
    {VXD_NDIS_SVC_SEND, (VxdProc)TrappedMetaSend, "NdisSend", &s_saved_export_send},
    {VXD_NDIS_SVC_TRANSFER_DATA, (VxdProc)TrappedMetaTransferData, "NdisTransferData",
     &s_saved_export_transfer},
    {VXD_NDIS_SVC_REQUEST, (VxdProc)TrappedMetaRequest, "NdisRequest", &s_saved_export_request},
    {VXD_NDIS_SVC_REGISTER_MAC, (VxdProc)OnRegisterMAC, "NdisRegisterMAC", NULL},
};
#define HOOK_COUNT (sizeof kHooks / sizeof kHooks[0])

static void PatchNdisExports(VxdExportTable* table) {
    uint32_t i;
    uint32_t h;
    if (table != NULL && table->module != NULL && strcmp(table->module, "NDIS.SYS") == 0) {
        for (i = 0; i < table->count; ++i) {
            VxdExportEntry* entry = &table->entries[i];
            if (strcmp(entry->name, "NdisSendPackets") == 0) {
                s_saved_export_send_packets = entry->address;
                entry->address = (VxdProc)TrappedMetaSendPackets;
                continue;
            }
            for (h = 0; h < HOOK_COUNT; ++h) {
                if (strcmp(entry->name, kHooks[h].export_name) != 0) continue;
                if (kHooks[h].saved_export != NULL) *kHooks[h].saved_export = entry->address;
                entry->address = kHooks[h].hook;
            }
        }
    }
    if (s_saved_add_export_table != NULL) s_saved_add_export_table(table);
}

int VxdTrap_Install(void) {
    uint32_t h;
    memset(s_saved_service, 0, sizeof s_saved_service);
    memset(&s_protocol, 0, sizeof s_protocol);
    s_saved_export_send = s_saved_export_send_packets = s_saved_export_transfer = NULL;
    s_saved_export_request = s_saved_export_open = s_saved_export_register = NULL;
    s_saved_export_deregister = NULL;
    for (h = 0; h < HOOK_COUNT; ++h) {
        if (VxdVmm_HookNdisService(kHooks[h].service, kHooks[h].hook,
                                   &s_saved_service[kHooks[h].service]) != 0) {
            while (h-- > 0) (void)VxdVmm_UnhookNdisService(kHooks[h].service, kHooks[h].hook);
            return -1;
        }
    }
    if (VxdVmm_HookAddExportTable(PatchNdisExports, &s_saved_add_export_table) != 0) {
        for (h = 0; h < HOOK_COUNT; ++h) {
            (void)VxdVmm_UnhookNdisService(kHooks[h].service, kHooks[h].hook);
        }
        return -1;
    }
    return 0;
}

void VxdTrap_Remove(void) {
    uint32_t h;
    for (h = 0; h < HOOK_COUNT; ++h) {
        (void)VxdVmm_UnhookNdisService(kHooks[h].service, kHooks[h].hook);
    }
    (void)VxdVmm_UnhookAddExportTable(PatchNdisExports);
    s_saved_add_export_table = NULL;
    FreePools();
}
