// Answers and their Beast messages.
#include "server/response.hpp"

#include <boost/beast/http/empty_body.hpp>

namespace zentho::server {
namespace {

// An in-memory body shared between answers: the writer hands out the one buffer, no copy.
struct SharedBody {
    using value_type = std::shared_ptr<const std::string>;

    // Beast takes the payload size from here; a null body counts as zero bytes.
    static uint64_t size(const value_type& body) noexcept { return body ? body->size() : 0; }

    class writer {
    public:
        using const_buffers_type = boost::asio::const_buffer;

        // The header is not needed; the writer only keeps a reference to the message's own shared
        // pointer, so the string is never copied.
        template <bool is_request, class Fields>
        writer(const http::header<is_request, Fields>&, const value_type& body) : body_(body) {}

        void init(boost::beast::error_code& ec) { ec = {}; }

        boost::optional<std::pair<const_buffers_type, bool>> get(boost::beast::error_code& ec) {
            ec = {};
            // A null or empty body yields no buffer at all, so nothing is written after the
            // header.
            if (done_ || !body_ || body_->empty()) return boost::none;
            done_ = true;
            // The whole string goes out as one buffer; false tells Beast no more buffers follow,
            // and done_ makes any later call return none.
            return std::pair<const_buffers_type, bool>{const_buffers_type(body_->data(), body_->size()), false};
        }

    private:
        const value_type& body_;
        bool done_ = false;
    };
};

}  // namespace

// The view points into the header's storage and stays valid only while that field is unchanged; a
// missing field and an empty value both give an empty view.
std::string_view Response::header(http::field name) const {
    auto it = head.find(name);
    return it == head.end() ? std::string_view{} : std::string_view(it->value().data(), it->value().size());
}

std::string_view Response::header(std::string_view name) const {
    auto it = head.find(boost::beast::string_view(name.data(), name.size()));
    return it == head.end() ? std::string_view{} : std::string_view(it->value().data(), it->value().size());
}

uint64_t Response::body_size() const {
    if (file) return file->size();
    return text ? text->size() : 0;
}

Response text_response(http::status status, std::string_view content_type, std::string body) {
    return shared_response(status, content_type, std::make_shared<const std::string>(std::move(body)));
}

Response shared_response(http::status status, std::string_view content_type,
                         std::shared_ptr<const std::string> body) {
    Response response(status);
    response.head.set(http::field::content_type, boost::beast::string_view(content_type.data(), content_type.size()));
    response.text = std::move(body);
    return response;
}

http::message_generator to_message(Response&& response, unsigned version, bool keep_alive, bool head_only) {
    // Taken before the header and body are moved out below; for HEAD it is the length the body
    // would have had.
    uint64_t size = response.body_size();
    response.head.version(version);
    if (head_only) {
        http::response<http::empty_body> message(std::move(response.head));
        message.content_length(size);
        message.keep_alive(keep_alive);
        return message;
    }
    if (response.file) {
        http::response<http::file_body> message(std::move(response.head), std::move(*response.file));
        message.content_length(size);
        message.keep_alive(keep_alive);
        return message;
    }
    // The shared pointer itself becomes the message body, so cached bodies are written without a
    // copy.
    http::response<SharedBody> message(std::move(response.head), std::move(response.text));
    message.content_length(size);
    message.keep_alive(keep_alive);
    return message;
}

}  // namespace zentho::server
