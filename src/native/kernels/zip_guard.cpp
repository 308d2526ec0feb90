/*
 * Resolves paths the way a non-strict realpath does and checks archive entry names against a
 * resolved store directory. resolve_path picks "/" or the working directory as the start,
 * join_real walks the rest component by component with lstat/readlink, following links recursively
 * and caching them in a Seen map, and normalise then cleans the result lexically. path_within
 * compares component lists. resolve_entries resolves each name joined to the store directory,
 * stops at the first one outside it, and records relative paths for the names it accepted;
 * first_escaping_entry keeps only the index.
 */
#include "kernels/zip_guard.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <optional>
#include <system_error>

namespace orvanta::kernels {

namespace {

// Starts with a PATH_MAX buffer and doubles it while getcwd reports ERANGE; any other error is
// thrown as system_error. The final resize cuts the buffer at the NUL that getcwd wrote.
std::string current_dir() {
    std::string buf(PATH_MAX, '\0');
    while (getcwd(buf.data(), buf.size()) == nullptr) {
        if (errno != ERANGE) throw std::system_error(errno, std::generic_category(), "getcwd");
        buf.resize(buf.size() * 2);
    }
    buf.resize(buf.find('\0'));
    return buf;
}

// Adds a slash only when base lacks one, so join("/", "a") gives "/a" rather than "//a"; an empty
// base yields the name alone.
std::string join(const std::string& base, std::string_view name) {
    if (base.empty() || base.back() == '/') return base + std::string(name);
    return base + "/" + std::string(name);
}

// The parent of an absolute normalised path ("/" stays "/").
std::string parent_of(const std::string& path) {
    // "/a" has its only slash at position 0 and so gives "/", while "/a/b" gives "/a".
    std::size_t slash = path.find_last_of('/');
    if (slash == 0 || slash == std::string::npos) return "/";
    return path.substr(0, slash);
}

// readlink neither NUL-terminates nor reports truncation, so a result that fills the buffer may be
// cut; the buffer doubles (256, 512, ...) until the text fits with room to spare. A failed call,
// for example on a non-link, gives nullopt.
std::optional<std::string> read_link(const std::string& path) {
    std::string buf(256, '\0');
    for (;;) {
        ssize_t got = readlink(path.c_str(), buf.data(), buf.size());
        if (got < 0) return std::nullopt;
        if (static_cast<std::size_t>(got) < buf.size()) {
            buf.resize(static_cast<std::size_t>(got));
            return buf;
        }
        buf.resize(buf.size() * 2);
    }
}

// Link path -> its resolution; an empty optional marks a link being resolved (a loop when
// met again).
using Seen = std::map<std::string, std::optional<std::string>>;

struct Walk {
    std::string path;
    std::string_view unresolved;  // what is left when a loop stopped the walk
    bool ok = true;
};

// Walks `rest` component by component from the absolute `path`.
Walk join_real(std::string path, std::string_view rest, Seen& seen) {
    // An absolute rest, such as an absolute link target, restarts the walk from "/".
    if (!rest.empty() && rest.front() == '/') path = "/";
    while (!rest.empty()) {
        std::size_t slash = rest.find('/');
        std::string_view name = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        if (name.empty() || name == ".") continue;
        // ".." applies to the path resolved so far, not to the text, so "link/.." leads to the
        // parent of the link's target.
        if (name == "..") {
            path = parent_of(path);
            continue;
        }
        std::string next = join(path, name);
        struct stat st{};
        // A component that does not exist or is not a link is appended unchanged, which keeps
        // non-existing tails as a non-strict realpath does.
        if (lstat(next.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
            path = std::move(next);
            continue;
        }
        auto known = seen.find(next);
        // A link that is already resolved reuses its cached target. A link that is still marked in
        // progress means the walk has come back to it, which is a loop: stop with the rest
        // unresolved.
        if (known != seen.end()) {
            if (known->second) {
                path = *known->second;
                continue;
            }
            return {std::move(next), rest, false};
        }
        // A link that cannot be read is kept as a plain component.
        std::optional<std::string> link = read_link(next);
        if (!link) {
            path = std::move(next);
            continue;
        }
        // The in-progress mark must be set before recursing, so that a link reaching itself is
        // detected. Its text is walked from the link's own directory.
        seen[next] = std::nullopt;
        Walk inner = join_real(path, *link, seen);
        if (!inner.ok) {
            // The inner walk's leftover belongs to the link text, which `seen` keeps alive
            // only as a local here: fold it into the path before it goes out of scope.
            std::string stopped =
                inner.unresolved.empty() ? inner.path : join(inner.path, inner.unresolved);
            return {std::move(stopped), rest, false};
        }
        path = inner.path;
        // Caching the target lets a later walk through the same link skip readlink.
        seen[next] = std::move(inner.path);
    }
    return {std::move(path), {}, true};
}

// Lexical normalisation of an absolute path: drops "", "." and applies "..".
std::string normalise(std::string_view path) {
    // The parts are views into `path` and are used before it goes away. A ".." at the root is
    // dropped, e.g. "/a/../../b" becomes "/b".
    std::vector<std::string_view> parts;
    while (!path.empty()) {
        std::size_t slash = path.find('/');
        std::string_view name = path.substr(0, slash);
        path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
        if (name.empty() || name == ".") continue;
        if (name == "..") {
            if (!parts.empty()) parts.pop_back();
            continue;
        }
        parts.push_back(name);
    }
    std::string out;
    for (std::string_view part : parts) out.append("/").append(part);
    return out.empty() ? "/" : out;
}

// Keeps "." and ".." as components, so path_within only gives meaningful results for normalised
// inputs. For example, "/data/store/" gives {"data", "store"}.
std::vector<std::string_view> components(std::string_view path) {
    std::vector<std::string_view> parts;
    while (!path.empty()) {
        std::size_t slash = path.find('/');
        std::string_view name = path.substr(0, slash);
        path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
        if (!name.empty()) parts.push_back(name);
    }
    return parts;
}

}  // namespace

// An empty or relative path starts from the working directory. After a loop, the stopping point
// and the leftover are joined and only normalised lexically.
std::string resolve_path(std::string_view path) {
    std::string start = "/";
    if (path.empty() || path.front() != '/') start = current_dir();
    Seen seen;
    Walk walk = join_real(start, path, seen);
    if (walk.ok) return normalise(walk.path);
    return normalise(join(walk.path, walk.unresolved));
}

bool path_within(std::string_view root, std::string_view target) {
    std::vector<std::string_view> outer = components(root);
    std::vector<std::string_view> inner = components(target);
    // Root "/" has no components and so contains every path. Root "/data/store" against
    // "/data/store2/x" fails when "store" is compared with "store2".
    if (inner.size() < outer.size()) return false;
    for (std::size_t i = 0; i < outer.size(); ++i)
        if (outer[i] != inner[i]) return false;
    return true;
}

std::size_t resolve_entries(std::string_view store_dir, const std::vector<std::string>& names,
                            std::vector<std::string>& relative) {
    const std::string root = resolve_path(store_dir);
    // Each name is joined to the unresolved store_dir, so links inside store_dir are resolved in
    // the same walk as the name itself.
    const std::string base(store_dir);
    // On an early return at index i, `relative` holds exactly entries 0..i-1.
    relative.clear();
    relative.reserve(names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::string& name = names[i];
        std::string target = (!name.empty() && name.front() == '/') ? name : join(base, name);
        std::string resolved = resolve_path(target);
        if (!path_within(root, resolved)) return i;
        // With root "/data/store" (11 chars), skip is 12, so "/data/store/a/b" gives "a/b". With
        // root "/", skip is 1.
        std::size_t skip = root == "/" ? 1 : root.size() + 1;
        relative.push_back(resolved.size() > root.size() ? resolved.substr(skip) : std::string());
    }
    return names.size();
}

std::size_t first_escaping_entry(std::string_view store_dir,
                                 const std::vector<std::string>& names) {
    std::vector<std::string> relative;
    return resolve_entries(store_dir, names, relative);
}

}  // namespace orvanta::kernels
