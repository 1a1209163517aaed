// Preloaded into udevadm by the udev rule test: reports a tmpfs as sysfs, so
// udev accepts a made-up device tree mounted on /sys in a private namespace.
#include <dlfcn.h>
#include <linux/magic.h>
#include <sys/vfs.h>

namespace {

template <typename Stat>
int passAsSysfs(const char* name, int fd, Stat* buf) {
    using Real = int (*)(int, Stat*);
    auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, name));
    if (real == nullptr) {
        return -1;
    }
    const int result = real(fd, buf);
    if (result == 0 && buf->f_type == TMPFS_MAGIC) {
        buf->f_type = SYSFS_MAGIC;
    }
    return result;
}

}  // namespace

extern "C" {

int fstatfs(int fd, struct statfs* buf) {
    return passAsSysfs("fstatfs", fd, buf);
}

int fstatfs64(int fd, struct statfs64* buf) {
    return passAsSysfs("fstatfs64", fd, buf);
}

}  // extern "C"
