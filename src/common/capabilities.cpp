#include "common/capabilities.h"

#include <sys/capability.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>

namespace common {

namespace {

struct CapFree {
    void operator()(cap_t caps) const noexcept { cap_free(caps); }
};
using CapState = std::unique_ptr<std::remove_pointer_t<cap_t>, CapFree>;

Error capError(const char* what) {
    return Error(std::string("cannot drop CAP_NET_ADMIN: ") + what + ": " + std::strerror(errno));
}

// A kernel without ambient capabilities answers EINVAL: nothing to clear.
bool clearAmbient() noexcept {
    return cap_reset_ambient() == 0 || errno == EINVAL;
}

}  // namespace

Status dropNetAdmin() {
    if (!clearAmbient()) {
        return capError("ambient set");
    }
    CapState caps(cap_get_proc());
    if (!caps) {
        return capError("cap_get_proc");
    }
    cap_value_t netAdmin[] = {CAP_NET_ADMIN};
    for (cap_flag_t set : {CAP_EFFECTIVE, CAP_PERMITTED, CAP_INHERITABLE}) {
        if (cap_set_flag(caps.get(), set, 1, netAdmin, CAP_CLEAR) != 0) {
            return capError("cap_set_flag");
        }
    }
    if (cap_set_proc(caps.get()) != 0) {
        return capError("cap_set_proc");
    }
    return {};
}

void dropThreadCapabilities() noexcept {
    (void)clearAmbient();
    CapState none(cap_init());
    if (none) {
        (void)cap_set_proc(none.get());
    }
}

}  // namespace common
