// Response compression: the Accept-Encoding negotiation and the four codings, each through its
// library's streaming interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <initializer_list>
#include <memory>
#include <string_view>

#include "base/interrupt.hpp"

namespace zentho::server {

enum class Coding : uint8_t { Identity, Gzip, Deflate, Brotli, Zstd };
inline constexpr size_t coding_count = 5;

// The Content-Encoding token ("gzip", "deflate", "br", "zstd"); empty for identity.
std::string_view coding_token(Coding coding) noexcept;

// The coding to answer with for an Accept-Encoding value: the supported coding with the highest
// quality above zero ("*" stands for every coding not named); equal qualities prefer zstd, br, gzip,
// deflate, in that order. Identity when nothing supported is acceptable, when identity itself is
// named with a higher quality, or when the header is absent (empty).
Coding negotiate_coding(std::string_view accept_encoding) noexcept;

// Bodies below this size cost more in headers and latency than they save.
inline constexpr size_t min_compressed_size = 32;

// Whether a body of this type and size is worth compressing: not below min_compressed_size, not
// gRPC, not an event stream, not an image unless SVG.
bool is_compressible(std::string_view content_type, size_t body_size) noexcept;

// The whole body in the coding (gzip RFC 1952, deflate in the zlib format RFC 1950, br RFC 7932,
// zstd one frame). Identity returns the data unchanged. Polls `interrupt` between pieces of the data
// and passes on what it throws; throws zentho::Error (Runtime) when a library refuses, std::bad_alloc
// when memory runs out.
std::string compress(Coding coding, std::string_view data, Interrupt& interrupt = Interrupt::none());

// A body compressed once up to a point, to which each answer adds its own short tail without
// compressing the body again: zstd ends the body's frame and codes the tail as a second frame (a
// zstd stream may hold several); gzip and deflate flush the stream at the point and continue a copy
// of it with the tail. Brotli has neither, so it is not offered. Immutable once made; with_tail may
// run on several threads at once.
class CompressedPrefix {
public:
    static bool supports(Coding coding) noexcept {
        return coding == Coding::Zstd || coding == Coding::Gzip || coding == Coding::Deflate;
    }
    // The parts are compressed as one text; polls and throws as compress does.
    CompressedPrefix(Coding coding, std::initializer_list<std::string_view> parts,
                     Interrupt& interrupt = Interrupt::none());
    ~CompressedPrefix();
    CompressedPrefix(const CompressedPrefix&) = delete;
    CompressedPrefix& operator=(const CompressedPrefix&) = delete;

    // The coded body of the prefix followed by `tail`.
    std::string with_tail(std::string_view tail) const;

private:
    struct Stream;
    Coding coding_;
    std::string bytes_;               // the coded prefix
    std::unique_ptr<Stream> stream_;  // gzip and deflate: the stream flushed after the prefix
};

}  // namespace zentho::server
