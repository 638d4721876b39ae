#pragma once
// The processor on which the kernel last received a frame for a packet socket. A small socket
// filter on the socket passes every frame whole and, as it does, writes the number of the
// processor it runs on (the one whose receive work queued the frame, and which woke the socket's
// reader) into a word this process maps, so the reader learns it without a system call.
//
// Threads: Attach and the destructor on the socket's owner thread; Latest on any thread.

#include <cstdint>
#include <memory>

namespace nfx::vxd {

class ReceiveProcessor {
public:
    // Attaches the filter to the packet socket `fd`. nullptr when the kernel refuses (no eBPF
    // socket filters, no privilege for them): the socket is left as it was.
    static std::unique_ptr<ReceiveProcessor> Attach(int fd);
    ~ReceiveProcessor();  // unmaps the word; the filter stays with the socket until it closes
    ReceiveProcessor(const ReceiveProcessor&) = delete;
    ReceiveProcessor& operator=(const ReceiveProcessor&) = delete;

    // The processor of the latest frame received; -1 before the first.
    int Latest() const;

private:
    ReceiveProcessor() = default;

    std::uint32_t* word_ = nullptr;  // the filter's map value, mapped shared
    std::size_t mapped_ = 0;
};

}  // namespace nfx::vxd
