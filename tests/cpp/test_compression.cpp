// Response compression: the Accept-Encoding negotiation, and each coding decoded by its own library.
#include "server/compression.hpp"

#include <brotli/decode.h>
#include <thread>
#include <vector>
#include <gtest/gtest.h>
#include <zlib.h>
#include <zstd.h>

#include <random>
#include <string>

using namespace zentho::server;

namespace {

// window_bits selects the wrapper inflate expects: 15 alone means a zlib header (the Deflate
// coding), and 15 + 16 means a gzip header. Output is drained in 64 KiB chunks while inflate keeps
// returning Z_OK.
std::string inflate_with(std::string_view data, int window_bits) {
    z_stream stream{};
    EXPECT_EQ(inflateInit2(&stream, window_bits), Z_OK);
    std::string out;
    char chunk[65536];
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    int rc;
    do {
        stream.next_out = reinterpret_cast<Bytef*>(chunk);
        stream.avail_out = sizeof chunk;
        rc = inflate(&stream, Z_NO_FLUSH);
        // sizeof chunk minus avail_out is what this round produced; avail_out is reset each pass,
        // so a full chunk just means another round.
        out.append(chunk, sizeof chunk - stream.avail_out);
    } while (rc == Z_OK);
    // Any result other than Z_STREAM_END, such as a data error or input that ends early, fails
    // here.
    EXPECT_EQ(rc, Z_STREAM_END);
    // Leftover input means the coded body holds bytes past the end of its single stream.
    EXPECT_EQ(stream.avail_in, 0u) << "bytes after the end of the stream";
    inflateEnd(&stream);
    return out;
}

// All input is handed over at once, so the loop continues only while the decoder wants more output
// room; stopping for more input fails the SUCCESS check.
std::string brotli_decode(std::string_view data) {
    BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    std::string out;
    size_t available_in = data.size();
    auto next_in = reinterpret_cast<const uint8_t*>(data.data());
    BrotliDecoderResult rc;
    do {
        uint8_t chunk[65536];
        size_t available_out = sizeof chunk;
        uint8_t* next_out = chunk;
        rc = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
        out.append(reinterpret_cast<char*>(chunk), sizeof chunk - available_out);
    } while (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
    EXPECT_EQ(rc, BROTLI_DECODER_RESULT_SUCCESS);
    EXPECT_EQ(available_in, 0u);
    BrotliDecoderDestroyInstance(state);
    return out;
}

// The loop runs while input remains and keeps the last result. ZSTD_decompressStream returns 0
// only once a frame is fully decoded and flushed, so the final check catches a truncated frame. An
// empty input skips the loop with rc still 0.
std::string zstd_decode(std::string_view data) {
    ZSTD_DCtx* context = ZSTD_createDCtx();
    std::string out;
    ZSTD_inBuffer in{data.data(), data.size(), 0};
    size_t rc = 0;
    while (in.pos < in.size) {
        char chunk[65536];
        ZSTD_outBuffer target{chunk, sizeof chunk, 0};
        rc = ZSTD_decompressStream(context, &target, &in);
        EXPECT_FALSE(ZSTD_isError(rc)) << ZSTD_getErrorName(rc);
        // The break keeps an error code in rc, so the frame check below fails too.
        if (ZSTD_isError(rc)) break;
        out.append(chunk, target.pos);
    }
    EXPECT_EQ(rc, 0u) << "frame not complete";
    ZSTD_freeDCtx(context);
    return out;
}

// Identity leaves the switch and returns the bytes unchanged, which is what compress gives for
// Identity.
std::string decode(Coding coding, std::string_view data) {
    switch (coding) {
        case Coding::Gzip: return inflate_with(data, 15 + 16);
        case Coding::Deflate: return inflate_with(data, 15);
        case Coding::Brotli: return brotli_decode(data);
        case Coding::Zstd: return zstd_decode(data);
        case Coding::Identity: break;
    }
    return std::string(data);
}

// JSON-like text with repetition (compresses) and random digits (does not entirely).
std::string sample_json(size_t points) {
    // The fixed seed makes the sample identical on every run, so the size ratio checked later is
    // repeatable.
    std::mt19937_64 random(7);
    std::string out = "[";
    for (size_t i = 0; i < points; ++i) {
        if (i) out += ',';
        // Timestamps step by 60 per point. Each equity value is 100000 plus a random remainder
        // divided by 7, printed by to_string with six varying decimals.
        out += R"({"timestamp":)" + std::to_string(1700000000 + i * 60) + R"(,"equity":)" +
               std::to_string(100000.0 + static_cast<double>(random() % 100000) / 7.0) + "}";
    }
    return out + "]";
}

}  // namespace

// The cases pin down several rules. Coding names ignore letter case, and x-gzip counts as gzip.
// The highest q wins, and ties go to the fixed order zstd, br, gzip, deflate rather than header
// order: "deflate, gzip" yields gzip and "br;q=0.9, gzip;q=0.9" yields br. "*" covers codings not
// named, so "zstd;q=0, *" excludes zstd and picks br.
TEST(Compression, NegotiatesByQualityThenPreference) {
    struct Case {
        const char* header;
        Coding expected;
    };
    // A q of 0, an unparsable q or a q above 1 refuses that coding. Identity competes on q as
    // well, winning at q=1 against gzip;q=0.5. Unknown codings, extra parameters and empty list
    // items are ignored.
    const Case cases[] = {
        {"", Coding::Identity},
        {"gzip", Coding::Gzip},
        {"deflate", Coding::Deflate},
        {"br", Coding::Brotli},
        {"zstd", Coding::Zstd},
        {"GZIP", Coding::Gzip},
        {"x-gzip", Coding::Gzip},
        {"gzip, deflate, br", Coding::Brotli},
        {"gzip, deflate, br, zstd", Coding::Zstd},
        {"deflate, gzip", Coding::Gzip},
        {"gzip;q=1.0, br;q=0.5", Coding::Gzip},
        {" deflate ; q=0.8 , gzip;q=0.7", Coding::Deflate},
        {"br;q=0.9, gzip;q=0.9", Coding::Brotli},
        {"*", Coding::Zstd},
        {"zstd;q=0, *", Coding::Brotli},
        {"gzip;q=0.2, *;q=0.1", Coding::Gzip},
        {"gzip;q=0", Coding::Identity},
        {"gzip;q=abc", Coding::Identity},
        {"gzip;q=1.5", Coding::Identity},
        {"compress, sdch", Coding::Identity},
        {"identity", Coding::Identity},
        {"gzip;q=0.5, identity", Coding::Identity},
        {"gzip, identity;q=0.5", Coding::Gzip},
        {"gzip;level=9;q=0.4, deflate;q=0.3", Coding::Gzip},
        {",,gzip,,", Coding::Gzip},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(negotiate_coding(c.header), c.expected) << "Accept-Encoding: " << c.header;
    }
}

// Every real coding must round-trip an empty, a short and a large body.
TEST(Compression, EachCodingDecodesWithItsLibraryToTheOriginal) {
    const std::string large = sample_json(20000);  // about 1 MB
    const std::string inputs[] = {std::string(), std::string("{\"status\":\"healthy\"}"), large};
    for (Coding coding : {Coding::Gzip, Coding::Deflate, Coding::Brotli, Coding::Zstd}) {
        for (const std::string& input : inputs) {
            std::string coded = compress(coding, input);
            EXPECT_EQ(decode(coding, coded), input) << coding_token(coding) << " of " << input.size() << " bytes";
            // Only the large input gets a size bound, since empty and short bodies can grow by
            // framing overhead.
            if (input.size() == large.size()) {
                // Better than 3:1, so about 1 MB of sample must code to under roughly 333 kB.
                EXPECT_LT(coded.size() * 3, input.size()) << coding_token(coding);
            }
        }
    }
}

TEST(Compression, FormatsAreTheNamedOnes) {
    const std::string input = sample_json(100);
    // gzip member header (RFC 1952), zlib header with deflate method (RFC 1950), zstd frame magic.
    std::string gzip = compress(Coding::Gzip, input);
    EXPECT_EQ(static_cast<unsigned char>(gzip[0]), 0x1f);
    EXPECT_EQ(static_cast<unsigned char>(gzip[1]), 0x8b);
    std::string zlib = compress(Coding::Deflate, input);
    // The low four bits of the first zlib byte hold the method, 8 for deflate. The two header
    // bytes read big-endian must be a multiple of 31.
    EXPECT_EQ(static_cast<unsigned char>(zlib[0]) & 0x0f, 8);
    EXPECT_EQ(((static_cast<unsigned char>(zlib[0]) << 8) | static_cast<unsigned char>(zlib[1])) % 31, 0);
    std::string zstd = compress(Coding::Zstd, input);
    EXPECT_EQ(zstd.substr(0, 4), std::string("\x28\xb5\x2f\xfd", 4));
    // The frame header must carry the content size, so compress may not leave it unknown.
    EXPECT_EQ(ZSTD_getFrameContentSize(zstd.data(), zstd.size()), input.size());
    EXPECT_EQ(compress(Coding::Identity, input), input);
    EXPECT_EQ(coding_token(Coding::Brotli), "br");
    // Identity has an empty token, unlike the named codings.
    EXPECT_EQ(coding_token(Coding::Identity), "");
}

// The cases set several rules. 32 bytes is the smallest body compressed. Media types match without
// letter case and before any parameters. SVG is compressed although it is an image type, while
// other images, event streams and gRPC are skipped. An empty type with enough bytes is compressed.
TEST(Compression, SkipsSmallBodiesImagesStreamsAndGrpc) {
    struct Case {
        const char* type;
        size_t size;
        bool expected;
    };
    const Case cases[] = {
        {"application/json", 32, true},
        {"application/json", 31, false},
        {"text/plain; charset=utf-8", 100, true},
        {"image/svg+xml", 100, true},
        {"image/png", 100, false},
        {"IMAGE/JPEG", 100, false},
        {"text/event-stream", 100, false},
        {"application/grpc+proto", 100, false},
        {"", 100, true},
    };
    for (const Case& c : cases) EXPECT_EQ(is_compressible(c.type, c.size), c.expected) << c.type << " " << c.size;
}

// A body compressed once with a tail added per answer decodes to the whole text, also when many
// answers add their tails at once.
TEST(Compression, PrefixesTakeTailsAndDecodeWhole) {
    const std::string data = sample_json(20'000);
    // Brotli is left out because CompressedPrefix does not support it, as the last line checks.
    for (const Coding coding : {Coding::Gzip, Coding::Deflate, Coding::Zstd}) {
        ASSERT_TRUE(CompressedPrefix::supports(coding));
        // The two pieces form one prefix. All eight threads call with_tail on this same const
        // object, so correct results show concurrent tails do not disturb each other.
        const CompressedPrefix prefix(coding, {R"({"data":)", data});
        // The vector is sized before any thread starts, so no reallocation races with the writes.
        std::vector<std::string> decoded(8);
        std::vector<std::thread> threads;
        for (size_t i = 0; i < decoded.size(); ++i) {
            // Capturing i by value gives each thread its own slot and tail number.
            threads.emplace_back([&, i] {
                decoded[i] = decode(coding, prefix.with_tail(R"(,"timestamp":)" + std::to_string(i) + "}"));
            });
        }
        // Joining before the checks orders every thread's write before it is read.
        for (std::thread& thread : threads) thread.join();
        for (size_t i = 0; i < decoded.size(); ++i) {
            EXPECT_EQ(decoded[i], R"({"data":)" + data + R"(,"timestamp":)" + std::to_string(i) + "}")
                << coding_token(coding);
        }
        // An empty tail must still close a complete stream holding just the prefix.
        EXPECT_EQ(decode(coding, prefix.with_tail("")), R"({"data":)" + data) << coding_token(coding);
    }
    EXPECT_FALSE(CompressedPrefix::supports(Coding::Brotli));
}
