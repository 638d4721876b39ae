#pragma once
// How a client reaches the filter engine's device "nfxdrvs": a Unix seqpacket socket in the run
// folder, one request and one reply per control call. The request carries the control code, the
// input bytes and the room the caller has for output; the reply the byte count the device
// returned and those output bytes. Inputs and outputs larger than kInlineLimit travel in a memfd
// attached to the message (SCM_RIGHTS), which the receiver reads once with pread into its own
// memory. A reply to the shared-buffer code carries the buffer's memfd (sealed: it can be mapped
// but never shrunk or grown). Events are eventfds the client hands over with kOpenEvent; the
// handle the reply carries is what the control records name.
//
// All integers are little-endian. Every function here is safe to call from any thread on its
// own socket; a socket is used by one thread at a time.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace nfx::nfxsdk::device {

// The socket's name in the run folder.
inline constexpr char kSocketName[] = "nfxdrvs.sock";

struct RequestHeader {
    std::uint32_t code;
    std::uint32_t in_size;
    std::uint32_t out_size;
    std::uint32_t flags;  // kInFd
};
struct ReplyHeader {
    std::uint32_t status;  // kStatusOk, or why the request was not run
    std::uint32_t bytes;   // bytes the device returned (may exceed the output sent)
    std::uint32_t out_size;
    std::uint32_t flags;  // kOutFd, kBufferFd
};
static_assert(sizeof(RequestHeader) == 16 && sizeof(ReplyHeader) == 16);

inline constexpr std::uint32_t kInFd = 1;      // request: the input is in the attached memfd
inline constexpr std::uint32_t kOutFd = 1;     // reply: the output is in the attached memfd
inline constexpr std::uint32_t kBufferFd = 2;  // reply: the attached fd is a shared buffer

inline constexpr std::uint32_t kStatusOk = 0;
inline constexpr std::uint32_t kStatusBadRequest = 1;  // malformed, or a size beyond the limits

// Endpoint codes beside the control codes: kOpenEvent takes an attached eventfd and returns its
// handle (u32); kCloseEvent takes a handle (u32 input) and closes it.
inline constexpr std::uint32_t kOpenEvent = 0x4E460001u;
inline constexpr std::uint32_t kCloseEvent = 0x4E460002u;

inline constexpr std::size_t kInlineLimit = 48 * 1024;
// The largest request: a filter list of an adapter's 255 groups with 3,000 host names of 63
// characters each (about 51 MB) fits.
inline constexpr std::uint32_t kMaxInput = 64u << 20;
inline constexpr std::uint32_t kMaxOutput = 16u << 20;

// One received message: the header, the payload (inline, or read from the attached memfd), and
// an attached fd that is not the payload (-1 when none; the receiver owns it).
struct Message {
    std::uint8_t header[16];
    std::vector<std::uint8_t> payload;
    int fd = -1;
};

// Sends the 16-byte header and the payload in one message. A payload above kInlineLimit goes in
// a new memfd, and bit 0 of the header's flags word (offset 12) is set to say so; the payload
// size is written at size_at. extra_fd (>= 0) is attached when the payload is inline. False when
// the send failed or extra_fd could not go with a memfd payload.
[[nodiscard]] bool Send(int socket, std::uint8_t header[16], std::size_t size_at,
                        std::span<const std::uint8_t> payload, int extra_fd);

// Receives one message sent by Send: the payload size is read at size_at and must not exceed
// max_payload. nullopt at the end of the stream, on a malformed message (truncated, sizes that
// disagree, a memfd shorter than declared) or a payload too large; no fd is left open then.
[[nodiscard]] std::optional<Message> Receive(int socket, std::size_t size_at,
                                             std::uint32_t max_payload);

// The socket path in the run folder in force.
std::string SocketPath();

}  // namespace nfx::nfxsdk::device
