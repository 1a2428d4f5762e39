// Where the built web front end is looked for, and what the user is told when it is missing.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zentho::server {

// The command that builds the front end, named in the missing-front-end texts.
inline constexpr std::string_view frontend_build_command = "npm run build";

// The folders tried first, relative to the working directory, in this order.
std::span<const std::string_view> frontend_candidates() noexcept;

// The first candidate that exists and is a folder (links followed), as given.
std::optional<std::string> find_frontend(std::span<const std::string_view> candidates);

// The folder a package ships its front end in: "zenthoviz/dist" beside the package's `__file__`;
// empty when that file names no parent folder.
std::optional<std::string> packaged_frontend(std::string_view package_file);

// The text of the FileNotFoundError when no candidate qualifies.
std::string frontend_missing_message();

}  // namespace zentho::server
