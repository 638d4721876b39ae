#include "platform/scm/registry_tree.h"

#include <string>

namespace nfx::scm {

namespace {

// Key paths are bounded by the registry's name rules; this bounds the recursion against a hive
// that was damaged into a deeper tree than the product ever creates.
constexpr int kMaxDepth = 64;

platform::Status DeleteTree(const reg::Key& parent, std::string_view path, int depth) {
    if (depth > kMaxDepth) return platform::kErrorInvalidData;
    reg::Key key;
    if (const platform::Status s = parent.OpenSubKey(path, reg::Access::kReadWrite, key); s != 0) {
        return s;
    }
    std::string child;
    while (key.EnumSubKey(0, child) == platform::kSuccess) {
        if (const platform::Status s = DeleteTree(key, child, depth + 1); s != 0) return s;
    }
    key.Close();
    return parent.DeleteSubKey(path);
}

}  // namespace

platform::Status DeleteKeyTree(const reg::Key& parent, std::string_view path) {
    return DeleteTree(parent, path, 0);
}

}  // namespace nfx::scm
