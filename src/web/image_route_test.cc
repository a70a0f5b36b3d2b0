#include "web/image_route.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "platform/files.h"
#include "testing/test_util.h"
#include "web/assets.h"
#include "web/server.h"
#include "web/web_test_util.h"

namespace web {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing_util::ScopedTempDir;
using testing_util::WriteFileOrDie;

const std::string kPng("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
const std::string kJpeg("\xff\xd8\xff\xe0\0\x10JFIF", 10);
const std::string kWebp("RIFF\x10\0\0\0WEBPVP8 ", 16);

// A task as the route sees it. Thumbnail results are taken in turn; the
// last one repeats.
class FakeSource : public PreviewSource {
 public:
  base::Result<std::string> ThumbnailImagePath() override {
    std::lock_guard<std::mutex> lock(mu);
    ++thumbnail_calls;
    const size_t i = std::min(thumbnail_calls, thumbnails.size()) - 1;
    return thumbnails[i];
  }
  std::string OriginalImagePath() override { return original; }
  std::string CompressedImagePath() override { return compressed; }

  std::mutex mu;
  size_t thumbnail_calls = 0;
  std::vector<base::Result<std::string>> thumbnails{
      base::Unexpected("not made")};
  std::string original;
  std::string compressed;
};

class ImageRouteTest : public ::testing::Test {
 protected:
  ImageRouteTest() {
    AddImageRoute(router_,
                  [this](uint64_t id) -> std::shared_ptr<PreviewSource> {
                    ++lookups_;
                    auto it = sources_.find(id);
                    return it == sources_.end() ? nullptr : it->second;
                  });
    router_.SetLogSinkForTesting(
        [this](std::string_view line) { request_log_.emplace_back(line); });
    base::log::SetSinkForTesting(
        [this](std::string_view line) { log_.emplace_back(line); });

    // Task 1: never compressed, a JPEG. Task 2: compressed in place to WebP,
    // its original the extension-less backup.
    auto plain = std::make_shared<FakeSource>();
    plain->original = dir_.Join("a.jpg");
    WriteFileOrDie(plain->original, kJpeg);
    auto webp = std::make_shared<FakeSource>();
    webp->original = dir_.Join("L3BpY3MvYi5wbmc=");
    WriteFileOrDie(webp->original, kPng);
    webp->compressed = dir_.Join("b.png.webp");
    WriteFileOrDie(webp->compressed, kWebp);
    sources_ = {{1, plain}, {2, webp}};
  }
  ~ImageRouteTest() override { base::log::SetSinkForTesting({}); }

  HttpResponse Get(const std::string& target,
                   std::vector<std::string>* errors = nullptr) {
    HttpRequest request{http::verb::get, target, 11};
    std::vector<std::string> unused;
    return router_.Respond(request, errors != nullptr ? errors : &unused);
  }

  FakeSource& Source(uint64_t id) {
    return static_cast<FakeSource&>(*sources_.at(id));
  }

  ScopedTempDir dir_;
  Router router_{/*verbose=*/false};
  std::map<uint64_t, std::shared_ptr<PreviewSource>> sources_;
  int lookups_ = 0;
  std::vector<std::string> request_log_;
  std::vector<std::string> log_;
};

TEST_F(ImageRouteTest, ErrorAnswers) {
  struct Case {
    const char* target;
    const char* error;  // recorded for the request log
  };
  const Case cases[] = {
      {"/image/abc/original", "image not found"},
      {"/image/-1/original", "image not found"},
      {"/image/18446744073709551616/thumbnail", "image not found"},
      {"/image/99999999999999999999/thumbnail", "image not found"},
      {"/image/0/original", "image not found"},
      {"/image/18446744073709551615/original", "image not found"},
      {"/image/1.0/original", "image not found"},
      {"/image/+1/original", "image not found"},
      {"/image/0x1/original", "image not found"},
      {"/image/%201/original", "image not found"},
      {"/image/1%20/original", "image not found"},
      {"/image/%2E%2E/original", "image not found"},
      {"/image/3/thumbnail", "image not found"},
      {"/image/1/compressed", "image not compressed"},
      {"/image/1/Thumbnail", "unknown image type"},
      {"/image/1/ORIGINAL", "unknown image type"},
      {"/image/1/compressed%20", "unknown image type"},
      {"/image/1/backup", "unknown image type"},
      {"/image/2/thumbnails", "unknown image type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    std::vector<std::string> errors;
    HttpResponse res = Get(c.target, &errors);
    EXPECT_EQ(res.result_int(), 404u);
    EXPECT_EQ(BodyBytes(res.body()), "");
    EXPECT_EQ(res.count(http::field::content_type), 0u);
    EXPECT_THAT(errors, ElementsAre(c.error));
  }
  // The error text shows in the request log line, never in the answer.
  HttpRequest request{http::verb::get, "/image/1/compressed", 11};
  struct Sink : ResponseChannel {
    bool WriteResponse(HttpResponse& r) override {
      body = BodyBytes(r.body());
      return true;
    }
    bool StartChunked(HttpResponseHead&) override { return false; }
    bool WriteChunk(std::string_view) override { return false; }
    bool EndChunked() override { return false; }
    std::string body;
  } sink;
  router_.Serve(request, "127.0.0.1", sink);
  EXPECT_EQ(sink.body, "");
  ASSERT_FALSE(request_log_.empty());
  EXPECT_THAT(
      request_log_.back(),
      HasSubstr("\"/image/1/compressed\" | error: image not compressed"));
}

TEST_F(ImageRouteTest, EncodedSlashesAndDotsMatchNoRoute) {
  // The router decodes before it splits, so these have the wrong number of
  // segments; no lookup happens and no file is named by the request.
  for (const char* target :
       {"/image/1%2F..%2F2/original", "/image/..%2F1/original",
        "/image/1/..%2Foriginal", "/image/1/original%2F..%2F..%2Fetc",
        "/image/%2Fetc%2Fpasswd/original"}) {
    SCOPED_TRACE(target);
    std::vector<std::string> errors;
    HttpResponse res = Get(target, &errors);
    EXPECT_EQ(res.result_int(), 404u);
    EXPECT_EQ(BodyBytes(res.body()), "404 page not found");
  }
  EXPECT_EQ(lookups_, 0);
}

TEST_F(ImageRouteTest, ServesOriginalAndCompressedFiles) {
  struct Case {
    const char* target;
    std::string body;
    const char* type;
  };
  const Case cases[] = {
      {"/image/1/original", kJpeg, "image/jpeg"},
      {"/image/01/original", kJpeg, "image/jpeg"},
      {"/image/%31/original", kJpeg, "image/jpeg"},
      // The backup has no extension: its type comes from its bytes.
      {"/image/2/original", kPng, "image/png"},
      {"/image/2/compressed", kWebp, "image/webp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    std::vector<std::string> errors;
    HttpResponse res = Get(c.target, &errors);
    EXPECT_EQ(res.result_int(), 200u);
    EXPECT_EQ(res[http::field::content_type], c.type);
    EXPECT_EQ(BodyBytes(res.body()), c.body);
    EXPECT_TRUE(errors.empty());
  }
  EXPECT_THAT(log_[0], HasSubstr("image: original 1"));
  // Conditional and range requests reach the file answer.
  HttpRequest request{http::verb::get, "/image/1/original", 11};
  request.set(http::field::range, "bytes=0-1");
  HttpResponse part = router_.Respond(request, nullptr);
  EXPECT_EQ(part.result_int(), 206u);
  EXPECT_EQ(BodyBytes(part.body()), kJpeg.substr(0, 2));
}

TEST_F(ImageRouteTest, FileGoneAfterLookupIsNotFound) {
  ASSERT_FALSE(platform::RemoveFile(Source(1).original));
  HttpResponse res = Get("/image/1/original");
  EXPECT_EQ(res.result_int(), 404u);
  EXPECT_EQ(BodyBytes(res.body()), "404 page not found\n");
}

TEST_F(ImageRouteTest, CompressedTaskWithoutOriginalServesNothing) {
  Source(2).original.clear();
  std::vector<std::string> errors;
  HttpResponse res = Get("/image/2/original", &errors);
  EXPECT_EQ(res.result_int(), 404u);
  EXPECT_EQ(BodyBytes(res.body()), "");
  EXPECT_THAT(errors, ElementsAre("original image not available"));
}

TEST_F(ImageRouteTest, ThumbnailFailureGivesPlaceholderAndIsTriedAgain) {
  const std::string thumb = dir_.Join("thumbnail");
  WriteFileOrDie(thumb, kPng);
  Source(1).thumbnails = {base::Unexpected("image: unknown format"),
                          base::Unexpected("image: unknown format"), thumb};
  const std::string placeholder = *FSByte(false, kNoThumbnailAsset);

  for (int i = 0; i < 2; ++i) {
    std::vector<std::string> errors;
    HttpResponse res = Get("/image/1/thumbnail", &errors);
    EXPECT_EQ(res.result_int(), 200u);
    EXPECT_EQ(res[http::field::content_type], "image/png");
    EXPECT_EQ(BodyBytes(res.body()), placeholder);
    EXPECT_TRUE(errors.empty());
  }
  HttpResponse made = Get("/image/1/thumbnail");
  EXPECT_EQ(made.result_int(), 200u);
  EXPECT_EQ(BodyBytes(made.body()), kPng);
  EXPECT_EQ(Source(1).thumbnail_calls, 3u);

  ASSERT_EQ(log_.size(), 5u);  // three info lines, two warnings
  EXPECT_THAT(log_[0], HasSubstr("INFO"));
  EXPECT_THAT(log_[0], HasSubstr("image: thumbnail 1"));
  EXPECT_THAT(log_[1], HasSubstr("WARN"));
  EXPECT_THAT(log_[1], HasSubstr("thumbnail " + Source(1).original +
                                 " image: unknown format"));
}

// The front-end's page (file:// or another local origin) is another site
// to the browser: what it says of itself must not keep it from a picture,
// and no answer may carry a policy that makes the browser drop it.
TEST_F(ImageRouteTest, PagesOfEveryOriginGetThePictures) {
  for (const char* site :
       {static_cast<const char*>(nullptr), "same-origin", "same-site", "none",
        "cross-site", "Cross-Site"}) {
    SCOPED_TRACE(site ? site : "(none)");
    for (const char* type : {"original", "thumbnail", "compressed"}) {
      HttpRequest request{http::verb::get, std::string("/image/2/") + type, 11};
      if (site) request.set("Sec-Fetch-Site", site);
      request.set(http::field::origin, "null");
      std::vector<std::string> errors;
      HttpResponse res = router_.Respond(request, &errors);
      EXPECT_EQ(res.result_int(), 200u) << type;
      EXPECT_THAT(errors, ElementsAre());
      EXPECT_EQ(res.find("Cross-Origin-Resource-Policy"), res.end());
      EXPECT_EQ(res[http::field::cache_control], "no-cache");
    }
  }
  HttpResponse missing = Get("/image/9/original");
  EXPECT_EQ(missing.result_int(), 404u);
  EXPECT_EQ(missing.find("Cross-Origin-Resource-Policy"), missing.end());
}

TEST_F(ImageRouteTest, ServedFileRevalidatesByEntityTag) {
  std::string tag, modified;
  {
    // Dropped before the file is replaced: its open file would keep Windows
    // without POSIX rename semantics (Wine) from replacing it.
    HttpResponse first = Get("/image/1/original");
    tag = first[http::field::etag];
    modified = first[http::field::last_modified];
  }
  ASSERT_FALSE(tag.empty());
  auto revalidate = [&] {
    HttpRequest request{http::verb::get, "/image/1/original", 11};
    request.set(http::field::if_none_match, tag);
    request.set(http::field::if_modified_since, modified);
    return router_.Respond(request, nullptr);
  };
  EXPECT_EQ(revalidate().result_int(), 304u);
  // Another picture put in its place within the same second, with the
  // same time: a date check would call it unchanged.
  const auto modified_at = std::filesystem::last_write_time(Source(1).original);
  const std::string next = dir_.Join("next.jpg");
  WriteFileOrDie(next, kJpeg + "other");
  std::filesystem::last_write_time(next, modified_at);
  if (auto e = platform::Rename(next, Source(1).original)) FAIL() << e->text;
  HttpResponse again = revalidate();
  EXPECT_EQ(again.result_int(), 200u);
  EXPECT_EQ(BodyBytes(again.body()), kJpeg + "other");
  EXPECT_NE(again[http::field::etag], tag);
}

TEST_F(ImageRouteTest, LoggedTypeCannotForgeLines) {
  std::vector<std::string> errors;
  Get("/image/1/%0a%1b[31mFAKE%20LOG%20LINE" + std::string(2000, 'x'), &errors);
  EXPECT_THAT(errors, ElementsAre("unknown image type"));
  ASSERT_EQ(log_.size(), 1u);
  const std::string& line = log_[0];
  EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
  EXPECT_EQ(line.find("\x1b[31m"), std::string::npos) << line;
  EXPECT_THAT(line, HasSubstr("image: \\x0a\\x1b[31mFAKE LOG LINExxx"));
  EXPECT_LT(line.size(), 600u);
}

// Through the real listener: streamed files keep their declared length on
// keep-alive connections, and many clients at once get whole answers.
TEST(ImageRouteConcurrentTest, ServedOverSocketsToManyClients) {
  ScopedTempDir dir;
  std::string big(300000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i % 251);
  big.replace(0, kJpeg.size(), kJpeg);
  auto source = std::make_shared<FakeSource>();
  source->original = dir.Join("photo.jpg");
  WriteFileOrDie(source->original, big);

  testing::TestService service;
  GrpcWebBridge bridge{service.service};
  Router router{/*verbose=*/false};
  router.SetLogSinkForTesting([](std::string_view) {});
  AddImageRoute(router, [&](uint64_t id) -> std::shared_ptr<PreviewSource> {
    return id == 1 ? source : nullptr;
  });
  Server server{bridge, router};
  ASSERT_FALSE(server.Listen("127.0.0.1", 0));
  std::thread serve([&] { server.Serve(); });
  const uint16_t port = server.port();
  const std::string placeholder = *FSByte(false, kNoThumbnailAsset);

  namespace asio = boost::asio;
  constexpr int kClients = 8;
  std::vector<std::string> failures(kClients);
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      asio::io_context io;
      asio::ip::tcp::socket socket(io);
      boost::system::error_code ec;
      socket.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
      if (ec) {
        failures[c] = "connect: " + ec.message();
        return;
      }
      boost::beast::flat_buffer buffer;
      struct Want {
        const char* target;
        const char* range;
        unsigned status;
        std::string body;
      };
      const Want wants[] = {
          {"/image/1/original", "", 200, big},
          {"/image/1/thumbnail", "", 200, placeholder},
          {"/image/1/original", "bytes=100000-100009", 206,
           big.substr(100000, 10)},
          {"/image/1/compressed", "", 404, ""},
          {"/image/1/original", "", 200, big},
      };
      for (const Want& w : wants) {
        HttpRequest request{http::verb::get, w.target, 11};
        request.set(http::field::host, "127.0.0.1");
        if (*w.range) request.set(http::field::range, w.range);
        http::write(socket, request, ec);
        http::response<http::string_body> response;
        if (!ec) http::read(socket, buffer, response, ec);
        if (ec) {
          failures[c] = std::string(w.target) + ": " + ec.message();
          return;
        }
        if (response.result_int() != w.status || response.body() != w.body) {
          failures[c] = std::string(w.target) + ": status " +
                        std::to_string(response.result_int()) + ", " +
                        std::to_string(response.body().size()) + " bytes";
          return;
        }
      }
    });
  }
  for (std::thread& t : clients) t.join();
  server.Stop();
  serve.join();
  for (const std::string& f : failures) EXPECT_EQ(f, "");
}

}  // namespace
}  // namespace web
