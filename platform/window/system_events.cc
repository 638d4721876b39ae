/*
 * Listens for logind's signals on a private bus connection and hands them on as SystemEvents from
 * a listener thread. Start does the blocking setup on the caller's thread (connect, register,
 * match rules, owner lookup), then fills the members and launches Listen. Listen pops messages,
 * Connection::Take filters and translates them, and the handler gets what remains. Stop wakes the
 * thread through the eventfd and joins it before releasing what Listen uses, so the members need
 * no lock. SystemEventMessages is a separate, stateless mapping from an event to window messages.
 */
#include "platform/window/system_events.h"

#include <dbus/dbus.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace nfx::window {
namespace {

constexpr const char* kLogindName = "org.freedesktop.login1";
constexpr const char* kLogindPath = "/org/freedesktop/login1";
constexpr const char* kManagerInterface = "org.freedesktop.login1.Manager";
constexpr const char* kBusName = "org.freedesktop.DBus";
// Replies of the bus during Start: a bus that takes longer is not one to rely on.
constexpr int kBusReplyMs = 5000;

// Frees the DBusError on each return path. Copying is deleted because two copies would free the
// same strings.
struct Error {
    DBusError e;
    Error() { dbus_error_init(&e); }
    ~Error() { dbus_error_free(&e); }
    Error(const Error&) = delete;
    Error& operator=(const Error&) = delete;
    [[nodiscard]] bool set() const { return dbus_error_is_set(&e) != 0; }
    [[nodiscard]] std::string text() const {
        return std::string(e.name != nullptr ? e.name : "") + ": " +
               (e.message != nullptr ? e.message : "");
    }
};

// The owner of logind's name now ("" when nobody owns it); nullopt when the bus does not answer.
std::optional<std::string> NameOwner(DBusConnection* connection, std::string& error) {
    DBusMessage* call =
        dbus_message_new_method_call(kBusName, "/org/freedesktop/DBus", kBusName, "GetNameOwner");
    if (call == nullptr) return std::nullopt;
    const char* name = kLogindName;
    Error e;
    DBusMessage* reply = nullptr;
    // If appending fails for lack of memory, reply stays null and e unset, which ends below as "no
    // answer to GetNameOwner".
    if (dbus_message_append_args(call, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID)) {
        reply = dbus_connection_send_with_reply_and_block(connection, call, kBusReplyMs, &e.e);
    }
    dbus_message_unref(call);
    if (reply == nullptr) {
        // An unowned name comes back as an error reply. It is the ordinary case of logind not
        // running yet, so it becomes an empty owner and Start goes on.
        if (e.set() && std::strcmp(e.e.name, DBUS_ERROR_NAME_HAS_NO_OWNER) == 0) return "";
        error = e.set() ? e.text() : "no answer to GetNameOwner";
        return std::nullopt;
    }
    const char* owner = nullptr;
    std::optional<std::string> result;
    if (dbus_message_get_args(reply, &e.e, DBUS_TYPE_STRING, &owner, DBUS_TYPE_INVALID)) {
        // owner points into reply, so it is copied into the string before the unref below.
        result = owner;
    } else {
        error = e.text();
    }
    dbus_message_unref(reply);
    return result;
}

}  // namespace

std::vector<Message> SystemEventMessages(const SystemEvent& event) {
    switch (event.kind) {
        case SystemEvent::Kind::kSuspend:
            return {{kWmPowerBroadcast, kPbtQuerySuspend, 0}, {kWmPowerBroadcast, kPbtSuspend, 0}};
        case SystemEvent::Kind::kResume:
            return {{kWmPowerBroadcast, kPbtResumeAutomatic, 0}};
        case SystemEvent::Kind::kShutdown:
            return {{kWmQueryEndSession, 0, 0}, {kWmEndSession, 1, 0}};
        case SystemEvent::Kind::kShutdownCancelled:
        case SystemEvent::Kind::kSessionNew:
        case SystemEvent::Kind::kSessionRemoved:
            break;
    }
    return {};
}

std::string SystemBusAddress() {
    const char* address = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    return address != nullptr && *address != '\0' ? address
                                                  : "unix:path=/run/dbus/system_bus_socket";
}

// libdbus wants a private connection closed before its last reference is dropped. The destructor
// also covers a Start that fails halfway, when the connection is still a local there.
struct LogindEvents::Connection {
    DBusConnection* bus = nullptr;
    std::string logind_owner;  // the unique name whose signals count; "" while nobody owns it
    ~Connection() {
        if (bus != nullptr) {
            dbus_connection_close(bus);
            dbus_connection_unref(bus);
        }
    }
    // The event a signal stands for; nullopt for anything else (also a signal of logind's
    // interface from another sender, or with other arguments).
    std::optional<SystemEvent> Take(DBusMessage* message);
};

// Owner changes update logind_owner and yield no event; other signals are measured against it. Say
// the bus reports new owner ":1.7": a PrepareForSleep from ":1.9" is then dropped and one from
// ":1.7" counts. When logind exits, the new owner is "" and signals are dropped until the name is
// owned again.
std::optional<SystemEvent> LogindEvents::Connection::Take(DBusMessage* message) {
    if (dbus_message_get_type(message) != DBUS_MESSAGE_TYPE_SIGNAL) return std::nullopt;
    const char* sender = dbus_message_get_sender(message);
    if (sender == nullptr) return std::nullopt;
    Error e;
    if (dbus_message_is_signal(message, kBusName, "NameOwnerChanged")) {
        const char* name = nullptr;
        const char* old_owner = nullptr;
        const char* new_owner = nullptr;
        // The bus signs its own signals with its well-known name, while a client's carry the
        // client's unique name. The order of the tests matters: name is set only once the
        // arguments have been read.
        if (std::strcmp(sender, kBusName) == 0 &&
            dbus_message_get_args(message, &e.e, DBUS_TYPE_STRING, &name, DBUS_TYPE_STRING,
                                  &old_owner, DBUS_TYPE_STRING, &new_owner, DBUS_TYPE_INVALID) &&
            std::strcmp(name, kLogindName) == 0) {
            logind_owner = new_owner;
        }
        return std::nullopt;
    }
    // Messages addressed directly to this connection arrive whatever the match rules say, so
    // sender and path are checked again here.
    if (logind_owner.empty() || logind_owner != sender ||
        !dbus_message_has_path(message, kLogindPath)) {
        return std::nullopt;
    }
    SystemEvent event;
    dbus_bool_t flag = FALSE;
    const char* id = nullptr;
    const char* path = nullptr;
    if (dbus_message_is_signal(message, kManagerInterface, "PrepareForSleep")) {
        if (!dbus_message_get_args(message, &e.e, DBUS_TYPE_BOOLEAN, &flag, DBUS_TYPE_INVALID))
            return std::nullopt;
        event.kind = flag ? SystemEvent::Kind::kSuspend : SystemEvent::Kind::kResume;
    } else if (dbus_message_is_signal(message, kManagerInterface, "PrepareForShutdown")) {
        if (!dbus_message_get_args(message, &e.e, DBUS_TYPE_BOOLEAN, &flag, DBUS_TYPE_INVALID))
            return std::nullopt;
        event.kind = flag ? SystemEvent::Kind::kShutdown : SystemEvent::Kind::kShutdownCancelled;
    } else {
        const bool added = dbus_message_is_signal(message, kManagerInterface, "SessionNew");
        if (!added && !dbus_message_is_signal(message, kManagerInterface, "SessionRemoved"))
            return std::nullopt;
        // path is fetched to require the string plus object path signature; its value is not used.
        if (!dbus_message_get_args(message, &e.e, DBUS_TYPE_STRING, &id, DBUS_TYPE_OBJECT_PATH,
                                   &path, DBUS_TYPE_INVALID)) {
            return std::nullopt;
        }
        event.kind = added ? SystemEvent::Kind::kSessionNew : SystemEvent::Kind::kSessionRemoved;
        // The id is copied because Listen drops the message before it calls the handler.
        event.session_id = id;
    }
    return event;
}

LogindEvents::LogindEvents() = default;

LogindEvents::~LogindEvents() { Stop(); }

bool LogindEvents::Start(const std::string& address, Handler handler, std::string& error) {
    Stop();
    auto connection = std::make_unique<Connection>();
    Error e;
    connection->bus = dbus_connection_open_private(address.c_str(), &e.e);
    if (connection->bus == nullptr) {
        error = e.text();
        return false;
    }
    // With this on, libdbus would exit the whole process when the bus goes away. Off, the loss
    // ends Listen through a failed read.
    dbus_connection_set_exit_on_disconnect(connection->bus, FALSE);
    if (!dbus_bus_register(connection->bus, &e.e)) {
        error = e.text();
        return false;
    }
    // The owner is followed before it is asked for, so no change of owner falls between the two.
    const std::string owner_rule = std::string("type='signal',sender='") + kBusName +
                                   "',member='NameOwnerChanged',arg0='" + kLogindName + "'";
    // The bus matches a well-known sender name against its current owner, so this rule keeps
    // working when logind restarts under a new unique name.
    const std::string logind_rule = std::string("type='signal',sender='") + kLogindName +
                                    "',interface='" + kManagerInterface + "',path='" + kLogindPath +
                                    "'";
    for (const std::string& rule : {owner_rule, logind_rule}) {
        // Passing an error makes the call wait for the bus's reply, so a refused rule is noticed
        // here.
        dbus_bus_add_match(connection->bus, rule.c_str(), &e.e);
        if (e.set()) {
            error = e.text();
            return false;
        }
    }
    const std::optional<std::string> owner = NameOwner(connection->bus, error);
    if (!owner) return false;
    connection->logind_owner = *owner;
    const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
        error = "eventfd failed";
        return false;
    }
    // Members are set before the thread starts, because Listen reads them without a lock.
    connection_ = std::move(connection);
    handler_ = std::move(handler);
    wake_fd_ = wake;
    thread_ = std::jthread([this](std::stop_token stop) { Listen(stop); });
    return true;
}

// Joins the listener, so it must not be called from the handler, which runs on that very thread.
void LogindEvents::Stop() {
    if (thread_.joinable()) {
        // The stop request precedes the write, so a listener woken by it hands out no further
        // events. A thread whose Listen has already returned is still joinable and is joined here
        // too.
        thread_.request_stop();
        const std::uint64_t one = 1;
        (void)!::write(wake_fd_, &one, sizeof one);
        thread_.join();
    }
    // Closed after the join, since poll may be using the descriptor until then. The -1 keeps a
    // second Stop from closing it again.
    if (wake_fd_ >= 0) ::close(wake_fd_);
    wake_fd_ = -1;
    connection_.reset();
    handler_ = nullptr;
}

void LogindEvents::Listen(std::stop_token stop) {
    int bus_fd = -1;
    if (!dbus_connection_get_unix_fd(connection_->bus, &bus_fd)) return;
    while (!stop.stop_requested()) {
        // Reads what the socket holds (false once the bus has gone), then hands out every
        // complete message before waiting again.
        if (!dbus_connection_read_write(connection_->bus, 0)) return;
        // The queue is emptied before poll because messages libdbus has already read, some perhaps
        // during Start's blocking calls, no longer make the socket readable.
        while (DBusMessage* message = dbus_connection_pop_message(connection_->bus)) {
            const std::optional<SystemEvent> event = connection_->Take(message);
            dbus_message_unref(message);
            if (event && !stop.stop_requested()) handler_(*event);
        }
        // The eventfd is never read, so a write made before poll begins still wakes it. After an
        // interrupted poll the zeroed revents simply lead round the loop again.
        pollfd fds[2] = {{bus_fd, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
        if ((fds[1].revents & POLLIN) != 0) return;
    }
}

}  // namespace nfx::window
