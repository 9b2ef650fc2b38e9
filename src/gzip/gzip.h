#pragma once

// gzip, both ways: request bodies and profiles are compressed, answers decoded as they
// arrive or whole. Decoding is always bounded by the caller, since a few kilobytes of gzip
// can stand for gigabytes.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "runtime/result.h"

namespace hux::gzip {

// `data` as one gzip member. `level`: -1 zlib's default, 0 (stored) to 9, or -2 for
// Huffman coding only. Another level reads "gzip: invalid compression level: 10".
runtime::Result<std::string> Compress(std::string_view data, int level = -1);

// A gzip stream decoded piece by piece (several members allowed, as gzip files may be
// concatenated), each decoded piece handed on at once: neither the encoded nor the decoded
// text is ever held whole. Errors: "gzip: invalid header", "gzip: <zlib's reason>", and
// "unexpected EOF" from Finish for a member cut short.
class Decoder {
 public:
  Decoder();
  ~Decoder();
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // Decodes `in`, calling `out` with each decoded piece.
  runtime::Status Feed(std::string_view in, const std::function<void(std::string_view)>& out);
  // At the end of the input: a member cut short is an error.
  runtime::Status Finish() const;

 private:
  struct State;
  std::unique_ptr<State> st_;
};

// The decoded text of a whole gzip stream, if it is at most `cap` bytes; a larger one reads
// "gzip: payload too large" and is not decoded further.
runtime::Result<std::string> Decompress(std::string_view data, std::size_t cap);

}  // namespace hux::gzip
