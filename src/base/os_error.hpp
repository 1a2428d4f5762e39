// Operating-system errors by errno value: the C library's text and a kind name for debug forms.
#pragma once

#include <string>
#include <string_view>

namespace zentho {

// The C library's text of `code` ("No such file or directory").
std::string os_error_text(int code);

// The kind a program would branch on ("NotFound", "PermissionDenied", ...; "Uncategorized" else).
std::string_view os_error_kind_name(int code) noexcept;

}  // namespace zentho
