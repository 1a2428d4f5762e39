// Static files under the front-end folder and the index fallback.
#include "server/static_files.hpp"

#include <algorithm>
#include <array>
#include <fstream>
#include <system_error>

#include "base/utf8.hpp"
#include "server/frontend.hpp"
#include "server/trades_query.hpp"

namespace zentho::server {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view html_type = "text/html; charset=utf-8";

// Whether `path` is `root` or lies below it (both real paths).
bool is_within(const fs::path& path, const fs::path& root) {
    // Compares whole path components, not characters: root /srv/app does not contain
    // /srv/application, because "app" and "application" differ as components.
    auto [root_end, path_end] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
    return root_end == root.end();
}

// Only `text` is lower-cased, so `suffix` must already be lower case, as every entry in the type
// table is; for example "LOGO.PNG" matches ".png".
bool ends_with_ignoring_case(std::string_view text, std::string_view suffix) noexcept {
    if (text.size() < suffix.size()) return false;
    text = text.substr(text.size() - suffix.size());
    for (size_t i = 0; i < suffix.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != suffix[i]) return false;
    }
    return true;
}

// The whole content of a file, or nothing when it cannot be read.
std::optional<std::string> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string content;
    char chunk[16384];
    while (in.read(chunk, sizeof chunk) || in.gcount() > 0) content.append(chunk, static_cast<size_t>(in.gcount()));
    // End of file also sets failbit, so only badbit marks a real read error.
    if (in.bad()) return std::nullopt;
    return content;
}

}  // namespace

std::string_view content_type_for(std::string_view file_name) noexcept {
    // The size must equal the number of entries. No extension shadows another, because each one
    // begins with its dot: "a.mjs" does not end with ".js", nor "a.woff2" with ".woff".
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 24> types{{
        {".html", html_type},
        {".htm", html_type},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".json", "application/json"},
        {".map", "application/json"},
        {".webmanifest", "application/manifest+json"},
        {".txt", "text/plain; charset=utf-8"},
        {".csv", "text/csv; charset=utf-8"},
        {".xml", "application/xml"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},
        {".webp", "image/webp"},
        {".avif", "image/avif"},
        {".ico", "image/x-icon"},
        {".woff", "font/woff"},
        {".woff2", "font/woff2"},
        {".ttf", "font/ttf"},
        {".wasm", "application/wasm"},
        {".pdf", "application/pdf"},
    }};
    for (auto [extension, type] : types) {
        if (ends_with_ignoring_case(file_name, extension)) return type;
    }
    return "application/octet-stream";
}

std::string_view inline_index_page() noexcept {
    // Built once, on the first call, and then shared by every call.
    static const std::string page = std::string(
        "<!DOCTYPE html>\n"
        "<html>\n"
        "<head>\n"
        "  <meta charset=\"utf-8\">\n"
        "  <title>ZENTHO Trading Dashboard</title>\n"
        "</head>\n"
        "<body>\n"
        "  <h1>ZENTHO Trading Dashboard</h1>\n"
        "  <p>index.html not found. Please run <code>") +
        std::string(frontend_build_command) + "</code> in zenthoviz folder.</p>\n</body>\n</html>\n";
    return page;
}

StaticFiles::StaticFiles(const fs::path& folder) {
    std::error_code ec;
    fs::path real = fs::canonical(folder, ec);
    // On failure root_ stays empty, so resolve refuses every path and each request gets the
    // fallback.
    if (!ec) root_ = std::move(real);
}

std::optional<fs::path> StaticFiles::resolve(std::string_view target_path) const {
    if (!root_ || target_path.empty() || target_path.front() != '/') return std::nullopt;
    std::string decoded = percent_decode(target_path, false);
    // Checked after decoding, so "%00" or "%5C" is refused as well.
    if (decoded.find('\0') != std::string::npos || decoded.find('\\') != std::string::npos) return std::nullopt;
    fs::path candidate = *root_;
    std::string_view rest = decoded;
    while (!rest.empty()) {
        size_t slash = rest.find('/');
        std::string_view segment = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
        // Empty and "." segments are dropped, so "//a/./b" names root/a/b; "/" leaves the
        // candidate at the root, which then becomes its index.html.
        if (segment.empty() || segment == ".") continue;
        // Any ".." segment is refused outright, even one that would stay inside the root.
        if (segment == "..") return std::nullopt;
        candidate /= segment;
    }
    std::error_code ec;
    if (fs::is_directory(candidate, ec)) candidate /= "index.html";
    // Checked before canonical, which fails on a path that does not exist.
    if (!fs::is_regular_file(candidate, ec)) return std::nullopt;
    fs::path real = fs::canonical(candidate, ec);
    // The real path, with links followed, must still lie under the root and still be a regular
    // file.
    if (ec || !is_within(real, *root_) || !fs::is_regular_file(real, ec)) return std::nullopt;
    return real;
}

Response StaticFiles::serve(http::verb method, std::string_view target_path) const {
    if (method != http::verb::get && method != http::verb::head) {
        Response refused(http::status::method_not_allowed);
        refused.head.set(http::field::allow, "GET,HEAD");
        return refused;
    }
    std::optional<fs::path> path = resolve(target_path);
    if (!path) return fallback();
    http::file_body::value_type file;
    boost::beast::error_code ec;
    // If the file opens but cannot be read, the answer is the fallback page rather than an error.
    file.open(path->c_str(), boost::beast::file_mode::scan, ec);
    if (ec) return fallback();
    Response found(http::status::ok);
    std::string name = path->filename().string();
    // The type comes from the real path's file name, so a link named x.html that points to y.txt
    // is sent as text/plain.
    std::string_view type = content_type_for(name);
    found.head.set(http::field::content_type, boost::beast::string_view(type.data(), type.size()));
    found.file = std::move(file);
    return found;
}

Response StaticFiles::fallback() const {
    // Goes through resolve, so the index must meet the same root and link checks as any other
    // file.
    std::optional<fs::path> index = resolve("/index.html");
    if (index) {
        std::optional<std::string> content = read_file(*index);
        // Read into memory rather than sent as a file, so the contents can be checked as UTF-8,
        // matching the charset that html_type declares.
        if (content && utf8::is_valid(*content)) {
            Response page = text_response(http::status::not_found, html_type, std::move(*content));
            page.head.set(http::field::cache_control, "no-store");
            return page;
        }
    }
    Response page = text_response(http::status::not_found, html_type, std::string(inline_index_page()));
    page.head.set(http::field::cache_control, "no-store");
    return page;
}

}  // namespace zentho::server
