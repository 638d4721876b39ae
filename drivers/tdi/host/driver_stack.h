#pragma once
// The driver stack of the TDI filter host: the kernel layer, the simulated transport and the
// filter driver over it, loaded once per process, and the transport requests that stand for a
// program's socket calls.
//
// Every request runs in the calling thread, attached to the program's process (its id and image
// name), at PASSIVE_LEVEL, as the program's own call would; a request the driver holds for a
// verdict blocks that thread until the service answers or the time-out passes.
//
// Threads: any thread may use any function; one TdiSocket is used by one thread at a time.

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "drivers/ntk/ntk_io.h"

namespace nfx::tdi_host {

// Loads the stack once (later calls return the first result): STATUS_SUCCESS, or the failing
// load's status. message_tag: the identification text the driver expects (empty: its default).
[[nodiscard]] NTSTATUS LoadDriverStack(const std::string& message_tag = {});

// The process a request comes from.
struct Caller {
    std::uint32_t pid = 0;
    std::string image;  // base name, cut to 15 characters by the kernel layer
    // The user the process runs as (its real uid): whose share of the driver's event ring its
    // events count in. 0xFFFFFFFF: none named (counted as the system's).
    std::uint32_t user = 0xFFFFFFFF;
};

// One exchange with the control device "\\.\NFXTDI" (device-control code `code`, the buffer in
// and out): the request's status. The caller's thread is attached to `caller` for it.
[[nodiscard]] NTSTATUS ControlDevice(const Caller& caller, std::uint32_t code,
                                     std::span<std::uint8_t> in_out, std::uint32_t input_length);

// Process start and exit as the process-creation callbacks see them.
void ProcessStarted(std::uint32_t parent, std::uint32_t pid);
void ProcessExited(std::uint32_t parent, std::uint32_t pid);

// A program's socket: a transport address (and, for TCP, a connection endpoint associated with
// it) opened on the transport's device through the filter. Addresses and ports in host order.
class TdiSocket {
public:
    enum class Kind { kTcp, kUdp, kRaw };
    // Opens the address (and the connection): its status; the socket is usable only on success.
    // A raw socket is opened for the IP protocol `raw_protocol`.
    [[nodiscard]] static NTSTATUS Open(const Caller& caller, Kind kind, std::uint32_t address,
                                       std::uint16_t port, std::unique_ptr<TdiSocket>& out,
                                       std::uint32_t raw_protocol = 0);
    ~TdiSocket();  // closes what is open (the driver reports CLOSE_SOCKET)
    TdiSocket(const TdiSocket&) = delete;
    TdiSocket& operator=(const TdiSocket&) = delete;

    [[nodiscard]] NTSTATUS Connect(std::uint32_t address, std::uint16_t port);
    // Accepts on the connection the inbound connection from address:port (an accept request).
    [[nodiscard]] NTSTATUS Accept(std::uint32_t address, std::uint16_t port);
    // Sets a connect handler that refuses every offer (it marks the address listening) and
    // issues a listen request.
    [[nodiscard]] NTSTATUS Listen();
    // Sets the address's connect handler (a client's, called by the transport for each offer).
    [[nodiscard]] NTSTATUS SetConnectHandler(PTDI_IND_CONNECT handler, void* context);
    // Sets (or, with a null handler, clears) the address's event handler of type `type`.
    [[nodiscard]] NTSTATUS SetEventHandler(std::uint32_t type, PTDI_EVENT_HANDLER handler,
                                           void* context);
    [[nodiscard]] NTSTATUS Send(std::uint32_t bytes);
    [[nodiscard]] NTSTATUS Receive(std::uint32_t bytes);
    [[nodiscard]] NTSTATUS SendTo(std::uint32_t address, std::uint16_t port, std::uint32_t bytes);
    [[nodiscard]] NTSTATUS ReceiveFrom(std::uint32_t address, std::uint16_t port,
                                       std::uint32_t bytes);
    [[nodiscard]] NTSTATUS Disconnect();
    // Sends through the direct-send handler the transport gave (through the filter's hook).
    [[nodiscard]] NTSTATUS DirectSend();
    // Closes the connection endpoint and the address now.
    void Close();

    [[nodiscard]] PFILE_OBJECT address_file() const { return address_file_; }
    [[nodiscard]] PFILE_OBJECT connection_file() const { return connection_file_; }
    [[nodiscard]] void* connection_context() const { return context_; }
    [[nodiscard]] const Caller& caller() const { return caller_; }

private:
    TdiSocket() = default;
    NTSTATUS Request(PFILE_OBJECT file, std::uint8_t minor, const IO_STACK_LOCATION& parameters);
    NTSTATUS Stream(std::uint8_t minor, std::uint32_t bytes);
    NTSTATUS Datagram(std::uint8_t minor, std::uint32_t address, std::uint16_t port,
                      std::uint32_t bytes);

    Caller caller_;
    Kind kind_ = Kind::kTcp;
    HANDLE32 address_handle_ = 0, connection_handle_ = 0;
    PFILE_OBJECT address_file_ = nullptr, connection_file_ = nullptr;
    void* context_ = nullptr;
};

}  // namespace nfx::tdi_host
