#include "bridge/usb_stick.h"

namespace bridge {

common::Result<std::shared_ptr<common::Stream>> openUsbStick(std::uint16_t, std::uint16_t) {
    return common::Error("device not found");
}

}  // namespace bridge
