/*
 * Compresses text to the gzip format with zlib, either whole or as a stream of pieces. A
 * GzipStream holds one deflate state from construction to destruction: add() may be called any
 * number of times, then finish() once to write the gzip trailer. gzip() is add() followed by
 * finish() on a fresh stream.
 */
#include "support/gzip.h"

#include <stdexcept>

namespace kavo::testing {

std::string gzip(std::string_view text) {
  GzipStream stream;
  std::string out = stream.add(text);
  return out + stream.finish();
}

GzipStream::GzipStream() {
  // 15 window bits + 16: a gzip header and trailer rather than a bare zlib stream.
  if (deflateInit2(&stream_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK)
    throw std::runtime_error("zlib: deflateInit2 failed");
}

GzipStream::~GzipStream() {
  deflateEnd(&stream_);
}

std::string GzipStream::add(std::string_view piece) {
  return deflate_piece(piece, Z_SYNC_FLUSH);
}

std::string GzipStream::finish() {
  return deflate_piece({}, Z_FINISH);
}

std::string GzipStream::deflate_piece(std::string_view piece, int flush) {
  std::string out;
  stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
  stream_.avail_in = static_cast<uInt>(piece.size());
  char buffer[16384];
  int done = Z_OK;
  // Repeats while zlib filled the whole buffer, because more output may be waiting; when
  // finishing, it also repeats until Z_STREAM_END.
  do {
    stream_.next_out = reinterpret_cast<Bytef*>(buffer);
    stream_.avail_out = sizeof buffer;
    done = deflate(&stream_, flush);
    if (done == Z_STREAM_ERROR) throw std::runtime_error("zlib: deflate failed");
    out.append(buffer, sizeof buffer - stream_.avail_out);
  } while (stream_.avail_out == 0 || (flush == Z_FINISH && done != Z_STREAM_END));
  return out;
}

}  // namespace kavo::testing
