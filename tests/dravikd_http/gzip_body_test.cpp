// Compressed answers: which Accept-Encoding values take gzip, and the body
// read back whole by GLib's own decompressor.
#include "dravikd/http/gzip_body.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dravik::daemon::http {
namespace {

TEST(GzipBody, AcceptEncodingValues) {
  const std::pair<const char*, bool> cases[] = {
      {"", false},
      {"gzip", true},
      {"GZip", true},
      {"x-gzip", true},
      {"gzip, deflate, br", true},  // a browser's
      {"deflate, gzip;q=0.5", true},
      {"gzip;q=0", false},
      {"gzip; q=0.000", false},
      {"gzip;q=0.001", true},
      {"identity", false},
      {"deflate, br", false},
      {"*", true},
      {"*;q=0", false},
      {"*, gzip;q=0", false},  // named, refused: the star does not bring it back
      {"gzipx", false},
      {" gzip ;q=1", true},
  };
  for (const auto& [value, takes] : cases) {
    EXPECT_EQ(AcceptsGzip(value), takes) << '"' << value << '"';
  }
}

std::string Gunzip(const std::string& packed) {
  GZlibDecompressor* d = g_zlib_decompressor_new(G_ZLIB_COMPRESSOR_FORMAT_GZIP);
  std::string out;
  std::vector<char> chunk(4096);
  const char* in = packed.data();
  std::size_t left = packed.size();
  for (;;) {
    gsize read = 0;
    gsize written = 0;
    const GConverterResult r =
        g_converter_convert(G_CONVERTER(d), in, left, chunk.data(), chunk.size(),
                            G_CONVERTER_INPUT_AT_END, &read, &written, nullptr);
    in += read;
    left -= read;
    out.append(chunk.data(), written);
    if (r == G_CONVERTER_FINISHED || r == G_CONVERTER_ERROR) {
      break;
    }
  }
  g_object_unref(d);
  return out;
}

TEST(GzipBody, ReadsBackWhole) {
  // Larger than one round of the compressor's buffer, and not all alike.
  std::string text;
  for (int i = 0; i < 200000; ++i) {
    text += "dravikd_point_value{device=\"d" + std::to_string(i) + "\"} " +
            std::to_string(i * 7 % 1000) + "\n";
  }
  for (const std::string& body : {std::string(), std::string("x"), text}) {
    std::string packed;
    ASSERT_TRUE(Gzip(body, &packed));
    ASSERT_GE(packed.size(), 2U);
    EXPECT_EQ(static_cast<unsigned char>(packed[0]), 0x1f);  // gzip's magic
    EXPECT_EQ(Gunzip(packed), body);
  }
}

}  // namespace
}  // namespace dravik::daemon::http
