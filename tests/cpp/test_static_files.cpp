// Static files: what a request path may reach (and every way out of the folder refused), the answers,
// and the index fallback.
#include "server/static_files.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

using namespace zentho::server;
namespace fs = std::filesystem;

namespace {

// Creates any missing parent folders first. Binary mode writes the bytes unchanged, as the
// invalid-UTF-8 index test needs.
void write_file(const fs::path& path, std::string_view content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

// <tmp>/secret.txt outside, <tmp>/dist the front end with files, links in and out.
class StaticFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A random suffix keeps separate runs apart, and TearDown removes the whole tree, links
        // included.
        base = fs::temp_directory_path() / ("zentho_static_" + std::to_string(std::random_device{}()));
        dist = base / "dist";
        write_file(base / "secret.txt", "secret");
        write_file(base / "outside" / "page.html", "outside");
        write_file(dist / "index.html", "<html>front end</html>");
        write_file(dist / "app.js", "console.log(1)");
        write_file(dist / "a b.txt", "blank");
        write_file(dist / "sub" / "index.html", "<html>sub</html>");
        write_file(dist / "assets" / "logo.PNG", "png");
        // Two links lead out of dist, one to a file and one to a folder, and one link stays
        // inside; so resolve must judge where a link lands, not its name.
        fs::create_symlink(base / "secret.txt", dist / "link_out");
        fs::create_directory_symlink(base / "outside", dist / "dir_out");
        fs::create_symlink(dist / "app.js", dist / "link_in.js");
    }
    void TearDown() override { fs::remove_all(base); }

    fs::path base, dist;
};

}  // namespace

TEST_F(StaticFilesTest, ResolvesOnlyRegularFilesInsideTheFolder) {
    StaticFiles files(dist);
    // Expected paths are canonical, as link_in.js resolves to app.js itself.
    fs::path root = fs::canonical(dist);
    struct Case {
        const char* path;
        const char* expected;  // relative to the folder; null when refused
    };
    // Single percent escapes are decoded (%61 is a, %20 a space), while the double-encoded %252e
    // form is still refused. Any .. segment is refused, even /sub/../app.js, which would stay
    // inside. Backslashes, %00, a missing leading slash, the empty path and links ending outside
    // are refused too.
    const Case cases[] = {
        {"/", "index.html"},
        {"/app.js", "app.js"},
        {"//app.js", "app.js"},
        {"/./app.js", "app.js"},
        {"/sub", "sub/index.html"},
        {"/sub/", "sub/index.html"},
        {"/a%20b.txt", "a b.txt"},
        {"/%61pp.js", "app.js"},
        {"/link_in.js", "app.js"},
        {"/missing.js", nullptr},
        {"/assets", nullptr},  // a folder without index.html
        {"app.js", nullptr},
        {"", nullptr},
        {"/../secret.txt", nullptr},
        {"/sub/../app.js", nullptr},
        {"/%2e%2e/secret.txt", nullptr},
        {"/%2E%2E/secret.txt", nullptr},
        {"/..%2fsecret.txt", nullptr},
        {"/sub%2f..%2f..%2fsecret.txt", nullptr},
        {"/%252e%252e/secret.txt", nullptr},
        {"/..\\secret.txt", nullptr},
        {"/sub%5c..%5c..%5csecret.txt", nullptr},
        {"/app.js%00.html", nullptr},
        {"/link_out", nullptr},
        {"/dir_out/page.html", nullptr},
        {"/dir_out", nullptr},
    };
    for (const Case& c : cases) {
        std::optional<fs::path> got = files.resolve(c.path);
        if (c.expected == nullptr) {
            // On failure the message shows where the refused path led.
            EXPECT_FALSE(got.has_value()) << c.path << " reached " << got.value_or("");
        } else {
            EXPECT_EQ(got.value_or(""), root / c.expected) << c.path;
        }
    }
}

TEST_F(StaticFilesTest, ServesFilesWithTheirTypeAndRefusesOtherMethods) {
    StaticFiles files(dist);
    // 14 is the length of "console.log(1)". The answer carries no CORS or content-encoding header.
    Response js = files.serve(http::verb::get, "/app.js");
    EXPECT_EQ(js.status(), http::status::ok);
    EXPECT_EQ(js.header(http::field::content_type), "text/javascript; charset=utf-8");
    ASSERT_TRUE(js.file.has_value());
    EXPECT_EQ(js.body_size(), 14u);
    EXPECT_EQ(js.header(http::field::access_control_allow_origin), "");
    EXPECT_EQ(js.header(http::field::content_encoding), "");

    // HEAD is accepted like GET, and "/" serves the index page.
    Response root = files.serve(http::verb::head, "/");
    EXPECT_EQ(root.status(), http::status::ok);
    EXPECT_EQ(root.header(http::field::content_type), "text/html; charset=utf-8");
    // The type lookup ignores the case of the extension: .PNG still gives image/png.
    EXPECT_EQ(files.serve(http::verb::get, "/assets/logo.PNG").header(http::field::content_type), "image/png");

    Response post = files.serve(http::verb::post, "/app.js");
    EXPECT_EQ(post.status(), http::status::method_not_allowed);
    EXPECT_EQ(post.header(http::field::allow), "GET,HEAD");
    // The method is checked before the path: a DELETE of a missing path gets 405, not the fallback
    // page.
    EXPECT_EQ(files.serve(http::verb::delete_, "/nothing").status(), http::status::method_not_allowed);
}

TEST_F(StaticFilesTest, MissingFilesGetTheIndexPageWith404) {
    StaticFiles files(dist);
    // Unknown routes and refused paths alike get the index page with 404 and no-store. The
    // traversal and outside-link cases return that page, never the secret.
    for (const char* path : {"/some/client/route", "/api/unknown", "/../secret.txt", "/link_out"}) {
        Response page = files.serve(http::verb::get, path);
        EXPECT_EQ(page.status(), http::status::not_found) << path;
        EXPECT_EQ(page.body(), "<html>front end</html>") << path;
        EXPECT_EQ(page.header(http::field::content_type), "text/html; charset=utf-8");
        EXPECT_EQ(page.header(http::field::cache_control), "no-store");
    }
}

TEST_F(StaticFilesTest, WithoutAUsableIndexTheInlinePageAnswers) {
    const std::string inline_page(inline_index_page());
    EXPECT_NE(inline_page.find("<title>ZENTHO Trading Dashboard</title>"), std::string::npos);
    EXPECT_NE(inline_page.find("<h1>ZENTHO Trading Dashboard</h1>"), std::string::npos);
    EXPECT_NE(inline_page.find("<p>index.html not found. Please run <code>npm run build</code> in zenthoviz folder.</p>"),
              std::string::npos);

    // Not UTF-8, then missing, then the whole folder gone: the same inline page, also for "/".
    write_file(dist / "index.html", "\xff\xfe<html>");
    StaticFiles files(dist);
    EXPECT_EQ(files.serve(http::verb::get, "/route").body(), inline_page);
    fs::remove(dist / "index.html");
    for (const char* path : {"/", "/route"}) {
        Response page = files.serve(http::verb::get, path);
        EXPECT_EQ(page.status(), http::status::not_found) << path;
        EXPECT_EQ(page.body(), inline_page) << path;
        EXPECT_EQ(page.header(http::field::content_type), "text/html; charset=utf-8");
    }
    // Other files are still served while the index is missing.
    EXPECT_EQ(files.serve(http::verb::get, "/app.js").status(), http::status::ok);
    // With the folder itself gone, even a file path falls back to the inline page.
    StaticFiles gone(base / "no_such_folder");
    EXPECT_EQ(gone.serve(http::verb::get, "/app.js").body(), inline_page);
}

TEST_F(StaticFilesTest, AnIndexLinkedOutsideIsNotShown) {
    fs::remove(dist / "index.html");
    // The index is a link to secret.txt outside the folder, so the inline page answers instead of
    // the linked contents.
    fs::create_symlink(base / "secret.txt", dist / "index.html");
    StaticFiles files(dist);
    EXPECT_EQ(files.serve(http::verb::get, "/route").body(), inline_index_page());
}
