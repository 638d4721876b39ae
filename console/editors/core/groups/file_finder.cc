/*
 * Walks a folder tree with readdir, tests each candidate against the filters, and turns a found
 * program into a row of display texts. FindFiles clears the stop flag and hands over to
 * SearchFolder, which calls itself for sub-folders and sends the folder's own files through
 * Passes. Paths that pass gather in found_ across calls until RemoveAll, and every step is
 * reported through the callback. IsProgramFile and DescribeProgram stand apart from the search and
 * work on one path at a time.
 */
#include "console/editors/core/groups/file_finder.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>

#include "console/shell/core/file_version_info.h"
#include "console/shell/core/path_parser.h"
#include "platform/base/case_fold.h"

namespace nfx::editors {
namespace {

// unique_ptr skips its deleter for a null pointer, so a failed opendir never reaches closedir.
struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

// Closes the descriptor on every return path; the negative result of a failed open is left alone.
// Keep it a local that is not copied, since a copy would close the same number a second time.
struct FdCloser {
    int fd;
    ~FdCloser() {
        if (fd >= 0) ::close(fd);
    }
};

// Archive is given only when neither other bit applies: a read-only ".x" yields 0x03, a plain
// writable file 0x20. System, normal, temporary and compressed are never set here, so a filter
// asking for those alone matches nothing.
std::uint32_t AttributesOf(const struct stat& status, std::string_view name) {
    std::uint32_t attributes = 0;
    if ((status.st_mode & S_IWUSR) == 0) attributes |= kAttributeReadOnly;
    if (!name.empty() && name.front() == '.') attributes |= kAttributeHidden;
    if (attributes == 0) attributes |= kAttributeArchive;
    return attributes;
}

// Not every file system records a birth time; the returned mask tells whether the field was
// filled. Without it the inode change time stands in, which also moves on chmod or rename.
std::time_t BirthTime(const std::string& path, const struct stat& status) {
    struct statx extended {};
    if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &extended) == 0 &&
        (extended.stx_mask & STATX_BTIME) != 0) {
        return static_cast<std::time_t>(extended.stx_btime.tv_sec);
    }
    return status.st_ctime;
}

// Both ends are included, so equal bounds accept exactly one second.
bool InRange(std::time_t value, std::time_t from, std::time_t to) {
    return from <= value && value <= to;
}

}  // namespace

bool MatchesMask(std::string_view name, std::string_view mask) {
    if (mask == "*.*" || mask == "*" || mask.empty()) return true;
    // With flags 0 a wildcard also matches a leading dot, so "*.txt" takes ".hidden.txt". A
    // pattern error counts as no match. The copies supply the terminating NUL that a string_view
    // need not have.
    return ::fnmatch(std::string(mask).c_str(), std::string(name).c_str(), 0) == 0;
}

std::size_t CFileFinder::FindFiles(const FindOptions& options) {
    // A Stop that arrives before this line is lost; only one made during the search ends it.
    stop_.store(false);
    SearchFolder(options);
    return found_.size();
}

void CFileFinder::SearchFolder(const FindOptions& options) {
    const std::string base = console::CPathParser::AppendSeparator(options.location, true);
    // One reading of the folder: its sub-folders are searched first, then its files examined.
    std::unique_ptr<DIR, DirCloser> dir{::opendir(base.c_str())};
    std::vector<std::string> folders;
    std::vector<std::string> files;
    while (dir) {
        const dirent* entry = ::readdir(dir.get());
        // Null means the end of the folder or a read error; either way the names gathered so far
        // are used.
        if (entry == nullptr) break;
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        unsigned char type = entry->d_type;
        // Some file systems leave the type out of the entry, so it is asked for here. Whatever is
        // neither folder nor regular file is marked as a link, which keeps it from being descended
        // into.
        if (type == DT_UNKNOWN) {
            struct stat status {};
            if (::fstatat(::dirfd(dir.get()), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
                continue;
            }
            type = S_ISDIR(status.st_mode) ? DT_DIR : S_ISREG(status.st_mode) ? DT_REG : DT_LNK;
        }
        if (type == DT_DIR) {
            // The mask is not applied to folder names: a search for "*.exe" still enters "sub".
            if (options.sub_folders) folders.push_back(name);
        } else if (MatchesMask(name, options.mask)) {
            files.push_back(name);  // links and devices are refused when examined
        }
    }
    for (const std::string& folder : folders) {
        if (stop_.load()) break;
        FindOptions sub = options;
        sub.location = base + folder;
        SearchFolder(sub);
    }
    // Set after the recursion, because each sub-folder search overwrites it. The folder event is
    // sent even when the folder could not be opened or the search was stopped.
    current_folder_ = base;
    Notify(FinderEvent::kFolder);
    if (!dir) return;
    const int dir_fd = ::dirfd(dir.get());
    for (const std::string& name : files) {
        // The flag is looked at between files, so the file in progress still gets its verdict and
        // its event.
        if (stop_.load()) break;
        const std::string path = base + name;
        if (Passes(dir_fd, path, name, options)) {
            found_.push_back(path);
            Notify(FinderEvent::kMatched);
        } else {
            Notify(FinderEvent::kNotMatched);
        }
    }
}

// Every enabled filter must pass. The checks that need only the status come first and the text
// search last, since it alone reads the file's contents.
bool CFileFinder::Passes(int dir_fd, const std::string& path, const std::string& file_name,
                         const FindOptions& options) {
    struct stat status {};
    // The name is resolved against the open folder and links are not followed. A file deleted
    // since the listing fails here and is reported as not matched.
    if (::fstatat(dir_fd, file_name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(status.st_mode)) {
        return false;
    }
    const std::uint32_t filters = options.filters;
    if ((filters & kFilterAttributes) &&
        (AttributesOf(status, file_name) & options.attributes) == 0) {
        return false;
    }
    const auto length = static_cast<std::uint64_t>(status.st_size);
    if ((filters & kFilterLength) && (length < options.min_length || length > options.max_length)) {
        return false;
    }
    if ((filters & kFilterModified) &&
        !InRange(status.st_mtime, options.modified_from, options.modified_to)) {
        return false;
    }
    if ((filters & kFilterCreated) &&
        !InRange(BirthTime(path, status), options.created_from, options.created_to)) {
        return false;
    }
    if ((filters & kFilterAccessed) &&
        !InRange(status.st_atime, options.accessed_from, options.accessed_to)) {
        return false;
    }
    if ((filters & kFilterText) && !ContainsText(path, options.text)) return false;
    return true;
}

bool CFileFinder::ContainsText(const std::string& path, std::string_view text) {
    if (text.empty()) return false;
    const FdCloser file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)};
    if (file.fd < 0) return false;
    const std::string wanted = platform::UpperCaseCp1252(text);
    // Blocks are twice the text length but at least 128 bytes: a 4-byte text reads 128 at a time,
    // a 200-byte text 400.
    const std::size_t block_size = std::max<std::size_t>(2 * text.size(), 128);
    std::vector<char> block(block_size);
    // The last text-length bytes of the previous block stay in front of the next, so that a
    // match across a block border is found.
    std::string window;
    std::size_t blocks = 0;
    for (;;) {
        const ssize_t count = ::read(file.fd, block.data(), block.size());
        // End of file and a read error both end the search as not found.
        if (count <= 0) return false;
        for (ssize_t i = 0; i < count; ++i) {
            const char c = block[static_cast<std::size_t>(i)];
            if (c != '\0') {
                window.push_back(
                    static_cast<char>(platform::UpperCp1252(static_cast<unsigned char>(c))));
            }
        }
        if (window.find(wanted) != std::string::npos) return true;
        // Trimming comes after the search, so nothing is dropped unsearched, and the window never
        // exceeds the text length plus one block. With "need" starting at byte 126, the first
        // block leaves "XXNE" and the next one completes "NEED".
        if (window.size() > wanted.size()) window.erase(0, window.size() - wanted.size());
        if (++blocks % 10 == 0) Notify(FinderEvent::kReading);
    }
}

std::string CFileFinder::GetFilePath(std::size_t index) const {
    return index < found_.size() ? found_[index] : std::string();
}

bool IsProgramFile(const std::string& path) {
    const console::CPathParser parser(path);
    const std::string extension = parser.GetExtension();
    // These extensions decide without opening the file, so even an empty or unreadable "X.DLL" is
    // listed.
    for (std::string_view always : {"dll", "drv", "exe", "ocx"}) {
        if (platform::EqualsNoCase(extension, always)) return true;
    }
    if (platform::EqualsNoCase(extension, "bat") || platform::EqualsNoCase(extension, "cmd")) {
        return false;
    }
    const FdCloser file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)};
    if (file.fd < 0) return false;
    char head[4] = {};
    const ssize_t count = ::read(file.fd, head, sizeof head);
    // The count is tested before the bytes, so a file shorter than the signature cannot match on
    // the zero fill.
    if (count >= 4 && head[0] == '\x7f' && head[1] == 'E' && head[2] == 'L' && head[3] == 'F') {
        return true;
    }
    return count >= 2 && head[0] == 'M' && head[1] == 'Z';
}

FoundProgram DescribeProgram(const std::string& path) {
    FoundProgram row;
    const console::CPathParser parser(path);
    row.name = parser.GetFileName();
    row.location = parser.GetDirectory();
    console::CFileVersionInfo info;
    // Without version information the description, company and version stay empty and the row is
    // still returned.
    if (info.Load(path)) {
        row.description = info.GetValue("FileDescription");
        row.company = info.GetValue("CompanyName");
        const auto& fixed = info.fixed();
        if (fixed.file_version_ms != 0 || fixed.file_version_ls != 0) {
            char text[32];
            std::snprintf(text, sizeof text, "%u.%u.%u.%u", fixed.file_version_ms >> 16,
                          fixed.file_version_ms & 0xFFFFu, fixed.file_version_ls >> 16,
                          fixed.file_version_ls & 0xFFFFu);
            row.version = text;
        }
    }
    std::time_t modified = 0;
    std::tm local{};
    if (parser.GetFileTime(2, modified) && ::localtime_r(&modified, &local) != nullptr) {
        char text[32];
        // strftime returns 0 when the text does not fit, and the buffer is then undefined, so the
        // field is left empty.
        if (std::strftime(text, sizeof text, "%Y/%m/%d %I:%M:%S %p", &local) != 0) {
            row.modified = text;
        }
    }
    return row;
}

}  // namespace nfx::editors
