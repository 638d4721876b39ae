#pragma once
// A TCP listener on 127.0.0.2 (an ephemeral port) whose own thread accepts and closes every
// connection, for the connect benches: the connects they time end at this listener. Made and
// destroyed on the bench's main thread; the acceptor thread is the object's own.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace nfx::bench {

class LoopbackListener {
public:
    LoopbackListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        address_.sin_family = AF_INET;
        address_.sin_addr.s_addr = htonl(0x7F000002);
        socklen_t length = sizeof address_;
        if (fd_ < 0 ||
            ::bind(fd_, reinterpret_cast<const sockaddr*>(&address_), sizeof address_) != 0 ||
            ::listen(fd_, 512) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address_), &length) != 0) {
            return;
        }
        ok_ = true;
        acceptor_ = std::thread([this] {
            while (!stop_) {
                const int fd = ::accept(fd_, nullptr, nullptr);
                if (fd >= 0) ::close(fd);
            }
        });
    }
    ~LoopbackListener() {
        stop_ = true;
        if (fd_ >= 0) {
            ::shutdown(fd_, SHUT_RDWR);
            ::close(fd_);
        }
        if (acceptor_.joinable()) {
            // Wakes an accept the shutdown did not end.
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            (void)::connect(fd, reinterpret_cast<const sockaddr*>(&address_), sizeof address_);
            ::close(fd);
            acceptor_.join();
        }
    }
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    bool ok() const { return ok_; }
    int port() const { return ntohs(address_.sin_port); }

private:
    int fd_ = -1;
    sockaddr_in address_{};
    std::atomic<bool> stop_{false};
    bool ok_ = false;
    std::thread acceptor_;
};

}  // namespace nfx::bench
