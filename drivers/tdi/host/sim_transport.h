#ifndef NFX_TDI_HOST_SIM_TRANSPORT_H
#define NFX_TDI_HOST_SIM_TRANSPORT_H
/* A simulated TCP/IP transport under the TDI filter: the devices "\Device\Ip", "\Device\Tcp",
 * "\Device\Udp" and "\Device\RawIp" (raw addresses opened as "\Device\RawIp\<protocol>").
 *
 * It keeps transport addresses (IPv4 address and port, an ephemeral port from 49152 given to
 * port 0 unless the opening thread has a connect hook) and connection endpoints, answers address
 * queries, and completes every request at once with success: the real socket call that a request
 * stands for is made by the feeder after the request succeeded. Completion runs at DISPATCH_LEVEL,
 * as a transport's usually does. The direct send handler is written into the caller's buffer when
 * the query completes. Inbound offers, disconnects and received data are indicated to the client's
 * event handlers by the Sim_* calls below (tests and the feeders' accept path). */

#include <stdint.h>

#include "drivers/ntk/ntk_io.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Creates the driver and its four devices; STATUS_OBJECT_NAME_COLLISION when loaded already. */
NTSTATUS SimTransport_Load(void);

/* A connect that a real program makes itself, after the filter let it go on: while a hook is set
 * in the calling thread, addresses that thread opens with port 0 keep port 0 (the kernel gives the
 * program's socket its port only when it connects), and a TDI_CONNECT that reaches the transport
 * calls the hook, which lets the program's connect go on and gives the local end (host order) its
 * socket took, returning 1, or 0 when it has none. The connection's address takes a given end, so
 * the filter's queries after the connect see it; the request completes with success either way.
 * The hook runs in the requesting thread at PASSIVE_LEVEL. NULL: none (the default). */
typedef int (*SimConnectHook)(void* context, uint32_t* local_address, uint16_t* local_port);
void SimTransport_SetConnectHook(SimConnectHook hook, void* context);

/* Makes a connect on remote port `port` (host order) fail with STATUS_CONNECTION_REFUSED
 * (0: none). */
void SimTransport_RefusePort(uint16_t port);
/* Requests served by the direct-send handler the transport hands out. */
uint32_t SimTransport_DirectSends(void);
/* The direct-send handler of the transport (what a client calls when it has no filter). */
NTSTATUS SimTransport_DirectSend(PIRP irp, void* stack_location);

/* Indicates an inbound connection offer from address:port (host order) on a listening address
 * file: the client's connect handler answers, and its accept request, if any, is completed.
 * Returns the handler's status (STATUS_DATA_NOT_ACCEPTED without a handler). */
NTSTATUS SimTransport_IndicateConnect(PFILE_OBJECT address_file, uint32_t address, uint16_t port);
/* Indicates a disconnect of the connection with the client context on the address file. */
NTSTATUS SimTransport_IndicateDisconnect(PFILE_OBJECT address_file, void* connection_context);
/* Indicates received bytes on a connection / a datagram from address:port on an address file. */
NTSTATUS SimTransport_IndicateReceive(PFILE_OBJECT address_file, void* connection_context,
                                      uint32_t bytes);
NTSTATUS SimTransport_IndicateDatagram(PFILE_OBJECT address_file, uint32_t address, uint16_t port,
                                       uint32_t bytes);
/* The same through the chained-receive handlers (the data stays the transport's until the
 * client returns it). */
NTSTATUS SimTransport_IndicateChainedReceive(PFILE_OBJECT address_file, void* connection_context,
                                             uint32_t bytes);
NTSTATUS SimTransport_IndicateChainedDatagram(PFILE_OBJECT address_file, uint32_t address,
                                              uint16_t port, uint32_t bytes);

#ifdef __cplusplus
}
#endif

#endif
