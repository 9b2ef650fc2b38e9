#include "gzip/gzip.h"

#include <zlib.h>

#include <algorithm>

namespace hux::gzip {

namespace {

// 15 window bits, and 16 more for a gzip wrapper rather than a zlib one.
constexpr int kGzipWindowBits = 16 + MAX_WBITS;

}  // namespace

runtime::Result<std::string> Compress(std::string_view data, int level) {
  int strategy = Z_DEFAULT_STRATEGY;
  if (level == -2) {  // Huffman coding only
    level = Z_DEFAULT_COMPRESSION;
    strategy = Z_HUFFMAN_ONLY;
  } else if (level < -1 || level > 9) {
    return runtime::Error("gzip: invalid compression level: " + std::to_string(level));
  }
  z_stream zs{};
  if (deflateInit2(&zs, level, Z_DEFLATED, kGzipWindowBits, 8, strategy) != Z_OK) {
    return runtime::Error("gzip: cannot initialise the compressor");
  }
  std::string out;
  out.resize(deflateBound(&zs, static_cast<uLong>(data.size())) + 32);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  std::size_t produced = zs.total_out;
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) {
    return runtime::Error("gzip: compression failed");
  }
  out.resize(produced);
  return out;
}

struct Decoder::State {
  z_stream zs{};
  bool started = false;
  bool memberEnded = false;
};

Decoder::Decoder() : st_(std::make_unique<State>()) {}

Decoder::~Decoder() {
  if (st_->started) {
    inflateEnd(&st_->zs);
  }
}

runtime::Status Decoder::Feed(std::string_view in,
                              const std::function<void(std::string_view)>& out) {
  if (in.empty()) {
    return {};
  }
  z_stream& zs = st_->zs;
  if (!st_->started) {
    if (inflateInit2(&zs, kGzipWindowBits) != Z_OK) {
      return runtime::Error("gzip: cannot initialise decoder");
    }
    st_->started = true;
  }
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  char chunk[16384];
  for (;;) {
    if (st_->memberEnded) {
      if (zs.avail_in == 0) {
        return {};
      }
      // Another member must follow; anything else is not gzip (inflate says so).
      inflateReset(&zs);
      st_->memberEnded = false;
    }
    zs.next_out = reinterpret_cast<Bytef*>(chunk);
    zs.avail_out = sizeof chunk;
    int rc = inflate(&zs, Z_NO_FLUSH);
    size_t produced = sizeof chunk - zs.avail_out;
    if (produced > 0) {
      out(std::string_view(chunk, produced));
    }
    if (rc == Z_STREAM_END) {
      st_->memberEnded = true;
      continue;
    }
    if (rc == Z_OK || rc == Z_BUF_ERROR) {
      // Input used up and nothing left to write out: wait for the next piece.
      if (zs.avail_in == 0 && zs.avail_out != 0) {
        return {};
      }
      if (rc == Z_OK || zs.avail_in == 0) {
        continue;
      }
    }
    if (rc == Z_DATA_ERROR && zs.msg != nullptr &&
        std::string_view(zs.msg) == "incorrect header check") {
      return runtime::Error("gzip: invalid header");
    }
    return runtime::Error(std::string("gzip: ") + (zs.msg != nullptr ? zs.msg : "corrupt data"));
  }
}

runtime::Status Decoder::Finish() const {
  if (st_->started && !st_->memberEnded) {
    return runtime::Error("unexpected EOF");
  }
  return {};
}

runtime::Result<std::string> Decompress(std::string_view data, std::size_t cap) {
  // Fed in slices, so that a bomb is given up after a slice's worth of decoding past the cap.
  constexpr std::size_t kSlice = 4096;
  Decoder decoder;
  std::string out;
  bool tooLarge = false;
  auto keep = [&](std::string_view piece) {
    if (tooLarge || piece.size() > cap - out.size()) {
      tooLarge = true;
      return;
    }
    out.append(piece);
  };
  for (std::size_t at = 0; at < data.size() && !tooLarge; at += kSlice) {
    if (runtime::Status st = decoder.Feed(data.substr(at, kSlice), keep); !st) {
      return st.Err();
    }
  }
  if (tooLarge) {
    return runtime::Error("gzip: payload too large");
  }
  if (data.empty()) {
    return runtime::Error("unexpected EOF");
  }
  if (runtime::Status st = decoder.Finish(); !st) {
    return st.Err();
  }
  return out;
}

}  // namespace hux::gzip
