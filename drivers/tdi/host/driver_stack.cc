/*
 * Turns a program's socket calls and the service's control calls into IRPs for the driver, issued
 * under the calling program's identity. LoadDriverStack must have succeeded first, since the
 * device lookups and opens here go to what it loaded. Opening a socket gives it an address file
 * and, for a stream, a connection file associated with it; later calls fill a stack location and
 * pass through Request, which sends the IRP and waits. Request does not attach to the program's
 * process itself, so each method does so before calling it.
 */
#include "drivers/tdi/host/driver_stack.h"

#include <arpa/inet.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "drivers/tdi/host/sim_transport.h"
#include "drivers/tdi/tdi.h"

namespace nfx::tdi_host {
namespace {

// Attaches the calling thread to a program's process for one request.
class Attached {
public:
    explicit Attached(const Caller& caller) {
        NtkAttachProcessAs(caller.pid, caller.image.c_str(), caller.user);
    }
    ~Attached() { NtkDetachProcess(); }
    // Not copyable, because a copy would detach a second time for one attach.
    Attached(const Attached&) = delete;
    Attached& operator=(const Attached&) = delete;
};

// Opens a device with one extended attribute that says what the file stands for, and takes a
// reference to its file object. The calling thread must already be attached to the program.
NTSTATUS OpenFile(const char* device, const char* ea_name, const void* value,
                  std::uint16_t value_length, HANDLE32& handle, PFILE_OBJECT& file) {
    std::uint8_t ea[128];
    const std::size_t ea_length = NtkBuildEa(ea_name, value, value_length, ea, sizeof ea);
    NTSTATUS status = ZwCreateFile(&handle, 0, device, ea, static_cast<std::uint32_t>(ea_length));
    if (!NT_SUCCESS(status)) return status;
    status = NtkReferenceFileByHandle(handle, UserMode, &file);
    // Close looks at the file pointers and not at the handles, so a handle left without its file
    // object would never be closed.
    if (!NT_SUCCESS(status)) (void)ZwClose(handle);
    return status;
}

// Source of connection contexts, distinct for each stream socket and never null: the first gets
// 0x10000, the second 0x10010. They are only labels; nothing here dereferences them.
std::atomic<std::uintptr_t> next_context{0x10000};

}  // namespace

// Loads once per process. Later or concurrent calls get the first call's result, a failure
// included, and their message_tag is ignored.
NTSTATUS LoadDriverStack(const std::string& message_tag) {
    static std::once_flag once;
    static NTSTATUS result = STATUS_SUCCESS;
    std::call_once(once, [&] {
        if (NtkStart() != 0) {
            result = STATUS_INSUFFICIENT_RESOURCES;
            return;
        }
        result = SimTransport_Load();
        if (!NT_SUCCESS(result)) return;
        // Set before the driver loads, so that the tag is already in place when DriverEntry runs.
        if (!message_tag.empty()) NfxTdi_SetMessageTag(message_tag.c_str());
        PDRIVER_OBJECT driver = nullptr;
        result = NtkLoadDriver("\\Driver\\nfxtdi", DriverEntry, &driver);
    });
    return result;
}

// One buffer serves both ways: the first input_length bytes of in_out are the request, and the
// whole span is room for the answer, which overwrites it. With a 64-byte span and input_length 16,
// the driver sees 16 bytes of input and 64 of output.
NTSTATUS ControlDevice(const Caller& caller, std::uint32_t code, std::span<std::uint8_t> in_out,
                       std::uint32_t input_length) {
    PDEVICE_OBJECT device = NtkFindDevice("\\DosDevices\\NFXTDI");
    if (device == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
    Attached attached(caller);
    PIRP irp = IoAllocateIrp(device->StackSize);
    if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    irp->AssociatedIrp.SystemBuffer = in_out.data();
    irp->SystemBufferLength = static_cast<std::uint32_t>(in_out.size());
    irp->RequestorMode = UserMode;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = code;
    next->Parameters.DeviceIoControl.InputBufferLength = input_length;
    next->Parameters.DeviceIoControl.OutputBufferLength = static_cast<std::uint32_t>(in_out.size());
    const NTSTATUS status = NtkCallDriverAndWait(device, irp);
    IoFreeIrp(irp);
    return status;
}

void ProcessStarted(std::uint32_t parent, std::uint32_t pid) { NtkNotifyProcess(parent, pid, 1); }
void ProcessExited(std::uint32_t parent, std::uint32_t pid) { NtkNotifyProcess(parent, pid, 0); }

// Address and port are in host order. `out` is set only on full success; on an early return the
// partly opened socket is destroyed and its destructor closes what was opened.
NTSTATUS TdiSocket::Open(const Caller& caller, Kind kind, std::uint32_t address, std::uint16_t port,
                         std::unique_ptr<TdiSocket>& out, std::uint32_t raw_protocol) {
    std::unique_ptr<TdiSocket> socket(new TdiSocket);
    socket->caller_ = caller;
    socket->kind_ = kind;
    // Declared after `socket`, so on a failed open this attachment ends before the socket's
    // destructor attaches again to close its files.
    Attached attached(caller);
    // raw_protocol matters only for the raw kind, where it becomes the last part of the name: 1
    // gives \Device\RawIp\1.
    std::string device = kind == Kind::kTcp   ? "\\Device\\Tcp"
                         : kind == Kind::kUdp ? "\\Device\\Udp"
                                              : "\\Device\\RawIp\\" + std::to_string(raw_protocol);
    std::uint8_t transport[NTK_TA_IP_ADDRESS_SIZE];
    NtkBuildIpTransportAddress(htonl(address), htons(port), transport);
    NTSTATUS status = OpenFile(device.c_str(), TDI_TRANSPORT_ADDRESS_EA, transport,
                               sizeof transport, socket->address_handle_, socket->address_file_);
    if (!NT_SUCCESS(status)) return status;
    if (kind == Kind::kTcp) {
        // The attribute's value is the context itself, not what it points to, hence the address
        // and size of the member in the open below.
        socket->context_ = reinterpret_cast<void*>(next_context.fetch_add(16));
        status =
            OpenFile("\\Device\\Tcp", TDI_CONNECTION_CONTEXT_EA, &socket->context_,
                     sizeof socket->context_, socket->connection_handle_, socket->connection_file_);
        if (!NT_SUCCESS(status)) return status;
        // A connection file has no local end of its own; associating it ties it to the address
        // opened above, so both files must exist by now.
        IO_STACK_LOCATION parameters{};
        parameters.Parameters.Associate.AddressHandle = socket->address_handle_;
        parameters.Parameters.Associate.AddressObject = socket->address_file_;
        status = socket->Request(socket->connection_file_, TDI_ASSOCIATE_ADDRESS, parameters);
        if (!NT_SUCCESS(status)) return status;
    }
    out = std::move(socket);
    return STATUS_SUCCESS;
}

TdiSocket::~TdiSocket() { Close(); }

// May be called again, and runs once more from the destructor: the cleared pointers make a repeat
// close nothing. The connection goes before the address it is associated with.
void TdiSocket::Close() {
    Attached attached(caller_);
    if (connection_file_ != nullptr) {
        ObDereferenceObject(connection_file_);
        (void)ZwClose(connection_handle_);
        connection_file_ = nullptr;
    }
    if (address_file_ != nullptr) {
        ObDereferenceObject(address_file_);
        (void)ZwClose(address_handle_);
        address_file_ = nullptr;
    }
}

// Only the Parameters part of `parameters` is used; the function codes and file object are set
// here. The call waits for completion, which lets callers point into their own stack frames.
NTSTATUS TdiSocket::Request(PFILE_OBJECT file, std::uint8_t minor,
                            const IO_STACK_LOCATION& parameters) {
    // Also the answer to stream calls on a datagram or raw socket, which has no connection file,
    // and to calls after Close.
    if (file == nullptr) return STATUS_INVALID_HANDLE;
    PDEVICE_OBJECT device = IoGetRelatedDeviceObject(file);
    PIRP irp = IoAllocateIrp(device->StackSize);
    if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    irp->RequestorMode = UserMode;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->MinorFunction = minor;
    next->FileObject = file;
    next->Parameters = parameters.Parameters;
    const NTSTATUS status = NtkCallDriverAndWait(device, irp);
    IoFreeIrp(irp);
    return status;
}

namespace {
// Connection information naming one IP address; the address bytes live in the object.
struct RemoteInformation {
    std::uint8_t address[NTK_TA_IP_ADDRESS_SIZE];
    TDI_CONNECTION_INFORMATION information{};
    RemoteInformation(std::uint32_t ip, std::uint16_t port) {
        NtkBuildIpTransportAddress(htonl(ip), htons(port), address);
        information.RemoteAddressLength = sizeof address;
        information.RemoteAddress = address;
    }
};
}  // namespace

NTSTATUS TdiSocket::Connect(std::uint32_t address, std::uint16_t port) {
    Attached attached(caller_);
    RemoteInformation remote(address, port);
    IO_STACK_LOCATION parameters{};
    parameters.Parameters.Connect.RequestConnectionInformation = &remote.information;
    return Request(connection_file_, TDI_CONNECT, parameters);
}

// Same shape as Connect, with the peer's address as the remote end; only the minor function
// differs.
NTSTATUS TdiSocket::Accept(std::uint32_t address, std::uint16_t port) {
    Attached attached(caller_);
    RemoteInformation remote(address, port);
    IO_STACK_LOCATION parameters{};
    parameters.Parameters.Connect.RequestConnectionInformation = &remote.information;
    return Request(connection_file_, TDI_ACCEPT, parameters);
}

namespace {
// Turns away each connection offered to a listening socket, so Listen puts the listen request to
// the driver without ever taking a connection through this handler.
NTSTATUS RefuseOffers(void*, int32_t, void*, int32_t, void*, int32_t, void*, void**, PIRP*) {
    return STATUS_DATA_NOT_ACCEPTED;
}
}  // namespace

NTSTATUS TdiSocket::SetConnectHandler(PTDI_IND_CONNECT handler, void* context) {
    return SetEventHandler(TDI_EVENT_CONNECT, reinterpret_cast<PTDI_EVENT_HANDLER>(handler),
                           context);
}

// Handlers belong to the address file, not the connection, so this also works for sockets that
// have no connection file.
NTSTATUS TdiSocket::SetEventHandler(std::uint32_t type, PTDI_EVENT_HANDLER handler, void* context) {
    Attached attached(caller_);
    IO_STACK_LOCATION parameters{};
    parameters.Parameters.SetEvent.EventType = static_cast<std::int32_t>(type);
    parameters.Parameters.SetEvent.EventHandler = handler;
    parameters.Parameters.SetEvent.EventContext = context;
    return Request(address_file_, TDI_SET_EVENT_HANDLER, parameters);
}

NTSTATUS TdiSocket::Listen() {
    // The handler goes in first, so a refusal there ends the listen before TDI_LISTEN is sent.
    // That call attaches and detaches by itself, which is why this method attaches only
    // afterwards.
    const NTSTATUS status = SetConnectHandler(&RefuseOffers, this);
    if (!NT_SUCCESS(status)) return status;
    Attached attached(caller_);
    IO_STACK_LOCATION listen{};
    return Request(connection_file_, TDI_LISTEN, listen);
}

// Sends and receives both carry their length in the Send parameters. No data goes with the
// request, just the byte count.
NTSTATUS TdiSocket::Stream(std::uint8_t minor, std::uint32_t bytes) {
    Attached attached(caller_);
    IO_STACK_LOCATION parameters{};
    parameters.Parameters.Send.Length = bytes;
    return Request(connection_file_, minor, parameters);
}

// As with Stream, one layout serves both directions, and the remote end is given for receives too.
NTSTATUS TdiSocket::Datagram(std::uint8_t minor, std::uint32_t address, std::uint16_t port,
                             std::uint32_t bytes) {
    Attached attached(caller_);
    RemoteInformation remote(address, port);
    IO_STACK_LOCATION parameters{};
    parameters.Parameters.Datagram.SendLength = bytes;
    parameters.Parameters.Datagram.SendDatagramInformation = &remote.information;
    return Request(address_file_, minor, parameters);
}

NTSTATUS TdiSocket::Send(std::uint32_t bytes) { return Stream(TDI_SEND, bytes); }
NTSTATUS TdiSocket::Receive(std::uint32_t bytes) { return Stream(TDI_RECEIVE, bytes); }
NTSTATUS TdiSocket::SendTo(std::uint32_t address, std::uint16_t port, std::uint32_t bytes) {
    return Datagram(TDI_SEND_DATAGRAM, address, port, bytes);
}
NTSTATUS TdiSocket::ReceiveFrom(std::uint32_t address, std::uint16_t port, std::uint32_t bytes) {
    return Datagram(TDI_RECEIVE_DATAGRAM, address, port, bytes);
}

NTSTATUS TdiSocket::Disconnect() {
    Attached attached(caller_);
    IO_STACK_LOCATION parameters{};
    return Request(connection_file_, TDI_DISCONNECT, parameters);
}

// Sends by the fast path: asks the driver for its direct send handler, then calls that handler
// instead of issuing a send request. Needs an open stream socket.
NTSTATUS TdiSocket::DirectSend() {
    Attached attached(caller_);
    PDEVICE_OBJECT device = IoGetRelatedDeviceObject(connection_file_);
    PTDI_DIRECT_SEND handler = nullptr;
    PIRP query = IoAllocateIrp(device->StackSize);
    if (query == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    // The answer is a function pointer written straight into `handler`, which stays null if the
    // driver succeeds without giving one; that case is reported as STATUS_UNSUCCESSFUL.
    query->AssociatedIrp.SystemBuffer = &handler;
    query->SystemBufferLength = sizeof handler;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(query);
    next->MajorFunction = IRP_MJ_DEVICE_CONTROL;
    next->FileObject = connection_file_;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_TDI_QUERY_DIRECT_SEND_HANDLER;
    NTSTATUS status = NtkCallDriverAndWait(device, query);
    IoFreeIrp(query);
    if (!NT_SUCCESS(status)) return status;
    if (handler == nullptr) return STATUS_UNSUCCESSFUL;
    // The handler is called in place of a send request, with the transport's stack location.
    PIRP send = IoAllocateIrp(1);
    if (send == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    // This IRP does not go through the usual driver call, which would select the stack location,
    // so the single location is made current by hand before the handler sees it.
    send->CurrentLocation = 1;
    send->CurrentStackLocation = send->Stack;
    send->Stack[0].MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    send->Stack[0].MinorFunction = TDI_SEND;
    send->Stack[0].FileObject = connection_file_;
    status = handler(send, send->Stack);
    IoFreeIrp(send);
    return status;
}

}  // namespace nfx::tdi_host
