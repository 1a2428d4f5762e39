// Operating-system errors by errno value.
#include "base/os_error.hpp"

#include <cerrno>
#include <cstring>

namespace zentho {

namespace {

// Picks the text out of whichever strerror_r variant the C library offers.
[[maybe_unused]] const char* strerror_text(const char* result, const char*) { return result; }
// Overload resolution on strerror_r's return type picks this overload for the variant that returns
// 0 and fills the buffer; the other overload takes the pointer variant's result as it is.
[[maybe_unused]] const char* strerror_text(int result, const char* buffer) {
    return result == 0 ? buffer : "Unknown error";
}

}  // namespace

std::string os_error_text(int code) {
    // Zeroed so that the buffer holds an empty, terminated text even if nothing is written into
    // it.
    char buffer[256] = {};
    return strerror_text(strerror_r(code, buffer, sizeof buffer), buffer);
}

std::string_view os_error_kind_name(int code) noexcept {
    switch (code) {
        case ENOENT: return "NotFound";
        // Both denied-access codes share one kind, so callers branch on a single name.
        case EACCES:
        case EPERM: return "PermissionDenied";
        case EISDIR: return "IsADirectory";
        case ENOTDIR: return "NotADirectory";
        case EINTR: return "Interrupted";
        case EINVAL: return "InvalidInput";
        case EAGAIN: return "WouldBlock";
        case ENOMEM: return "OutOfMemory";
        case ENAMETOOLONG: return "InvalidFilename";
        case ELOOP: return "FilesystemLoop";
        case EFBIG: return "FileTooLarge";
        case EBUSY: return "ResourceBusy";
        case ETXTBSY: return "ExecutableFileBusy";
        case ESTALE: return "StaleNetworkFileHandle";
        case ETIMEDOUT: return "TimedOut";
        case EEXIST: return "AlreadyExists";
        // Every code not listed, including unknown values, falls here rather than failing.
        default: return "Uncategorized";
    }
}


}  // namespace zentho
