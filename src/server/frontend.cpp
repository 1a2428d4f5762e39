// Front-end folder search.
#include "server/frontend.hpp"

#include <array>
#include <filesystem>
#include <system_error>

namespace zentho::server {

// The array is static, so the returned span stays valid for the whole run; its order is the order
// find_frontend tries.
std::span<const std::string_view> frontend_candidates() noexcept {
    static constexpr std::array<std::string_view, 4> candidates{
        "zenthoviz/dist", "../zenthoviz/dist", "../../zenthoviz/dist", "./zenthoviz/dist"};
    return candidates;
}

std::optional<std::string> find_frontend(std::span<const std::string_view> candidates) {
    for (std::string_view candidate : candidates) {
        std::error_code ec;
        // The error_code overload makes a missing or unreadable path count as "not a folder"
        // instead of throwing. The result is the candidate text, not an absolute path.
        if (std::filesystem::is_directory(std::filesystem::path(candidate), ec)) return std::string(candidate);
    }
    return std::nullopt;
}

// Whether the folder exists is not checked here. For example, "/site/pkg/__init__.py" gives
// "/site/pkg/zenthoviz/dist"; a bare "__init__.py" has no parent and gives nullopt.
std::optional<std::string> packaged_frontend(std::string_view package_file) {
    std::filesystem::path file{std::string(package_file)};
    if (!file.has_parent_path()) return std::nullopt;
    return (file.parent_path() / "zenthoviz" / "dist").string();
}

std::string frontend_missing_message() {
    return "zenthoviz/dist directory not found. Please run '" + std::string(frontend_build_command) +
           "' in zenthoviz folder, or reinstall the package";
}

}  // namespace zentho::server
