// Preloaded into a program that runs under fiu-run: makes calls fail at random with a real
// error code, seeded, so that a run can be replayed, and logs every failure it injects.
//
// Two kinds of calls fail:
//  - the points of libfiu's POSIX preload library (posix/io/oc/*, posix/io/rw/*,
//    posix/io/dir/*): the decision is this library's, through fiu_enable_external, and the
//    error code libfiu's, which picks one the call can really return;
//  - the calls that libfiu's library does not wrap but file operations go through: renameat2,
//    unlinkat, mkdir, rmdir, linkat, openat and readdir64 (libfiu wraps only readdir), wrapped
//    here and failed with one of their own error codes.
//
// Environment:
//   VARN_FAULT_SEED         the seed (decimal)
//   VARN_FAULT_PROBABILITY  the chance that one call fails, such as 0.01
//   VARN_FAULT_CLASS        oc, rw or dir: the class of calls that fail
//   VARN_FAULT_LOG          a file that gets one line per failure: point, call number, errno
// Whether the Nth call of a point fails depends on the seed, the point and N alone; threads
// that race can still change which call is the Nth.
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using ExternalCallback = int(const char *name, int *failnum, void **failinfo, unsigned *flags);
using EnableExternal = int(const char *name, int failnum, void *failinfo, unsigned flags,
                           ExternalCallback *callback);
using Init = int(unsigned flags);

std::uint64_t seed = 0;
double probability = 0;
std::string_view faultClass;
int logFile = -1;
bool ready = false;

// Calls counted per point by the hash of its name: a collision only mixes two counters.
constexpr int counterSlots = 256;
std::atomic<std::uint64_t> counters[counterSlots];

std::uint64_t mix(std::uint64_t value)
{
    value += 0x9E3779B97F4A7C15ull;
    value = (value ^ (value >> 30)) * 0xBF58476D1CE4E5B9ull;
    value = (value ^ (value >> 27)) * 0x94D049BB133111EBull;
    return value ^ (value >> 31);
}

std::uint64_t nameHash(const char *name)
{
    std::uint64_t hash = 1469598103934665603ull;
    for (const char *c = name; *c; ++c)
        hash = (hash ^ std::uint8_t(*c)) * 1099511628211ull;
    return hash;
}

void logFailure(const char *point, std::uint64_t call, int error)
{
    if (logFile < 0)
        return;
    char line[256];
    const int length = std::snprintf(line, sizeof line, "%s %llu %d\n", point,
                                      static_cast<unsigned long long>(call), error);
    // The raw system call: write() itself may be a failure point.
    if (length > 0)
        [[maybe_unused]] const long written = syscall(SYS_write, logFile, line, size_t(length));
}

// Whether this call of `point` fails; `error`: the error code to log (0: libfiu picks it).
bool fails(const char *point, int error = 0)
{
    if (!ready || probability <= 0)
        return false;
    const std::uint64_t hash = nameHash(point);
    const std::uint64_t call = ++counters[hash % counterSlots];
    const std::uint64_t draw = mix(seed ^ mix(hash ^ mix(call)));
    if (double(draw >> 11) * 0x1.0p-53 >= probability)
        return false;
    logFailure(point, call, error);
    return true;
}

int decideForLibfiu(const char *name, int *, void **, unsigned *)
{
    return fails(name) ? 1 : 0;
}

template <typename Function>
Function *real(const char *name)
{
    return reinterpret_cast<Function *>(dlsym(RTLD_NEXT, name));
}

// The error code the call fails with (one of `errors`, the same for a point and seed), set in
// errno, when its class is on and the draw says so; else 0.
int injected(const char *point, std::initializer_list<int> errors)
{
    if (faultClass != "dir" && faultClass != "oc")
        return 0;
    const bool dirPoint = std::string_view(point).starts_with("shim/dir/");
    if ((faultClass == "dir") != dirPoint)
        return 0;
    const int error = *(errors.begin() + (mix(seed + nameHash(point)) % errors.size()));
    if (!fails(point, error))
        return 0;
    errno = error;
    return error;
}

__attribute__((constructor)) void start()
{
    const char *seedText = std::getenv("VARN_FAULT_SEED");
    const char *probabilityText = std::getenv("VARN_FAULT_PROBABILITY");
    const char *classText = std::getenv("VARN_FAULT_CLASS");
    if (!seedText || !probabilityText || !classText)
        return;
    seed = std::strtoull(seedText, nullptr, 10);
    probability = std::strtod(probabilityText, nullptr);
    faultClass = classText;
    if (const char *log = std::getenv("VARN_FAULT_LOG"))
        logFile = int(syscall(SYS_open, log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    // libfiu is there when the program runs under fiu-run; its points of the class fail here.
    auto *init = real<Init>("fiu_init");
    auto *enableExternal = real<EnableExternal>("fiu_enable_external");
    if (init && enableExternal) {
        // Whichever library starts first initialises libfiu; it does so once.
        init(0);
        // One by one, not by wildcard, so that a failure is logged by the call's own name.
        const std::map<std::string_view, std::vector<const char *>> points{
            {"oc", {"open", "close"}},
            {"rw", {"read", "pread", "readv", "preadv", "write", "pwrite", "writev", "pwritev",
                    "truncate", "ftruncate"}},
            {"dir", {"opendir", "fdopendir", "readdir", "readdir_r", "closedir", "unlink", "rename"}}};
        if (const auto found = points.find(faultClass); found != points.end()) {
            for (const char *call : found->second)
                enableExternal(("posix/io/" + std::string(faultClass) + "/" + call).c_str(), 1,
                               nullptr, 0, decideForLibfiu);
        }
    }
    ready = true;
}

} // namespace

extern "C" {

int renameat2(int fromFolder, const char *from, int toFolder, const char *to, unsigned flags)
{
    if (injected("shim/dir/renameat2", {EIO, ENOSPC, EACCES, EROFS, EXDEV}))
        return -1;
    return real<decltype(renameat2)>("renameat2")(fromFolder, from, toFolder, to, flags);
}

int unlinkat(int folder, const char *path, int flags)
{
    if (injected("shim/dir/unlinkat", {EIO, EACCES, EBUSY, EROFS}))
        return -1;
    return real<decltype(unlinkat)>("unlinkat")(folder, path, flags);
}

int mkdir(const char *path, mode_t mode)
{
    if (injected("shim/dir/mkdir", {ENOSPC, EACCES, EIO, EROFS}))
        return -1;
    return real<decltype(mkdir)>("mkdir")(path, mode);
}

int rmdir(const char *path)
{
    if (injected("shim/dir/rmdir", {EBUSY, EIO, EACCES}))
        return -1;
    return real<decltype(rmdir)>("rmdir")(path);
}

int linkat(int fromFolder, const char *from, int toFolder, const char *to, int flags)
{
    if (injected("shim/dir/linkat", {EIO, ENOSPC, EACCES, EMLINK}))
        return -1;
    return real<decltype(linkat)>("linkat")(fromFolder, from, toFolder, to, flags);
}

struct dirent64 *readdir64(DIR *folder)
{
    if (injected("shim/dir/readdir64", {EIO}))
        return nullptr;
    return real<decltype(readdir64)>("readdir64")(folder);
}

int openat(int folder, const char *path, int flags, ...)
{
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list arguments;
        va_start(arguments, flags);
        mode = va_arg(arguments, mode_t);
        va_end(arguments);
    }
    if ((flags & O_CREAT) ? injected("shim/oc/openat", {EIO, EACCES, ENOSPC, EMFILE})
                          : injected("shim/oc/openat", {EIO, EACCES, EMFILE}))
        return -1;
    return real<decltype(openat)>("openat")(folder, path, flags, mode);
}

int openat64(int folder, const char *path, int flags, ...) __attribute__((alias("openat")));

} // extern "C"
