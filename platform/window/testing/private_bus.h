#pragma once
// A private message bus for tests (a dbus-daemon of the test's own, ended with the object) and a
// client of it that can own names and send logind's signals. The tests skip when dbus-daemon is
// not installed.

#include <dbus/dbus.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/clock.h"

extern char** environ;

namespace nfx::window::testing {

// A private message bus, ended when the test ends.
class PrivateBus {
public:
    PrivateBus() {
        folder_ = std::filesystem::path("/tmp") / ("nfx_bus_" + std::to_string(::getpid()));
        std::filesystem::create_directories(folder_);
        address_ = "unix:path=" + (folder_ / "bus").string();
        const std::string address_option = "--address=" + address_;
        const char* argv[] = {"dbus-daemon",          "--session", "--nofork", "--nopidfile",
                              address_option.c_str(), nullptr};
        if (::posix_spawnp(&pid_, "dbus-daemon", nullptr, nullptr, const_cast<char**>(argv),
                           environ) != 0) {
            pid_ = -1;
            return;
        }
        // The socket's file is there from its bind, before the daemon listens: up once a
        // connection is taken.
        const std::uint64_t until = platform::TickCount64() + platform::ScaleTimeout(10000);
        while (!Listening() && platform::TickCount64() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    ~PrivateBus() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
    [[nodiscard]] bool up() const { return pid_ > 0 && Listening(); }
    [[nodiscard]] const std::string& address() const { return address_; }

private:
    [[nodiscard]] bool Listening() const {
        const std::string path = (folder_ / "bus").string();
        sockaddr_un address{};
        if (path.size() >= sizeof address.sun_path) return false;
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        const bool taken =
            ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
        return taken;
    }

    std::filesystem::path folder_;
    std::string address_;
    pid_t pid_ = -1;
};

// A client of the bus: sends signals as logind does, from whatever name it owns.
class BusClient {
public:
    explicit BusClient(const std::string& address) {
        DBusError e;
        dbus_error_init(&e);
        bus_ = dbus_connection_open_private(address.c_str(), &e);
        if (bus_ != nullptr && !dbus_bus_register(bus_, &e)) Close();
        dbus_error_free(&e);
    }
    ~BusClient() { Close(); }
    [[nodiscard]] bool ok() const { return bus_ != nullptr; }
    bool Own(const char* name) {
        const int r = dbus_bus_request_name(bus_, name, DBUS_NAME_FLAG_DO_NOT_QUEUE, nullptr);
        return r == DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER;
    }
    // A signal of logind's manager, broadcast or sent to destination; the arguments as given.
    void Signal(const char* member, int type, const void* value, const char* destination = nullptr,
                const char* path_argument = nullptr) {
        DBusMessage* m = dbus_message_new_signal("/org/freedesktop/login1",
                                                 "org.freedesktop.login1.Manager", member);
        if (destination != nullptr) dbus_message_set_destination(m, destination);
        if (path_argument != nullptr) {
            dbus_message_append_args(m, type, value, DBUS_TYPE_OBJECT_PATH, &path_argument,
                                     DBUS_TYPE_INVALID);
        } else {
            dbus_message_append_args(m, type, value, DBUS_TYPE_INVALID);
        }
        dbus_connection_send(bus_, m, nullptr);
        dbus_message_unref(m);
    }
    // Returns once the bus has handled everything sent before (it answers in order).
    void RoundTrip() {
        DBusMessage* call = dbus_message_new_method_call(
            "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId");
        DBusMessage* reply = dbus_connection_send_with_reply_and_block(bus_, call, 5000, nullptr);
        dbus_message_unref(call);
        if (reply != nullptr) dbus_message_unref(reply);
    }
    // The unique names on the bus other than this client's.
    std::vector<std::string> OtherConnections() {
        DBusMessage* call = dbus_message_new_method_call(
            "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames");
        DBusMessage* reply = dbus_connection_send_with_reply_and_block(bus_, call, 5000, nullptr);
        dbus_message_unref(call);
        std::vector<std::string> names;
        if (reply == nullptr) return names;
        char** list = nullptr;
        int count = 0;
        if (dbus_message_get_args(reply, nullptr, DBUS_TYPE_ARRAY, DBUS_TYPE_STRING, &list, &count,
                                  DBUS_TYPE_INVALID)) {
            for (int i = 0; i < count; ++i) {
                if (list[i][0] == ':' && std::string(list[i]) != dbus_bus_get_unique_name(bus_))
                    names.emplace_back(list[i]);
            }
            dbus_free_string_array(list);
        }
        dbus_message_unref(reply);
        return names;
    }

private:
    void Close() {
        if (bus_ == nullptr) return;
        dbus_connection_close(bus_);
        dbus_connection_unref(bus_);
        bus_ = nullptr;
    }
    DBusConnection* bus_ = nullptr;
};

}  // namespace nfx::window::testing
