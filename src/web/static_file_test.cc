#include "web/static_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/platform.h"
#include "platform/test_fixtures.h"
#include "testing/test_util.h"

namespace web {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testing_util::ScopedTempDir;
using testing_util::WriteFileOrDie;

constexpr std::time_t kMtime = 1557380760;  // Thu, 09 May 2019 05:46:00 GMT
constexpr const char* kMtimeText = "Thu, 09 May 2019 05:46:00 GMT";
constexpr const char* kEarlier = "Thu, 09 May 2019 05:45:59 GMT";
constexpr const char* kLater = "Thu, 09 May 2019 05:46:01 GMT";
// 26 bytes, so ranges are easy to read.
constexpr std::string_view kContent = "abcdefghijklmnopqrstuvwxyz";

void SetMtime(const std::string& path, std::time_t t, int64_t ns = 0) {
  auto f = platform::File::OpenForUpdate(path);
  ASSERT_TRUE(f);
  ASSERT_FALSE(f->SetModTime(static_cast<int64_t>(t) * 1000000000 + ns));
}

HttpRequest Get(std::vector<std::pair<http::field, std::string>> fields = {}) {
  HttpRequest request{http::verb::get, "/image/1/original", 11};
  for (auto& [name, value] : fields) request.set(name, value);
  return request;
}

// What a client receives: the serialised response after the channel has
// prepared it.
std::string Serialize(HttpResponse& response) {
  PreparePayload(response);
  http::response_serializer<ResponseBody> serializer(response);
  std::string out;
  boost::system::error_code ec;
  while (!serializer.is_done()) {
    serializer.next(ec, [&](boost::system::error_code&, const auto& buffers) {
      size_t n = 0;
      for (const auto b : boost::beast::buffers_range_ref(buffers)) {
        out.append(static_cast<const char*>(b.data()), b.size());
        n += b.size();
      }
      serializer.consume(n);
    });
    if (ec) return "error: " + ec.message();
  }
  return out;
}

std::string Repeat(std::string_view text, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out.append(text);
  return out;
}

// ",from-from,from+step-from+step,..." for `n` one-byte ranges.
std::string RangeList(int from, int step, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    const std::string at = std::to_string(from + i * step);
    out += "," + at + "-" + at;
  }
  return out;
}

class StaticFileTest : public ::testing::Test {
 protected:
  StaticFileTest() : path_(dir_.Join("file.txt")) {
    WriteFileOrDie(path_, kContent);
    SetMtime(path_, kMtime);
  }

  // The entity tag of the file as it is now.
  std::string Tag() {
    auto st = platform::Status(path_);
    EXPECT_TRUE(st);
    if (!st) return "";
    return EntityTag({st->device, st->index, static_cast<uint64_t>(st->size),
                      st->mtimeNs / 1000000000,
                      static_cast<uint32_t>(st->mtimeNs % 1000000000)});
  }

  HttpResponse Serve(const HttpRequest& request) {
    HttpResponse response{http::status::ok, 11};
    ServeFile(request, path_, response);
    return response;
  }

  ScopedTempDir dir_;
  std::string path_;
};

TEST_F(StaticFileTest, WholeFile) {
  HttpResponse res = Serve(Get());
  EXPECT_EQ(res.result_int(), 200u);
  EXPECT_EQ(res[http::field::content_type], "text/plain; charset=utf-8");
  EXPECT_EQ(res[http::field::last_modified], kMtimeText);
  EXPECT_EQ(res[http::field::accept_ranges], "bytes");
  EXPECT_EQ(BodyBytes(res.body()), kContent);
  const std::string wire = Serialize(res);
  EXPECT_THAT(wire, HasSubstr("Content-Length: 26\r\n"));
  EXPECT_THAT(wire, testing::EndsWith("\r\n\r\n" + std::string(kContent)));
}

TEST_F(StaticFileTest, ConditionalAndRangeRequests) {
  using F = http::field;
  struct Case {
    const char* name;
    std::vector<std::pair<http::field, std::string>> fields;
    unsigned status;
    std::string body;           // "" for none
    std::string content_range;  // "" for none
  };
  const std::string all(kContent);
  const std::string tag = Tag();
  const std::string weak = "W/" + tag;
  const Case cases[] = {
      {"ims same second", {{F::if_modified_since, kMtimeText}}, 304, "", ""},
      {"ims later", {{F::if_modified_since, kLater}}, 304, "", ""},
      {"ims earlier", {{F::if_modified_since, kEarlier}}, 200, all, ""},
      {"ims unparsable", {{F::if_modified_since, "yesterday"}}, 200, all, ""},
      {"ims asctime form",
       {{F::if_modified_since, "Thu May  9 05:46:00 2019"}},
       304,
       "",
       ""},
      {"ims rfc850 form",
       {{F::if_modified_since, "Thursday, 09-May-19 05:46:00 GMT"}},
       304,
       "",
       ""},
      {"ius earlier", {{F::if_unmodified_since, kEarlier}}, 412, "", ""},
      {"ius same", {{F::if_unmodified_since, kMtimeText}}, 200, all, ""},
      {"if-match other tag", {{F::if_match, "\"v1\""}}, 412, "", ""},
      {"if-match any", {{F::if_match, "*"}}, 200, all, ""},
      {"if-match own tag", {{F::if_match, "\"v1\", " + tag}}, 200, all, ""},
      {"if-match weak own tag", {{F::if_match, weak}}, 412, "", ""},
      {"if-none-match any", {{F::if_none_match, "*"}}, 304, "", ""},
      {"if-none-match own tag", {{F::if_none_match, tag}}, 304, "", ""},
      {"if-none-match weak own tag in a list",
       {{F::if_none_match, "\"v1\" ," + weak}},
       304,
       "",
       ""},
      {"if-none-match beats ims",
       {{F::if_none_match, "\"v1\""}, {F::if_modified_since, kMtimeText}},
       200,
       all,
       ""},
      {"if-none-match with the tag cut short",
       {{F::if_none_match, tag.substr(0, tag.size() - 2) + "\""}},
       200,
       all,
       ""},
      {"first bytes", {{F::range, "bytes=0-3"}}, 206, "abcd", "bytes 0-3/26"},
      {"suffix", {{F::range, "bytes=-3"}}, 206, "xyz", "bytes 23-25/26"},
      {"open end", {{F::range, "bytes=20-"}}, 206, "uvwxyz", "bytes 20-25/26"},
      {"end clamped", {{F::range, "bytes=24-99"}}, 206, "yz", "bytes 24-25/26"},
      {"blanks", {{F::range, "bytes= 1-2 ,"}}, 206, "bc", "bytes 1-2/26"},
      {"huge suffix", {{F::range, "bytes=-100"}}, 206, all, "bytes 0-25/26"},
      {"past the end",
       {{F::range, "bytes=26-"}},
       416,
       "invalid range: failed to overlap\n",
       "bytes */26"},
      {"empty suffix",
       {{F::range, "bytes=-0"}},
       416,
       "invalid range: failed to overlap\n",
       "bytes */26"},
      {"reversed", {{F::range, "bytes=5-1"}}, 416, "invalid range\n", ""},
      // A unit that is not understood leaves the Range unread.
      {"other unit", {{F::range, "chars=0-1"}}, 200, all, ""},
      {"unit in capitals", {{F::range, "BYTES=0-1"}}, 200, all, ""},
      {"no unit", {{F::range, "0-1"}}, 200, all, ""},
      {"no dash", {{F::range, "bytes=5"}}, 416, "invalid range\n", ""},
      {"signed", {{F::range, "bytes=+1-2"}}, 416, "invalid range\n", ""},
      {"overflow",
       {{F::range, "bytes=0-99999999999999999999"}},
       416,
       "invalid range\n",
       ""},
      // Overlapping and adjacent ranges are merged into one part.
      {"ranges adding up past the file",
       {{F::range, "bytes=0-,0-"}},
       206,
       all,
       "bytes 0-25/26"},
      {"adjacent ranges",
       {{F::range, "bytes=0-1,2-3"}},
       206,
       "abcd",
       "bytes 0-3/26"},
      {"overlapping out of order",
       {{F::range, "bytes=5-9,0-6,-20"}},
       206,
       all,
       "bytes 0-25/26"},
      {"one byte many times",
       {{F::range, "bytes=0-0" + Repeat(",0-0", 5000)}},
       206,
       "a",
       "bytes 0-0/26"},

      {"if-range same date",
       {{F::range, "bytes=0-1"}, {F::if_range, kMtimeText}},
       206,
       "ab",
       "bytes 0-1/26"},
      {"if-range other date",
       {{F::range, "bytes=0-1"}, {F::if_range, kEarlier}},
       200,
       all,
       ""},
      {"if-range other tag",
       {{F::range, "bytes=0-1"}, {F::if_range, "\"v1\""}},
       200,
       all,
       ""},
      {"if-range own tag",
       {{F::range, "bytes=0-1"}, {F::if_range, tag}},
       206,
       "ab",
       "bytes 0-1/26"},
      {"if-range weak own tag",
       {{F::range, "bytes=0-1"}, {F::if_range, weak}},
       200,
       all,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpResponse res = Serve(Get(c.fields));
    EXPECT_EQ(res.result_int(), c.status);
    EXPECT_EQ(BodyBytes(res.body()), c.body);
    EXPECT_EQ(res[http::field::content_range], c.content_range);
    if (c.status == 304) {
      EXPECT_EQ(res.count(http::field::content_type), 0u);
      EXPECT_EQ(res[http::field::last_modified], kMtimeText);
      EXPECT_EQ(res[http::field::etag], tag);
    }
    if (c.status == 200 || c.status == 206) {
      EXPECT_EQ(res[http::field::etag], tag);
    }
    if (c.status == 200 || c.status == 206) {
      EXPECT_EQ(res[http::field::content_type], "text/plain; charset=utf-8");
    }
    // The declared length always matches what is sent; a 304 declares
    // none.
    const std::string wire = Serialize(res);
    EXPECT_THAT(wire, HasSubstr("\r\n\r\n" + c.body));
    EXPECT_EQ(wire.size() - wire.find("\r\n\r\n") - 4, c.body.size());
    if (c.status == 304) {
      EXPECT_THAT(wire, Not(HasSubstr("Content-Length")));
    }
  }
}

TEST_F(StaticFileTest, EntityTagFollowsEveryReplacement) {
  // The tag the client holds, and Last-Modified to the second. The answer
  // is dropped at once: its open file would keep Windows without POSIX
  // rename semantics (Wine) from replacing the file.
  const std::string tag(Serve(Get())[http::field::etag]);
  ASSERT_THAT(tag, StartsWith("\""));
  auto revalidate = [&] {
    return Serve(Get({{http::field::if_none_match, tag},
                      {http::field::if_modified_since, kMtimeText}}))
        .result_int();
  };
  EXPECT_EQ(revalidate(), 304u);

  struct Case {
    const char* name;
    std::time_t seconds;
    long nanoseconds;
  };
  // Each replacement is a new file renamed over the old one, as the
  // pipeline does; a date check alone would answer 304 to all of them.
  const Case cases[] = {
      {"same second", kMtime, 0},
      {"same second, other nanoseconds", kMtime, 500},
      {"older time", kMtime - 3600, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string next = dir_.Join("next");
    WriteFileOrDie(next, "ABCDEFGHIJKLMNOPQRSTUVWXYZ");
    SetMtime(next, c.seconds, c.nanoseconds);
    if (auto e = platform::Rename(next, path_)) FAIL() << e->text;
    EXPECT_EQ(revalidate(), 200u);
  }
  // The same bytes rewritten in place within the same second: only the
  // nanoseconds tell.
  WriteFileOrDie(path_, kContent);
  SetMtime(path_, kMtime, 100);  // the finest step every platform keeps
  const std::string rewritten(Serve(Get())[http::field::etag]);
  SetMtime(path_, kMtime);
  EXPECT_NE(std::string(Serve(Get())[http::field::etag]), rewritten);
}

TEST(EntityTagTest, ListsAndComparisons) {
  const std::string tag = EntityTag({1, 2, 3, 4, 5});
  EXPECT_EQ(tag, "\"1-2-3-4.000000005\"");
  struct Case {
    std::string list;
    bool weak_match;
    bool strong_match;
  };
  const Case cases[] = {
      {"*", true, true},
      {" * ", true, true},
      {tag, true, true},
      {"W/" + tag, true, false},
      {"\"x\", " + tag + " , \"y\"", true, true},
      {"\"x\",W/" + tag, true, false},
      {"\"x\"", false, false},
      {"", false, false},
      {"\"1-2-3-4.000000006\"", false, false},
      {tag.substr(1, tag.size() - 2), false, false},  // unquoted
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    EXPECT_EQ(EntityTagListMatches(c.list, tag, true), c.weak_match);
    EXPECT_EQ(EntityTagListMatches(c.list, tag, false), c.strong_match);
  }
}

TEST(CoalesceRangesTest, MergesOverlappingAndAdjacentInOrder) {
  using R = std::vector<std::pair<uint64_t, uint64_t>>;
  auto coalesce = [](const R& in) {
    std::vector<ByteRange> ranges;
    for (auto [offset, length] : in) ranges.push_back({offset, length});
    R out;
    for (const ByteRange& r : CoalesceRanges(ranges)) {
      out.emplace_back(r.offset, r.length);
    }
    return out;
  };
  EXPECT_EQ(coalesce({{0, 1}, {0, 1}, {0, 1}}), R({{0, 1}}));
  EXPECT_EQ(coalesce({{10, 5}, {0, 2}}), R({{0, 2}, {10, 5}}));
  EXPECT_EQ(coalesce({{0, 2}, {2, 2}}), R({{0, 4}}));            // adjacent
  EXPECT_EQ(coalesce({{0, 2}, {3, 2}}), R({{0, 2}, {3, 2}}));    // a gap
  EXPECT_EQ(coalesce({{5, 10}, {0, 6}, {7, 2}}), R({{0, 15}}));  // inside
  EXPECT_EQ(coalesce({}), R());
}

TEST_F(StaticFileTest, SeveralRangesAsMultipart) {
  // Three ranges, two of them adjacent, out of order: two parts in order.
  HttpResponse res = Serve(Get({{http::field::range, "bytes=24-, 0-0,1-1"}}));
  ASSERT_EQ(res.result_int(), 206u);
  const std::string type(res[http::field::content_type]);
  const std::string prefix = "multipart/byteranges; boundary=";
  ASSERT_THAT(type, StartsWith(prefix));
  const std::string b = type.substr(prefix.size());
  EXPECT_FALSE(b.empty());
  const std::string expected =
      "--" + b +
      "\r\nContent-Range: bytes 0-1/26\r\nContent-Type: text/plain; "
      "charset=utf-8\r\n\r\nab\r\n--" +
      b +
      "\r\nContent-Range: bytes 24-25/26\r\nContent-Type: text/plain; "
      "charset=utf-8\r\n\r\nyz\r\n--" +
      b + "--\r\n";
  EXPECT_EQ(BodyBytes(res.body()), expected);
  const std::string wire = Serialize(res);
  EXPECT_THAT(
      wire,
      HasSubstr("Content-Length: " + std::to_string(expected.size()) + "\r\n"));
  EXPECT_THAT(wire, testing::EndsWith("\r\n\r\n" + expected));
}

TEST_F(StaticFileTest, PartsBeyondTheCapGetTheWholeFile) {
  const std::string path = dir_.Join("hundred");
  WriteFileOrDie(path, std::string(100, 'z'));
  auto parts = [&](int n) {
    HttpResponse res{http::status::ok, 11};
    ServeFile(Get({{http::field::range, "bytes=0-0" + RangeList(2, 2, n - 1)}}),
              path, res);
    const std::string body = BodyBytes(res.body());
    return std::make_pair(res.result_int(), body);
  };
  const auto at_cap = parts(static_cast<int>(kMaxRanges));
  EXPECT_EQ(at_cap.first, 206u);
  EXPECT_EQ(std::count(at_cap.second.begin(), at_cap.second.end(), 'z'),
            static_cast<long>(kMaxRanges));
  const auto over = parts(static_cast<int>(kMaxRanges) + 1);
  EXPECT_EQ(over.first, 200u);
  EXPECT_EQ(over.second, std::string(100, 'z'));
}

TEST_F(StaticFileTest, StreamsLargeFileInSlices) {
  // Several slices plus a partial one; every byte position distinct enough
  // to catch a slice sent twice or out of place.
  std::string big(3 * kFileSliceBytes + 1234, '\0');
  for (size_t i = 0; i < big.size(); ++i) {
    big[i] = static_cast<char>((i * 131 + i / 251) & 0xff);
  }
  const std::string path = dir_.Join("big");
  WriteFileOrDie(path, big);
  HttpResponse res{http::status::ok, 11};
  ServeFile(Get(), path, res);
  EXPECT_EQ(res[http::field::content_type], "application/octet-stream");
  EXPECT_EQ(res.body().size(), 0u);  // nothing held in memory
  const std::string wire = Serialize(res);
  EXPECT_THAT(wire, HasSubstr("Content-Length: " + std::to_string(big.size())));
  EXPECT_EQ(wire.substr(wire.find("\r\n\r\n") + 4), big);

  HttpResponse part{http::status::ok, 11};
  const uint64_t from = kFileSliceBytes - 10;
  ServeFile(Get({{http::field::range, "bytes=" + std::to_string(from) + "-" +
                                          std::to_string(from + 99999)}}),
            path, part);
  const std::string part_wire = Serialize(part);
  EXPECT_EQ(part_wire.substr(part_wire.find("\r\n\r\n") + 4),
            big.substr(from, 100000));
}

TEST_F(StaticFileTest, FileReplacedOrDeletedAfterOpeningStillGoesOutWhole) {
  if (!platform::testing::RenamesOverOpenFiles()) {
    GTEST_SKIP() << "this system cannot rename over an open file (Windows "
                    "without POSIX rename semantics, as under Wine)";
  }
  HttpResponse res = Serve(Get());
  // The pipeline renames results over images; the open file stays.
  const std::string other = dir_.Join("other");
  WriteFileOrDie(other, "new bytes");
  if (auto e = platform::Rename(other, path_)) FAIL() << e->text;
  EXPECT_EQ(BodyBytes(res.body()), kContent);
  HttpResponse res2 = Serve(Get());
  ASSERT_FALSE(platform::RemoveFile(path_));
  EXPECT_THAT(Serialize(res2), testing::EndsWith("\r\n\r\nnew bytes"));
}

TEST_F(StaticFileTest, FileShrinkingWhileSentFailsTheWrite) {
  HttpResponse res = Serve(Get());
  {
    auto shorter = platform::File::Create(path_, {.exclusive = false});
    ASSERT_TRUE(shorter);
    ASSERT_FALSE(shorter->WriteAll(kContent.substr(0, 10)));
  }
  // The length was promised: the writer reports an error rather than
  // sending short or padded content.
  EXPECT_THAT(Serialize(res), StartsWith("error: "));
}

TEST_F(StaticFileTest, ContentTypes) {
  struct Case {
    const char* name;
    std::string content;
    const char* type;
  };
  const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  const std::string jpeg("\xff\xd8\xff\xe0\0\x10JFIF", 10);
  const std::string webp("RIFF\x10\0\0\0WEBPVP8 ", 16);
  const Case cases[] = {
      // Extension-less cache files (backup, thumbnail) by their content.
      {"L3BpY3MvYS5wbmc=", png, "image/png"},
      {"L3BpY3MvYS5qcGc=", jpeg, "image/jpeg"},
      {"L3BpY3MvYS5naWY=", "GIF89a\x01\x00", "image/gif"},
      {"gif87", "GIF87a\x01\x00", "image/gif"},
      {"riff", webp, "image/webp"},
      {"bitmap", "BM\x36\x00", "image/bmp"},
      {"notes", "plain words\n", "text/plain; charset=utf-8"},
      {"empty", "", "text/plain; charset=utf-8"},
      {"blob", std::string("\x01\x02\x03", 3), "application/octet-stream"},
      // The extension wins over the content; letter case does not count.
      {"photo.jpg.webp", jpeg, "image/webp"},
      {"a.png", jpeg, "image/png"},
      {"B.JPG", png, "image/jpeg"},
      {"c.jpeg", png, "image/jpeg"},
      {"d.gif", png, "image/gif"},
      {"unknown.xyz", png, "image/png"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_.Join(c.name);
    WriteFileOrDie(path, c.content);
    HttpResponse res{http::status::ok, 11};
    ServeFile(Get(), path, res);
    EXPECT_EQ(res.result_int(), 200u);
    EXPECT_EQ(res[http::field::content_type], c.type);
  }
  // A dot in a folder name is no extension.
  const std::string dotted = dir_.Join("v1.jpg");
  ASSERT_FALSE(platform::MakeFolder(dotted));
  WriteFileOrDie(dotted + "/backupname", png);
  HttpResponse res{http::status::ok, 11};
  ServeFile(Get(), dotted + "/backupname", res);
  EXPECT_EQ(res[http::field::content_type], "image/png");
}

TEST_F(StaticFileTest, FilesThatCannotBeServed) {
  struct Case {
    const char* name;
    std::string path;
    unsigned status;
    const char* body;
  };
  std::vector<Case> cases = {
      {"missing", dir_.Join("missing.png"), 404, "404 page not found\n"},
      {"below a file", path_ + "/x", 404, "404 page not found\n"},
      {"empty path", "", 404, "404 page not found\n"},
      {"directory", dir_.str(), 404, "404 page not found\n"},
  };
  // Where the platform lets this process make symbolic links.
  if (!platform::MakeSymbolicLink(path_, dir_.Join("link.txt"), false)) {
    cases.push_back({"link to a served file", dir_.Join("link.txt"), 404,
                     "404 page not found\n"});
  }
  // Where the platform has named pipes.
  if (!platform::testing::MakeFifo(dir_.Join("fifo"))) {
    cases.push_back({"pipe", dir_.Join("fifo"), 404, "404 page not found\n"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpResponse res{http::status::ok, 11};
    ServeFile(Get(), c.path, res);
    EXPECT_EQ(res.result_int(), c.status);
    EXPECT_EQ(BodyBytes(res.body()), c.body);
    EXPECT_EQ(res[http::field::content_type], "text/plain; charset=utf-8");
  }
}

TEST_F(StaticFileTest, UnreadableFileIsForbidden) {
  if (platform::kIsWindows) {
    GTEST_SKIP() << "permission bits cannot make a file unreadable there";
  }
  ASSERT_FALSE(platform::SetPermissions(dir_.str(), 0755));
  ASSERT_FALSE(platform::SetPermissions(path_, 0));
  HttpResponse res{http::status::ok, 11};
  {
    // Root reads everything: look through the eyes of an ordinary user.
    platform::testing::ScopedNoFilePrivileges unprivileged;
    ServeFile(Get(), path_, res);
  }
  EXPECT_EQ(res.result_int(), 403u);
  EXPECT_EQ(BodyBytes(res.body()), "403 Forbidden\n");
}

}  // namespace
}  // namespace web
