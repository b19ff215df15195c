// The libcurl of each build decodes the compressed answers the updater can offer (gzip, deflate,
// zstd), from a loopback server that sends them as a stored form, as the update server will.
#define CURL_DISABLE_DEPRECATION 1
#include <gtest/gtest.h>
#include <zlib.h>
#include <zstd.h>

#include <string>

#include "support/loopback_server.h"
#include "transport/http_client.h"

namespace qrv::test {

namespace {

constexpr char kOffer[] = "gzip, deflate, zstd";

// Rows as a parts list or settings file holds them: they compress as real text does.
std::string SampleText(size_t bytes) {
  std::string text;
  for (unsigned row = 0; text.size() < bytes; ++row) {
    text += "part=" + std::to_string(row * 7919 % 100003) + ";name=sensor " + std::to_string(row % 97) +
            ";limit=" + std::to_string(row * 31 % 1000) + "\r\n";
  }
  text.resize(bytes);
  return text;
}

// windowBits 15 + 16: a gzip member; 15: the zlib stream HTTP calls "deflate".
std::string Deflate(const std::string& plain, int windowBits) {
  z_stream stream = {};
  EXPECT_EQ(deflateInit2(&stream, 9, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&stream, plain.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
  stream.avail_in = static_cast<uInt>(plain.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

std::string Gzip(const std::string& plain) { return Deflate(plain, 15 + 16); }
std::string Zlib(const std::string& plain) { return Deflate(plain, 15); }

// With the frame's checksum, so a damaged answer cannot decode to other bytes unnoticed.
std::string Zstd(const std::string& plain) {
  ZSTD_CCtx* context = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, 19);
  ZSTD_CCtx_setParameter(context, ZSTD_c_checksumFlag, 1);
  std::string out(ZSTD_compressBound(plain.size()), '\0');
  const size_t size = ZSTD_compress2(context, out.data(), out.size(), plain.data(), plain.size());
  ZSTD_freeCCtx(context);
  EXPECT_FALSE(ZSTD_isError(size));
  out.resize(ZSTD_isError(size) ? 0 : size);
  return out;
}

class StringSink : public ResponseSink {
 public:
  void Take(const char* data, size_t size) override { bytes.append(data, size); }
  std::string bytes;
};

struct Fetched {
  CURLcode result = CURLE_OK;
  std::string body;     // what the caller got: the response, or all the sink took
  uint32_t length = 0;  // responseLength()
  RecordedRequest request;
};

// One GET of `reply` at /file, with `offer` as the Accept-Encoding offer (null: none) and the
// answer in memory or through a sink.
Fetched Fetch(Reply reply, const char* offer, bool throughSink) {
  LoopbackServer server;
  EXPECT_TRUE(server.running());
  server.Answer("/file", std::move(reply));
  HttpClient client;
  StringSink sink;
  if (throughSink) client.SetResponseSink(&sink, 16);
  client.SetUrlA((server.BaseUrl() + "/file").c_str());
  if (offer != nullptr) EXPECT_EQ(curl_easy_setopt(client.handle(), CURLOPT_ACCEPT_ENCODING, offer), CURLE_OK);
  Fetched fetched;
  fetched.result = client.Perform();
  fetched.length = client.responseLength();
  if (throughSink) {
    fetched.body = sink.bytes;
  } else if (client.response() != nullptr) {
    fetched.body.assign(client.response(), client.responseLength());
  }
  if (server.RequestCount() == 1) fetched.request = server.Requests()[0];
  return fetched;
}

Reply Encoded(const std::string& body, const char* encoding) {
  Reply reply{200, body};
  reply.headers.emplace_back("Content-Encoding", encoding);
  return reply;
}

TEST(ContentEncoding, TheBuildsLibcurlHasBothDecoders) {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  ASSERT_NE(info, nullptr);
  EXPECT_NE(info->features & CURL_VERSION_LIBZ, 0) << "libcurl without zlib";
  EXPECT_NE(info->features & CURL_VERSION_ZSTD, 0) << "libcurl without zstd";
}

TEST(ContentEncoding, AnOfferedEncodingIsDecodedToThePlainBytes) {
  struct Case {
    const char* name;
    const char* encoding;
    std::string (*encode)(const std::string&);
    size_t bytes;
    bool throughSink;
  };
  // Large answers arrive in many pieces and decode across them; the sink is how files arrive.
  const Case cases[] = {
      {"gzip", "gzip", Gzip, 20000, false},
      {"deflate", "deflate", Zlib, 20000, false},
      {"zstd", "zstd", Zstd, 20000, false},
      {"gzip, 3 MB through a sink", "gzip", Gzip, 3 << 20, true},
      {"zstd, 3 MB through a sink", "zstd", Zstd, 3 << 20, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string plain = SampleText(c.bytes);
    const std::string encoded = c.encode(plain);
    ASSERT_LT(encoded.size(), plain.size() / 4);
    const Fetched fetched = Fetch(Encoded(encoded, c.encoding), kOffer, c.throughSink);
    EXPECT_EQ(fetched.result, CURLE_OK);
    EXPECT_EQ(fetched.request.Header("Accept-Encoding"), kOffer);
    // Sizes and digests are judged on what the caller sees: the decoded bytes.
    EXPECT_EQ(fetched.length, plain.size());
    EXPECT_TRUE(fetched.body == plain) << "decoded " << fetched.body.size() << " of " << plain.size() << " bytes";
  }
}

TEST(ContentEncoding, WithoutAnOfferTheRequestNamesNoEncodingAndAPlainAnswerStaysAsItIs) {
  const std::string plain = SampleText(5000);
  const Fetched fetched = Fetch(Reply{200, plain}, nullptr, false);
  EXPECT_EQ(fetched.result, CURLE_OK);
  bool found = true;
  fetched.request.Header("Accept-Encoding", &found);
  EXPECT_FALSE(found);
  EXPECT_EQ(fetched.body, plain);
}

TEST(ContentEncoding, ADamagedAnswerFailsRatherThanDeliveringOtherBytes) {
  struct Case {
    const char* encoding;
    std::string (*encode)(const std::string&);
  };
  const Case cases[] = {{"gzip", Gzip}, {"zstd", Zstd}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.encoding);
    const std::string plain = SampleText(200000);
    std::string encoded = c.encode(plain);
    ASSERT_GT(encoded.size(), 64u);
    // Within the compressed data, past the header: the decoder or the stream's checksum sees it.
    for (size_t i = encoded.size() / 2; i < encoded.size() / 2 + 8; ++i)
      encoded[i] = static_cast<char>(encoded[i] ^ 0x5A);
    const Fetched fetched = Fetch(Encoded(encoded, c.encoding), kOffer, true);
    EXPECT_EQ(fetched.result, CURLE_BAD_CONTENT_ENCODING);
    EXPECT_NE(fetched.body, plain);
  }
}

}  // namespace

}  // namespace qrv::test
