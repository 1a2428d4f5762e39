// Response compression: negotiation and the four codings.
#include "server/compression.hpp"

#include <brotli/encode.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <memory>

#include "base/errors.hpp"

namespace zentho::server {
namespace {

// Levels for bodies that are compressed once per second at most (cached API answers) or per request
// (small trade pages): fast settings with most of the size gain.
constexpr int zlib_level = 6;
constexpr int brotli_quality = 5;
constexpr int brotli_window = 22;
constexpr int zstd_level = 3;
// Bodies of at least 8 MiB (8 << 20 = 8,388,608 bytes) ask zstd for worker threads.
constexpr size_t zstd_parallel_bytes = size_t{8} << 20;
constexpr int zstd_workers = 4;
// Input handed to a library per call, between two polls of the interrupt: a few milliseconds of work.
constexpr size_t poll_bytes = size_t{1} << 20;

// Strips only spaces and tabs, the whitespace allowed around header list items and parameters.
constexpr std::string_view trim(std::string_view s) noexcept {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// ASCII-only case folding, enough for coding names and media types.
bool iequals(std::string_view a, std::string_view b) noexcept {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

// A quality value in thousandths ("1", "0.5", "0.125"); -1 when it is not one.
int parse_quality(std::string_view text) noexcept {
    // Worked example: "0.125" gives whole 0 and digits 1·100 + 2·10 + 5·1 = 125. "1.5" gives 1500,
    // which is rejected as above 1000. "0." is 0. More than three decimals are rejected by the
    // size check.
    text = trim(text);
    if (text.empty() || (text[0] != '0' && text[0] != '1')) return -1;
    int whole = text[0] - '0';
    int thousandths = 0;
    if (text.size() > 1) {
        if (text[1] != '.' || text.size() > 5) return -1;
        int scale = 100;
        for (char c : text.substr(2)) {
            if (c < '0' || c > '9') return -1;
            thousandths += (c - '0') * scale;
            scale /= 10;
        }
    }
    int q = whole * 1000 + thousandths;
    return q > 1000 ? -1 : q;
}

// Slots: identity, gzip, deflate, br, zstd, "*".
enum Slot { identity_slot, gzip_slot, deflate_slot, br_slot, zstd_slot, star_slot, slot_count };

// "x-gzip" shares the gzip slot. "*" is matched exactly, and unknown tokens give -1, so the caller
// drops them.
int slot_of(std::string_view token) noexcept {
    if (iequals(token, "gzip") || iequals(token, "x-gzip")) return gzip_slot;
    if (iequals(token, "deflate")) return deflate_slot;
    if (iequals(token, "br")) return br_slot;
    if (iequals(token, "zstd")) return zstd_slot;
    if (iequals(token, "identity")) return identity_slot;
    if (token == "*") return star_slot;
    return -1;
}

// The output room to start with: the library's bound for small data, for large data the part of it
// that text usually needs, grown when it fills; zeroing a bound of gigabytes would keep a stop waiting.
size_t first_room(size_t bound) noexcept { return std::min(bound, size_t{4} << 20); }

// Every library error becomes a runtime Error naming the library.
[[noreturn]] void library_failure(std::string_view library, std::string_view detail) {
    throw Error(ErrorKind::Runtime, std::string(library) + " compression failed: " + std::string(detail));
}

// In zlib, adding 16 to the window bits writes a gzip wrapper; plain 15 writes the zlib wrapper
// that HTTP calls deflate.
int zlib_window_bits(Coding coding) noexcept { return coding == Coding::Gzip ? 15 + 16 : 15; }

void zlib_init(z_stream& stream, int window_bits) {
    // Memory level 8 and the default strategy are zlib's usual settings.
    if (deflateInit2(&stream, zlib_level, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        library_failure("zlib", stream.msg != nullptr ? stream.msg : "deflateInit2");
    }
}

// Feeds `data` to `stream`, appending its output to `out`, and ends with `last_flush` (Z_FINISH to
// end the stream, Z_SYNC_FLUSH to stop at a byte boundary it can continue from).
void zlib_feed(z_stream& stream, std::string_view data, int last_flush, std::string& out, Interrupt& interrupt) {
    size_t written = out.size();
    // The first output room is the bound capped at 4 MiB by first_room, plus 64 bytes for wrapper
    // and flush markers. It is doubled whenever it fills.
    out.resize(written + first_room(deflateBound(&stream, static_cast<uLong>(data.size()))) + 64);
    const char* in = data.data();
    size_t left = data.size();
    for (;;) {
        // Each call gets at most poll_bytes of input and output, so the interrupt is polled
        // between slices of bounded work.
        size_t in_now = std::min(left, poll_bytes);
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in));
        stream.avail_in = static_cast<uInt>(in_now);
        if (out.size() == written) out.resize(out.size() * 2 + 64);
        size_t out_now = std::min(out.size() - written, poll_bytes);
        stream.next_out = reinterpret_cast<Bytef*>(out.data() + written);
        stream.avail_out = static_cast<uInt>(out_now);
        // The flush mode is used only with the final slice; earlier slices use Z_NO_FLUSH so zlib
        // can buffer freely.
        const bool last = in_now == left;
        int rc = deflate(&stream, last ? last_flush : Z_NO_FLUSH);
        if (rc == Z_STREAM_ERROR) library_failure("zlib", "deflate");
        size_t consumed = in_now - stream.avail_in;
        in += consumed, left -= consumed;
        written += out_now - stream.avail_out;
        interrupt.poll();
        // Z_FINISH ends here. A sync flush ends on the check below.
        if (rc == Z_STREAM_END) break;
        // A flush is complete once it leaves room in the output (zlib's rule for Z_SYNC_FLUSH).
        if (last && left == 0 && last_flush != Z_FINISH && stream.avail_out != 0) break;
    }
    out.resize(written);
}

std::string zlib_compress(std::string_view data, int window_bits, Interrupt& interrupt) {
    z_stream stream{};
    zlib_init(stream, window_bits);
    // The guard frees the zlib state on every exit, including library_failure and a throwing poll.
    std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&stream, deflateEnd);
    std::string out;
    zlib_feed(stream, data, Z_FINISH, out, interrupt);
    return out;
}

std::string brotli_compress(std::string_view data, Interrupt& interrupt) {
    std::unique_ptr<BrotliEncoderState, void (*)(BrotliEncoderState*)> state(
        BrotliEncoderCreateInstance(nullptr, nullptr, nullptr), BrotliEncoderDestroyInstance);
    if (!state) library_failure("brotli", "no encoder");
    BrotliEncoderSetParameter(state.get(), BROTLI_PARAM_QUALITY, brotli_quality);
    BrotliEncoderSetParameter(state.get(), BROTLI_PARAM_LGWIN, brotli_window);
    BrotliEncoderSetParameter(state.get(), BROTLI_PARAM_MODE, BROTLI_MODE_TEXT);
    BrotliEncoderSetParameter(state.get(), BROTLI_PARAM_SIZE_HINT,
                              static_cast<uint32_t>(std::min<size_t>(data.size(), UINT32_MAX)));
    std::string out;
    size_t bound = BrotliEncoderMaxCompressedSize(data.size());
    // A bound of 0 means brotli could not bound the size; half the input plus 1 KiB is then the
    // starting guess.
    out.resize(bound != 0 ? first_room(bound) : data.size() / 2 + 1024);
    size_t written = 0;
    size_t left = data.size();
    auto next_in = reinterpret_cast<const uint8_t*>(data.data());
    while (!BrotliEncoderIsFinished(state.get())) {
        if (out.size() == written) out.resize(out.size() * 2);
        size_t available_out = out.size() - written;
        auto next_out = reinterpret_cast<uint8_t*>(out.data() + written);
        // The stream is finished once the last piece is handed over; until then it only processes.
        size_t available_in = std::min(left, poll_bytes);
        // FINISH is requested only once the remaining input fits in this call. Once finished,
        // later calls with no input just drain the rest of the output.
        const BrotliEncoderOperation operation =
            available_in == left ? BROTLI_OPERATION_FINISH : BROTLI_OPERATION_PROCESS;
        const size_t handed = available_in;
        if (!BrotliEncoderCompressStream(state.get(), operation, &available_in, &next_in, &available_out,
                                         &next_out, nullptr)) {
            library_failure("brotli", "stream");
        }
        // left drops by what brotli consumed from this call's slice.
        left -= handed - available_in;
        written = out.size() - available_out;
        interrupt.poll();
    }
    out.resize(written);
    return out;
}

// One zstd frame of the parts, as one text, appended to `out`.
void zstd_frame(std::initializer_list<std::string_view> parts, std::string& out, Interrupt& interrupt) {
    // The parts are fed as one continuous input, so the frame decodes to their concatenation.
    std::unique_ptr<ZSTD_CCtx, size_t (*)(ZSTD_CCtx*)> context(ZSTD_createCCtx(), ZSTD_freeCCtx);
    if (!context) library_failure("zstd", "no context");
    auto check = [](size_t rc) {
        if (ZSTD_isError(rc)) library_failure("zstd", ZSTD_getErrorName(rc));
        return rc;
    };
    size_t total = 0;
    for (std::string_view part : parts) total += part.size();
    check(ZSTD_CCtx_setParameter(context.get(), ZSTD_c_compressionLevel, zstd_level));
    // Large bodies are compressed by several threads when the library can (it refuses otherwise,
    // and one thread does it all).
    if (total >= zstd_parallel_bytes) ZSTD_CCtx_setParameter(context.get(), ZSTD_c_nbWorkers, zstd_workers);
    // The frame then records the content size, which lets decoders size their output at once.
    check(ZSTD_CCtx_setPledgedSrcSize(context.get(), total));
    // Appends after whatever out already holds. with_tail relies on this to add a second frame
    // after the prefix bytes.
    size_t written = out.size();
    out.resize(written + first_room(ZSTD_compressBound(total)));
    size_t index = 0;
    for (std::string_view part : parts) {
        // Only the last piece of the last part ends the frame. Because the loop below runs at
        // least once, an empty last part still sends ZSTD_e_end and closes the frame.
        const bool last_part = ++index == parts.size();
        size_t offset = 0;
        do {
            const size_t piece = std::min(part.size() - offset, poll_bytes);
            const bool last = last_part && offset + piece == part.size();
            ZSTD_inBuffer in{part.data() + offset, piece, 0};
            for (;;) {
                ZSTD_outBuffer target{out.data(), out.size(), written};
                const size_t rest = check(ZSTD_compressStream2(context.get(), &target, &in,
                                                               last ? ZSTD_e_end : ZSTD_e_continue));
                written = target.pos;
                interrupt.poll();
                // In end mode, a return of 0 means the frame is fully flushed. Otherwise the piece
                // is done once zstd has taken all of its input.
                if (last ? rest == 0 : in.pos == in.size) break;
                if (written == out.size()) out.resize(out.size() * 2);
            }
            offset += piece;
        } while (offset != part.size());
    }
    out.resize(written);
}

}  // namespace

// Owns a zlib stream and frees it when destroyed, for both the prefix and the per-request copy.
struct CompressedPrefix::Stream {
    z_stream stream{};
    ~Stream() { deflateEnd(&stream); }
};

CompressedPrefix::CompressedPrefix(Coding coding, std::initializer_list<std::string_view> parts, Interrupt& interrupt)
    : coding_(coding) {
    // zstd keeps no open stream: the prefix is a finished frame, and with_tail appends a second
    // frame. The zstd format decodes concatenated frames as one output.
    if (coding == Coding::Zstd) {
        zstd_frame(parts, bytes_, interrupt);
        return;
    }
    if (coding != Coding::Gzip && coding != Coding::Deflate) throw Error(ErrorKind::Runtime, "no prefix for this coding");
    stream_ = std::make_unique<Stream>();
    zlib_init(stream_->stream, zlib_window_bits(coding));
    size_t index = 0;
    for (std::string_view part : parts) {
        // The last part ends with a sync flush, so bytes_ stops on a byte boundary while the
        // stream stays open for a tail.
        zlib_feed(stream_->stream, part, ++index == parts.size() ? Z_SYNC_FLUSH : Z_NO_FLUSH, bytes_, interrupt);
    }
}

CompressedPrefix::~CompressedPrefix() = default;

std::string CompressedPrefix::with_tail(std::string_view tail) const {
    std::string out;
    out.reserve(bytes_.size() + tail.size() + 64);
    // The prefix bytes are copied into out, so one prefix can serve many tails.
    out = bytes_;
    if (coding_ == Coding::Zstd) {
        zstd_frame({tail}, out, Interrupt::none());
        return out;
    }
    // Deflating a copy of the stream leaves the prefix's own state untouched. with_tail can
    // therefore be const and be called again for each second's tail.
    Stream copy;
    if (deflateCopy(&copy.stream, &stream_->stream) != Z_OK) library_failure("zlib", "deflateCopy");
    zlib_feed(copy.stream, tail, Z_FINISH, out, Interrupt::none());
    return out;
}

std::string_view coding_token(Coding coding) noexcept {
    switch (coding) {
        case Coding::Gzip: return "gzip";
        case Coding::Deflate: return "deflate";
        case Coding::Brotli: return "br";
        case Coding::Zstd: return "zstd";
        case Coding::Identity: break;
    }
    // Identity has no token; callers set Content-Encoding only for other codings.
    return {};
}

Coding negotiate_coding(std::string_view accept_encoding) noexcept {
    std::array<int, slot_count> quality;
    // -1 marks a coding the header does not name. 0 is an explicit refusal.
    quality.fill(-1);  // not named
    while (!accept_encoding.empty()) {
        size_t comma = accept_encoding.find(',');
        std::string_view item = accept_encoding.substr(0, comma);
        accept_encoding = comma == std::string_view::npos ? std::string_view{} : accept_encoding.substr(comma + 1);
        size_t semicolon = item.find(';');
        int slot = slot_of(trim(item.substr(0, semicolon)));
        // Unknown codings are skipped along with their parameters.
        if (slot < 0) continue;
        int q = 1000;
        while (semicolon != std::string_view::npos) {
            item = item.substr(semicolon + 1);
            semicolon = item.find(';');
            std::string_view parameter = trim(item.substr(0, semicolon));
            if (parameter.size() >= 2 && (parameter[0] == 'q' || parameter[0] == 'Q') && parameter[1] == '=') {
                q = parse_quality(parameter.substr(2));
            }
        }
        if (q < 0) continue;  // a malformed quality makes the item void
        // A coding named twice keeps its highest quality.
        quality[static_cast<size_t>(slot)] = std::max(quality[static_cast<size_t>(slot)], q);
    }
    // Earlier entries win ties, since a later coding replaces the choice only with a strictly
    // higher q.
    constexpr std::array<std::pair<int, Coding>, 4> preference{
        {{zstd_slot, Coding::Zstd}, {br_slot, Coding::Brotli}, {gzip_slot, Coding::Gzip}, {deflate_slot, Coding::Deflate}}};
    Coding best = Coding::Identity;
    int best_q = 0;
    for (auto [slot, coding] : preference) {
        // Unnamed codings take the quality of "*". If neither is given, q is -1 and the coding is
        // never chosen. Worked example: "gzip;q=0.8, br, identity;q=0.9" gives zstd -1, br 1000,
        // gzip 800, so br wins; identity's 900 is not above 1000.
        int q = quality[static_cast<size_t>(slot)] >= 0 ? quality[static_cast<size_t>(slot)] : quality[star_slot];
        if (q > best_q) best = coding, best_q = q;
    }
    // Identity is returned even when nothing is acceptable, since best starts as Identity with q
    // 0.
    if (best != Coding::Identity && quality[identity_slot] > best_q) return Coding::Identity;
    return best;
}

bool is_compressible(std::string_view content_type, size_t body_size) noexcept {
    // Bodies below min_compressed_size are left as they are, at any content type.
    if (body_size < min_compressed_size) return false;
    auto starts_with = [&](std::string_view prefix) {
        return content_type.size() >= prefix.size() && iequals(content_type.substr(0, prefix.size()), prefix);
    };
    if (starts_with("application/grpc") || starts_with("text/event-stream")) return false;
    // Raster images are skipped, but SVG, being text, is still compressed.
    if (starts_with("image/") && !starts_with("image/svg+xml")) return false;
    return true;
}

std::string compress(Coding coding, std::string_view data, Interrupt& interrupt) {
    switch (coding) {
        case Coding::Gzip: return zlib_compress(data, 15 + 16, interrupt);
        case Coding::Deflate: return zlib_compress(data, 15, interrupt);
        case Coding::Brotli: return brotli_compress(data, interrupt);
        case Coding::Zstd: {
            std::string out;
            zstd_frame({data}, out, interrupt);
            return out;
        }
        case Coding::Identity: break;
    }
    // Identity returns an uncompressed copy of the data.
    return std::string(data);
}

}  // namespace zentho::server
