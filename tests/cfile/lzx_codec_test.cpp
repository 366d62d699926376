#include "qlib/cfile/lzx_codec_internal.h"

#include <gtest/gtest.h>

#include <vector>

#include "qlib/cfile/lzx_stream_internal.h"
#include "qlib/cfile/packfile_format.h"

// Without the codec's library (left out of the build or missing on the machine) an LZX
// stream is refused in both directions rather than passing data through unchanged.
TEST(lzx_codec, streams_are_refused_without_the_library) {
  if (lzx_codec_ready()) GTEST_SKIP() << "the LZX codec library is present";
  std::vector<char> in(40000, 'q');
  std::vector<char> out(80000);
  lzx_stream writer;
  uint32_t produced = 0, consumed = 0;
  bool wrote = writer.begin_compress(ZC_LZX, 0, 0) &&
               writer.compress(out.data(), uint32_t(out.size()), &produced, in.data(),
                               uint32_t(in.size()), &consumed, true);
  EXPECT_FALSE(wrote && produced > 0);
  lzx_stream reader;
  EXPECT_FALSE(reader.begin_decompress(0, 0));
}
