/*
 * Lays out the state tree and makes, checks or replaces its folders by owner and write bits.
 * CurrentStatePaths derives the paths anew on each call; StateFolders lists the shared folders,
 * parents first, and PrepareStateFolders hands them to PrepareFolder until one is refused. Folders
 * of users and login sessions go through PrepareUserFolder instead, called only when running as
 * root: ReclaimUserFolders sweeps them all, MakeFoldersOfPeer serves one process. Both do nothing
 * until the shared parents exist and belong to root. RequestUserFolders is the asking side, over a
 * local socket.
 */
#include "platform/base/state_root.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>

#include "platform/base/admin_group.h"

namespace nfx::platform {

namespace {

std::mutex g_mutex;  // guards g_root and the environment variable
std::string g_root;  // set by SetStateRoot; empty means "read the environment"
// Kept equal to !g_root.empty() by SetStateRoot; CurrentStatePaths tests this flag, not the text.
bool g_root_set = false;

// Makes the missing folders above a state folder (mode 0755); they are the installer's or the
// test's, and are not checked.
bool MakeParents(const std::string& path) {
    // Starts behind the leading "/" and acts only at slashes, so the last folder is left to the
    // caller: "/var/lib/nfx" makes "/var" and "/var/lib".
    for (std::size_t pos = 1; pos < path.size(); ++pos) {
        if (path[pos] != '/') continue;
        const std::string parent = path.substr(0, pos);
        if (::mkdir(parent.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
    return true;
}

bool OwnerTrusted(uid_t owner) {
    const uid_t self = ::geteuid();
    // Root accepts only root's folders; a user accepts root's and its own. For uid 1000, owners 0
    // and 1000 pass and 1001 fails.
    return owner == 0 || (self != 0 && owner == self);
}

// The write bits of found that mode does not allow: group write only for the administrators'
// group (or in a tree a user made for itself), write for others only on a sticky folder.
mode_t ExtraWrites(const struct stat& found, mode_t mode) {
    mode_t allowed = 0;
    if ((mode & S_IWGRP) != 0 && (found.st_gid == AdministratorsGroup() || ::geteuid() != 0)) {
        allowed |= S_IWGRP;
    }
    if ((mode & S_IWOTH) != 0 && (found.st_mode & S_ISVTX) != 0) allowed |= S_IWOTH;
    // Zero means no write bit too many. For a user with mode 01775 and a sticky folder found as
    // 01777, allowed is 0020, so 0002 is left over and the folder fails.
    return found.st_mode & (S_IWGRP | S_IWOTH) & ~allowed;
}

// Gives a new folder its exact mode (mkdir applies the umask) and, for root, its group: the
// administrators' group where the group may write, else group 0.
bool SetUp(const std::string& path, mode_t mode) {
    if (::geteuid() == 0) {
        const gid_t group = (mode & S_IWGRP) != 0 ? AdministratorsGroup() : 0;
        // The group comes before the mode, so chmod does not grant group write while the folder
        // still has another group. lchown changes a link itself, not its target.
        if (::lchown(path.c_str(), 0, group) != 0) return false;
    } else if (::getegid() != AdministratorsGroup()) {
        // For such a user 01775 becomes 01755.
        mode &= static_cast<mode_t>(~S_IWGRP);  // the user's own group gets no more than others
    }
    // The sticky bit comes from here alone, because PrepareFolder gives mkdir just the 0777 bits.
    return ::chmod(path.c_str(), mode) == 0;
}

std::string AsideName(const std::string& path) {
    for (int n = 0; n < 1000; ++n) {
        // The name lies beside path in the same parent, so moving a folder there is a plain
        // rename; the counter separates moves within one second.
        const std::string name = path + ".refused-" +
                                 std::to_string(static_cast<long long>(::time(nullptr))) + "-" +
                                 std::to_string(n);
        struct stat st {};
        // Only ENOENT proves the name free; after another lstat error the next number is tried.
        // When all 1000 fail the result is empty, which callers must treat as failure.
        if (::lstat(name.c_str(), &st) != 0 && errno == ENOENT) return name;
    }
    return {};
}

// A decimal number without sign or leading zeros that fits 32 bits (below 2^32 - 1, the kernel's
// "unset").
std::optional<std::uint32_t> ParseId(std::string_view text) {
    // "0" passes and "007" does not, so each id has one spelling and a folder name maps to one id.
    // Ten digits at most cannot overflow the 64-bit value.
    if (text.empty() || text.size() > 10 || (text.size() > 1 && text[0] == '0')) return {};
    unsigned long long value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return {};
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    // 4294967294 is the highest id accepted. The kernel shows an unset login user as 4294967295,
    // so such a process yields no id.
    if (value >= 0xFFFFFFFFull) return {};
    return static_cast<std::uint32_t>(value);
}

std::optional<std::uint32_t> ReadProcId(const std::string& path) {
    std::ifstream in(path);
    std::string text;
    if (!(in >> text)) return {};
    // The extraction above has already dropped white space around the number, which ParseId would
    // refuse.
    return ParseId(text);
}

// The id in a file of an open /proc/<pid> folder (at most 16 bytes are read).
std::optional<std::uint32_t> ReadProcIdAt(int proc_dir, const char* name) {
    const int fd = ::openat(proc_dir, name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    // Room for ten digits and a line end; read adds no final zero, so the view below is bounded by
    // n.
    char text[16];
    const ssize_t n = ::read(fd, text, sizeof text);
    ::close(fd);
    if (n <= 0) return {};
    std::string_view view(text, static_cast<std::size_t>(n));
    while (!view.empty() && (view.back() == '\n' || view.back() == ' ')) view.remove_suffix(1);
    return ParseId(view);
}

// The login sessions that have a live process, and each one's login user.
std::map<std::uint32_t, uid_t> LiveSessions() {
    std::map<std::uint32_t, uid_t> sessions;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return sessions;
    while (const dirent* entry = ::readdir(proc)) {
        // Only entries named by a number are processes; the rest of /proc is skipped.
        if (!ParseId(entry->d_name)) continue;
        const std::string base = std::string("/proc/") + entry->d_name;
        const auto session = ReadProcId(base + "/sessionid");
        const auto login = ReadProcId(base + "/loginuid");
        // A process that ends during the scan gives no ids and is passed over. Session 0 is no
        // login session, and emplace keeps the first login user seen for a session.
        if (session && *session != 0 && login) sessions.emplace(*session, *login);
    }
    ::closedir(proc);
    return sessions;
}

// Reads all names before anything is changed, so callers can rename entries without disturbing an
// open listing. "." and ".." are included, and a folder that cannot be opened gives an empty list;
// callers filter by prefix.
std::vector<std::string> FolderEntries(const std::string& path) {
    std::vector<std::string> names;
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) return names;
    while (const dirent* entry = ::readdir(dir)) names.emplace_back(entry->d_name);
    ::closedir(dir);
    return names;
}

// Root's PrepareFolder for a folder that belongs to user owner: made when missing; moved aside
// and made anew when found with another owner (root counts when root_may_own), open to writes
// mode does not allow (others' write only on a sticky folder, never the group's), or not a folder.
FolderOutcome PrepareUserFolder(const std::string& path, mode_t mode, uid_t owner,
                                bool root_may_own) {
    FolderOutcome out;
    out.path = path;
    // Works on out by reference, so a failure here also replaces a state set earlier. chmod runs
    // last because the umask has trimmed mkdir's mode.
    const auto make = [&] {
        if (::mkdir(path.c_str(), mode & 0777) != 0 || ::lchown(path.c_str(), owner, 0) != 0 ||
            ::chmod(path.c_str(), mode) != 0) {
            out.state = FolderState::kRefused;
            out.error = errno;
        }
        return out;
    };
    struct stat found {};
    if (::lstat(path.c_str(), &found) != 0) {
        if (errno != ENOENT) return out;  // nothing to say about what cannot be seen
        return make();
    }
    out.owner = found.st_uid;
    out.mode = found.st_mode & 07777;
    // Writes of group and others only as mode has them, and only on a sticky folder.
    const mode_t allowed =
        (mode & S_ISVTX) != 0 && (found.st_mode & S_ISVTX) != 0 ? mode & (S_IWGRP | S_IWOTH) : 0;
    // lstat does not follow links, so a link fails S_ISDIR. With mode 01777, a folder found as
    // 01777 keeps both write bits and passes; one found as 0777 lacks the sticky bit, allowed is
    // 0, and 0022 is left over. Read bits are not compared.
    const bool trusted = S_ISDIR(found.st_mode) &&
                         (found.st_uid == owner || (root_may_own && found.st_uid == 0)) &&
                         (found.st_mode & (S_IWGRP | S_IWOTH) & ~allowed) == 0;
    if (trusted) return out;
    out.moved_to = AsideName(path);
    if (out.moved_to.empty() || ::rename(path.c_str(), out.moved_to.c_str()) != 0) {
        // Cleared so that the outcome does not report a move that did not happen.
        out.moved_to.clear();
        out.state = FolderState::kRefused;
        // AsideName can return empty without a failed call, so errno may be 0; EEXIST then keeps
        // the error from reading as success.
        out.error = errno != 0 ? errno : EEXIST;
        return out;
    }
    out.state = FolderState::kReclaimed;
    // The state is set first because make turns it into kRefused when the new folder cannot be
    // finished; moved_to stays and still tells where the old one went.
    make();
    return out;
}

// Used in both directions: the two functions below append an id to build a path, and
// ReclaimUserFolders strips the prefix to get the id back.
constexpr std::string_view kHivePrefix = "S-1-22-1-";
constexpr std::string_view kSessionPrefix = "session.";

std::string HiveFolderOf(const StatePaths& p, uid_t uid) {
    return p.registry_dir + "/users/" + std::string(kHivePrefix) + std::to_string(uid);
}

std::string SessionFolderOf(const StatePaths& p, std::uint32_t session) {
    return p.run_dir + "/kobj/" + std::string(kSessionPrefix) + std::to_string(session);
}

// True when the parents of the users' folders are there and root's: what a parent of another
// owner holds is not ours.
bool UserFolderParentsAreRoots(const StatePaths& p) {
    // Checked before root works below these folders, since the owner of a parent could swap the
    // entries inside it. A link in place of a parent fails as well.
    for (const std::string& parent : {p.registry_dir + "/users", p.run_dir + "/kobj"}) {
        struct stat st {};
        if (::lstat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0) {
            return false;
        }
    }
    return true;
}

}  // namespace

StatePaths CurrentStatePaths() {
    std::string root;
    {
        std::lock_guard lock(g_mutex);
        if (g_root_set) {
            root = g_root;
        } else if (const char* env = std::getenv("NFX_STATE_ROOT"); env != nullptr) {
            // Copied while the lock is held, because SetStateRoot may change the variable and the
            // pointer from getenv would not survive that.
            root = env;
        }
    }
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    StatePaths p;
    // With no root given, the run folder lies outside the state root; with one, everything is
    // below it. PrepareStateFolders depends on telling these two layouts apart.
    if (root.empty()) {
        p.root = "/var/lib/nfx";
        p.registry_dir = "/var/lib/nfx/registry";
        p.run_dir = "/run/nfx";
        p.home_dir = "/var/lib/nfx/home/";
        p.log_dir = "/var/lib/nfx/log";
    } else {
        p.root = root;
        p.registry_dir = root + "/registry";
        p.run_dir = root + "/run";
        p.home_dir = root + "/home/";
        p.log_dir = root + "/log";
    }
    return p;
}

void SetStateRoot(std::string_view root) {
    std::lock_guard lock(g_mutex);
    g_root.assign(root);
    g_root_set = !g_root.empty();
    // The variable follows the setting, so programs started later inherit the same root. An empty
    // root removes it, even one set from outside.
    if (g_root_set) {
        ::setenv("NFX_STATE_ROOT", g_root.c_str(), 1);
    } else {
        ::unsetenv("NFX_STATE_ROOT");
    }
}

bool FolderTrusted(const struct stat& found, mode_t mode) {
    return S_ISDIR(found.st_mode) && OwnerTrusted(found.st_uid) && ExtraWrites(found, mode) == 0;
}

std::vector<StateFolder> StateFolders() {
    const StatePaths p = CurrentStatePaths();
    std::string home = p.home_dir;
    // home_dir ends with "/" for those who append names; the folder list needs it without.
    home.pop_back();
    // The order matters: a parent stands before its children because PrepareFolder makes one level
    // only, and the root must stay first because PrepareStateFolders treats the front entry
    // differently.
    return {
        {p.root, 0755},
        {p.registry_dir, 0755},
        {p.registry_dir + "/users", 0755},
        {p.run_dir, 0755},
        {p.run_dir + "/kobj", 0755},
        {p.run_dir + "/kobj/global", 01775},
        {p.run_dir + "/scm", 0755},
        {home, 0755},
        {p.log_dir, 0755},
        {p.root + "/eventlog", 0755},
    };
}

FolderOutcome PrepareFolder(const std::string& path, mode_t mode, bool may_move_aside) {
    FolderOutcome out;
    out.path = path;
    const auto refuse = [&](int error) {
        out.state = FolderState::kRefused;
        out.error = error;
        return out;
    };
    // Making comes before looking, so there is no gap between finding the name free and taking it;
    // only EEXIST leads on to the checks.
    if (::mkdir(path.c_str(), mode & 0777) == 0) {
        return SetUp(path, mode) ? out : refuse(errno);
    }
    if (errno != EEXIST) return refuse(errno);
    struct stat found {};
    if (::lstat(path.c_str(), &found) != 0) return refuse(errno);
    out.owner = found.st_uid;
    out.mode = found.st_mode & 07777;
    if (FolderTrusted(found, mode)) return out;
    // Reached by a folder of the right owner with too many write bits. It is closed in place and
    // keeps its contents; out.mode still holds the mode found before.
    if (S_ISDIR(found.st_mode) && found.st_uid == ::geteuid() && OwnerTrusted(found.st_uid)) {
        if (!SetUp(path, mode)) return refuse(errno);
        out.state = FolderState::kRepaired;
        return out;
    }
    // Only root may move things aside, and only where the caller allows it; otherwise the entry
    // stays untouched and is reported as refused.
    if (::geteuid() != 0 || !may_move_aside) {
        return refuse(S_ISDIR(found.st_mode) ? EACCES : ENOTDIR);
    }
    out.moved_to = AsideName(path);
    if (out.moved_to.empty() || ::rename(path.c_str(), out.moved_to.c_str()) != 0) {
        out.moved_to.clear();
        return refuse(errno != 0 ? errno : EEXIST);
    }
    // If this fails, the outcome is refused but keeps moved_to, since the old entry has already
    // been moved.
    if (::mkdir(path.c_str(), mode & 0777) != 0 || !SetUp(path, mode)) return refuse(errno);
    out.state = FolderState::kReclaimed;
    return out;
}

std::vector<FolderOutcome> PrepareStateFolders() {
    std::vector<FolderOutcome> outcomes;
    const std::vector<StateFolder> folders = StateFolders();
    for (const StateFolder& folder : folders) {
        // rfind with position 0 tests for a prefix. With the installed paths "/run/nfx" does not
        // begin with "/var/lib/nfx", so "/run" is made when missing; with a root of its own only
        // the first entry gets here.
        if (&folder == &folders.front() || folder.path.rfind(folders.front().path, 0) != 0) {
            // The root itself, and a run folder outside it (the installed /run/nfx): the folders
            // above are not ours to check.
            if (!MakeParents(folder.path)) {
                FolderOutcome failed;
                failed.path = folder.path;
                failed.state = FolderState::kRefused;
                failed.error = errno;
                outcomes.push_back(failed);
                break;
            }
        }
        // The root itself is refused rather than moved: whatever holds it is not ours to move.
        const FolderOutcome outcome =
            PrepareFolder(folder.path, folder.mode, &folder != &folders.front());
        outcomes.push_back(outcome);
        // Later entries may lie inside the refused folder, so nothing more is made. The refusal is
        // therefore the last outcome.
        if (outcome.state == FolderState::kRefused) break;
    }
    return outcomes;
}

bool EnsureStateFolders() {
    for (const FolderOutcome& outcome : PrepareStateFolders()) {
        if (outcome.state == FolderState::kRefused) {
            // Hands the cause on as errno, as a failed system call would, whatever later calls
            // left there.
            errno = outcome.error;
            return false;
        }
    }
    return true;
}

std::vector<FolderOutcome> ReclaimUserFolders() {
    std::vector<FolderOutcome> found;
    if (::geteuid() != 0) return found;
    const StatePaths p = CurrentStatePaths();
    if (!UserFolderParentsAreRoots(p)) return found;
    const std::string users = p.registry_dir + "/users";
    const std::string kobj = p.run_dir + "/kobj";
    const auto note = [&found](const FolderOutcome& outcome) {
        if (outcome.state != FolderState::kTrusted) found.push_back(outcome);
    };
    // Read once, so the hive and session passes below work from the same picture.
    const std::map<std::uint32_t, uid_t> live = LiveSessions();
    std::map<uid_t, bool> hive_users;  // the users whose hive folder is looked at
    for (const std::string& name : FolderEntries(users)) {
        if (!name.starts_with(kHivePrefix)) continue;
        // Names given by AsideName, such as "S-1-22-1-1000.refused-...", are not plain numbers and
        // fail here, so a folder already moved aside is not handled again.
        if (const auto uid = ParseId(std::string_view(name).substr(kHivePrefix.size()))) {
            hive_users[*uid] = true;
        }
    }
    // Adds users who are logged in but have no hive folder yet; the map removes duplicates, so
    // each user is handled once.
    for (const auto& [session, login] : live) hive_users[login] = true;
    for (const auto& [uid, unused] : hive_users) {
        note(PrepareUserFolder(HiveFolderOf(p, uid), 0700, uid, false));
    }
    std::map<std::uint32_t, bool> sessions;
    for (const std::string& name : FolderEntries(kobj)) {
        if (!name.starts_with(kSessionPrefix)) continue;
        if (const auto id = ParseId(std::string_view(name).substr(kSessionPrefix.size()))) {
            sessions[*id] = true;
        }
    }
    for (const auto& [session, login] : live) sessions[session] = true;
    for (const auto& [session, unused] : sessions) {
        const std::string path = SessionFolderOf(p, session);
        if (const auto it = live.find(session); it != live.end()) {
            // A live session's folder may belong to its login user or to root, whereas the hive
            // folder above must be the user's own.
            note(PrepareUserFolder(path, 01777, it->second, true));
            continue;
        }
        struct stat st {};
        // No live process has this session. Root's folder is left as it is, and so is an entry
        // that has vanished since the listing.
        if (::lstat(path.c_str(), &st) != 0 || (S_ISDIR(st.st_mode) && st.st_uid == 0)) continue;
        // rmdir removes empty folders only, so one with contents goes on to be moved aside and
        // nothing in it is lost.
        if (S_ISDIR(st.st_mode) && ::rmdir(path.c_str()) == 0) continue;
        FolderOutcome outcome;
        outcome.path = path;
        outcome.owner = st.st_uid;
        outcome.mode = st.st_mode & 07777;
        outcome.moved_to = AsideName(path);
        if (!outcome.moved_to.empty() && ::rename(path.c_str(), outcome.moved_to.c_str()) == 0) {
            outcome.state = FolderState::kReclaimed;
        } else {
            outcome.moved_to.clear();
            outcome.state = FolderState::kRefused;
            outcome.error = errno != 0 ? errno : EEXIST;
        }
        // Unlike a live session's folder, this one is not made anew; both a move and a failed move
        // are reported.
        found.push_back(outcome);
    }
    return found;
}

std::vector<FolderOutcome> MakeFoldersOfPeer(uid_t uid, pid_t pid) {
    std::vector<FolderOutcome> outcomes;
    if (::geteuid() != 0) return outcomes;
    const StatePaths p = CurrentStatePaths();
    if (!UserFolderParentsAreRoots(p)) return outcomes;
    outcomes.push_back(PrepareUserFolder(HiveFolderOf(p, uid), 0700, uid, false));
    // Both ids are read through this one descriptor, so they come from the same process even if it
    // ends and its pid is given out again.
    const int proc_dir =
        ::open(("/proc/" + std::to_string(pid)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (proc_dir < 0) return outcomes;
    const auto session = ReadProcIdAt(proc_dir, "sessionid");
    const auto login = ReadProcIdAt(proc_dir, "loginuid");
    ::close(proc_dir);
    // Without a login session there is no session folder to make, and the hive folder of uid is
    // the whole result.
    if (!session || *session == 0 || !login) return outcomes;
    outcomes.push_back(PrepareUserFolder(SessionFolderOf(p, *session), 01777, *login, true));
    // The peer may run under another user than the one who logged in. With uid 1001 and login
    // 1000, both hive folders are prepared, and the session folder belongs to 1000.
    if (*login != uid) {
        outcomes.push_back(PrepareUserFolder(HiveFolderOf(p, *login), 0700, *login, false));
    }
    return outcomes;
}

bool RequestUserFolders(int timeout_ms) {
    const std::string path = CurrentStatePaths().run_dir + "/" + kUserFoldersSocketName;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path must leave room for its final zero, which the copy below includes; a longer one is
    // refused rather than cut.
    if (path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    // SOCK_SEQPACKET keeps message borders, so one recv takes one whole reply and a different
    // length can be told at once.
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    std::uint8_t reply[4] = {};
    pollfd ready{fd, POLLIN, 0};
    // The chain stops at the first step that fails, and the socket is closed either way. poll
    // gives 0 on a timeout, which counts as no answer; timeout_ms covers only the wait for the
    // reply.
    const bool answered =
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
        ::send(fd, kUserFoldersRequest.data(), kUserFoldersRequest.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(kUserFoldersRequest.size()) &&
        ::poll(&ready, 1, timeout_ms) == 1 && ::recv(fd, reply, sizeof reply, 0) == 4;
    ::close(fd);
    // Success is exactly the bytes 1, 0, 0, 0; another four-byte reply reads as a refusal.
    return answered && reply[0] == 1 && reply[1] == 0 && reply[2] == 0 && reply[3] == 0;
}

std::string DescribeFolderOutcome(const FolderOutcome& outcome) {
    char found[64];
    // Owner and mode are those found before a repair or move, so the text tells what was wrong and
    // not what is there now.
    std::snprintf(found, sizeof found, ": owner %u, mode %04o",
                  static_cast<unsigned>(outcome.owner), static_cast<unsigned>(outcome.mode));
    switch (outcome.state) {
        case FolderState::kTrusted:
            return outcome.path + ": trusted";
        case FolderState::kRepaired:
            return outcome.path + found + ": closed to others' writes";
        case FolderState::kReclaimed:
            return outcome.path + found + ": another user's folder, moved aside to " +
                   outcome.moved_to;
        case FolderState::kRefused:
            // Leaves the switch for the final return, which adds the error text.
            break;
    }
    return outcome.path + found + ": refused (" + std::strerror(outcome.error) + ")";
}

}  // namespace nfx::platform
