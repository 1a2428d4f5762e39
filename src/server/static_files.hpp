// The front end's files: GET and HEAD of a file under the front-end folder, a folder's index.html,
// and for everything else the index fallback with status 404.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "server/response.hpp"

namespace zentho::server {

class StaticFiles {
public:
    // `folder` may be relative to the working directory; it is resolved (links followed) once here.
    // A folder that cannot be resolved serves nothing but the fallback.
    explicit StaticFiles(const std::filesystem::path& folder);

    // The file a request path (raw, without the query) names: decoded once; refused when it holds a
    // NUL, a backslash or a ".." segment; a folder stands for its index.html; only a regular file
    // whose real path (links followed) lies under the folder's real path qualifies.
    std::optional<std::filesystem::path> resolve(std::string_view target_path) const;

    // The answer to a request for `target_path`: the file (200), 405 for methods other than GET and
    // HEAD, else the fallback. Files are not compressed and get no CORS headers.
    Response serve(http::verb method, std::string_view target_path) const;

    // 404 with the folder's index.html as text (Cache-Control no-store), or, when that is missing,
    // unreadable or not UTF-8, the inline page naming the build command.
    Response fallback() const;

private:
    std::optional<std::filesystem::path> root_;
};

// The Content-Type for a file name, by its extension (case ignored); octet-stream when unknown.
std::string_view content_type_for(std::string_view file_name) noexcept;

// The page shown when the front end has no index.html.
std::string_view inline_index_page() noexcept;

}  // namespace zentho::server
