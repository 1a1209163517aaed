#include "driver/usb/errors.h"

#include <libusb.h>

#include <string>

namespace usb {
namespace {

const char* libusbErrorName(int code) {
    switch (code) {
        case LIBUSB_SUCCESS:
            return "success";
        case LIBUSB_ERROR_IO:
            return "i/o error";
        case LIBUSB_ERROR_INVALID_PARAM:
            return "invalid param";
        case LIBUSB_ERROR_ACCESS:
            return "bad access";
        case LIBUSB_ERROR_NO_DEVICE:
            return "no device";
        case LIBUSB_ERROR_NOT_FOUND:
            return "not found";
        case LIBUSB_ERROR_BUSY:
            return "device or resource busy";
        case LIBUSB_ERROR_TIMEOUT:
            return "timeout";
        case LIBUSB_ERROR_OVERFLOW:
            return "overflow";
        case LIBUSB_ERROR_PIPE:
            return "pipe error";
        case LIBUSB_ERROR_INTERRUPTED:
            return "interrupted";
        case LIBUSB_ERROR_NO_MEM:
            return "out of memory";
        case LIBUSB_ERROR_NOT_SUPPORTED:
            return "not supported";
        default:
            return "unknown error";
    }
}

}  // namespace

common::Error libusbError(int code) {
    std::string text = "libusb: ";
    text.append(libusbErrorName(code)).append(" [code ").append(std::to_string(code)).append("]");
    auto kind = common::Error::Kind::Other;
    if (code == LIBUSB_ERROR_NO_DEVICE) {
        kind = common::Error::Kind::DeviceGone;
    } else if (code == LIBUSB_ERROR_TIMEOUT) {
        kind = common::Error::Kind::TimedOut;
    } else if (code == LIBUSB_ERROR_BUSY) {
        kind = common::Error::Kind::Busy;
    } else if (code == LIBUSB_ERROR_ACCESS) {
        kind = common::Error::Kind::NoAccess;
    }
    return common::Error(std::move(text), kind);
}

// Takes a libusb_transfer_status, not a return code: a timeout is 2 here but -7 in libusbError,
// and -7 passed here would come out as an unknown status.
common::Error transferError(int status) {
    switch (status) {
        case LIBUSB_TRANSFER_COMPLETED:
            return common::Error("transfer completed without error");
        case LIBUSB_TRANSFER_ERROR:
            return common::Error("transfer failed");
        case LIBUSB_TRANSFER_TIMED_OUT:
            return common::Error("transfer timed out", common::Error::Kind::TimedOut);
        case LIBUSB_TRANSFER_CANCELLED:
            return common::Error("transfer was cancelled");
        case LIBUSB_TRANSFER_STALL:
            return common::Error(
                "halt condition detected (endpoint stalled) or control request not supported");
        case LIBUSB_TRANSFER_NO_DEVICE:
            return common::Error("device was disconnected", common::Error::Kind::DeviceGone);
        case LIBUSB_TRANSFER_OVERFLOW:
            return common::Error("device sent more data than requested");
        default:
            return common::Error("transfer ended with unknown status " + std::to_string(status));
    }
}

// Built on the first call, which C++ guards against concurrent callers; later calls return the
// same object.
const common::Error& deviceClosed() {
    static const common::Error error("usb: device is closed", common::Error::Kind::EndOfStream);
    return error;
}

}  // namespace usb
