/*
 * Looks the stick up by its vendor and product IDs and moves the driver it gets behind the shared
 * stream interface, returning a lookup error unchanged.
 */
#include "bridge/usb_stick.h"

#include "driver/usb/driver.h"

namespace bridge {

common::Result<std::shared_ptr<common::Stream>> openUsbStick(std::uint16_t vendorId,
                                                             std::uint16_t productId) {
    auto driver = usb::GetDevice(vendorId, productId);
    if (!driver) {
        return driver.error();
    }
    return std::shared_ptr<common::Stream>(std::make_shared<usb::Driver>(std::move(*driver)));
}

}  // namespace bridge
