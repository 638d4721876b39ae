/*
 * Splits a path text once, in the constructor, into drive, directory, title and extension, and
 * answers everything else from those parts. The getters join the parts again, and the file
 * questions pass the joined path to the system. Size and times go through one helper that opens
 * the file, while the existence checks use stat and need no read permission on the file itself.
 */
#include "console/shell/core/path_parser.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace nfx::console {
namespace {

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

bool IsDriveLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Opens the file read-only and fills st from the open file; false when either step fails.
bool ReadFileStatus(const std::string& path, struct statx& st) {
    // O_NOCTTY keeps a path that names a terminal from becoming the process's controlling
    // terminal, and O_CLOEXEC keeps the descriptor out of programs started meanwhile.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return false;
    // With the empty path and AT_EMPTY_PATH, statx reports on the open descriptor, so a rename
    // after the open cannot switch files.
    const int rc = ::statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &st);
    ::close(fd);
    return rc == 0;
}

}  // namespace

CPathParser::CPathParser(std::string_view path) : given_(path) {
    std::string_view text = path;
    // Quotes are dropped only as a pair; given_ keeps them.
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
        text = text.substr(1, text.size() - 2);
    }
    if (text.empty()) return;
    if (text.size() >= 2 && text[1] == ':' && IsDriveLetter(text[0])) {
        drive_ = std::string(text.substr(0, 2));
        text.remove_prefix(2);
    }
    std::size_t last_separator = std::string_view::npos;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (IsSeparator(text[i])) last_separator = i;
    }
    std::string_view name = text;
    if (last_separator != std::string_view::npos) {
        // The separator stays with the directory, so joining drive, directory and file name needs
        // none added.
        directory_.assign(text.substr(0, last_separator + 1));
        for (char& c : directory_) {
            if (c == '\\') c = '/';
        }
        name = text.substr(last_separator + 1);
    }
    // Searched in the name alone, so a dot in a folder name is never taken for an extension.
    // "a.b.txt" gives title "a.b" and extension "txt".
    const std::size_t dot = name.rfind('.');
    std::string_view extension;
    if (dot != std::string_view::npos) {
        extension = name.substr(dot);
        name = name.substr(0, dot);
    }
    title_ = std::string(name);
    // A name with nothing before its only dot, such as ".profile", leaves title and extension both
    // empty, so GetFileName is empty too.
    if (!title_.empty()) {
        for (char c : extension) {
            if (c != '.') extension_.push_back(c);
        }
    }
}

std::string CPathParser::GetDirectory() const { return drive_ + directory_; }

std::string CPathParser::GetFileName() const {
    return extension_.empty() ? title_ : title_ + "." + extension_;
}

std::string CPathParser::GetFullPath() const { return GetDirectory() + GetFileName(); }

const char* CPathParser::GetPathText() {
    path_text_ = GetFullPath();
    return path_text_.c_str();
}

bool CPathParser::FileExists() const {
    if (title_.empty()) return false;
    struct stat st {};
    return ::stat(GetFullPath().c_str(), &st) == 0;
}

bool CPathParser::DirectoryExists() const {
    std::string directory = GetDirectory();
    if (directory.empty()) directory = ".";
    struct stat st {};
    return ::stat(directory.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool CPathParser::GetFileSize(std::uint64_t& size) const {
    struct statx st {};
    if (!ReadFileStatus(GetFullPath(), st)) return false;
    size = st.stx_size;
    return true;
}

bool CPathParser::GetFileTime(int which, std::time_t& time) const {
    struct statx st {};
    if (!ReadFileStatus(GetFullPath(), st)) return false;
    if (which == 0) {
        // stx_mask tells which fields the file system really filled in; the birth time may be
        // absent even though it was requested.
        time = (st.stx_mask & STATX_BTIME) != 0 ? static_cast<std::time_t>(st.stx_btime.tv_sec)
                                                : static_cast<std::time_t>(st.stx_ctime.tv_sec);
    } else if (which == 2) {
        time = static_cast<std::time_t>(st.stx_mtime.tv_sec);
    } else {
        time = static_cast<std::time_t>(st.stx_atime.tv_sec);
    }
    return true;
}

std::string CPathParser::AppendSeparator(std::string_view text, bool forward) {
    std::string out(text);
    if (!out.empty() && !IsSeparator(out.back())) out.push_back(forward ? '/' : '\\');
    return out;
}

}  // namespace nfx::console
