#pragma once

// gzip for the tests' servers: a whole text at once, or a stream made piece by piece (a body
// that inflates to far more than it sends, for as long as the server likes).

#include <zlib.h>

#include <string>
#include <string_view>

namespace kavo::testing {

// `text` as one gzip stream.
std::string gzip(std::string_view text);

class GzipStream {
 public:
  GzipStream();
  ~GzipStream();
  GzipStream(const GzipStream&) = delete;
  GzipStream& operator=(const GzipStream&) = delete;

  // The compressed bytes for `piece`, flushed so the receiver can inflate them at once.
  std::string add(std::string_view piece);
  // The stream's end.
  std::string finish();

 private:
  std::string deflate_piece(std::string_view piece, int flush);
  z_stream stream_{};
};

}  // namespace kavo::testing
