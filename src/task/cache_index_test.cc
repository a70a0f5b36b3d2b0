#include "task/cache_index.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "task/cache_names.h"
#include "testing/test_util.h"

namespace task {
namespace {

using ::testing::HasSubstr;
using testing_util::ScopedTempDir;
using testing_util::WriteFileOrDie;

std::string AllHighBytes() {
  std::string s = "/p/";
  for (int b = 0x80; b <= 0xff; ++b) s += static_cast<char>(b);
  return s;
}

const std::vector<std::string>& AwkwardPaths() {
  static const std::vector<std::string> paths = {
      "/photos/a.jpg",
      "/photos/line\nfeed.jpg",
      "/photos/tab\there.jpg",
      "/photos/blank name.jpg",
      "/photos/100%25.jpg",
      "/photos/%",
      "/photos/\r\x01\x7f.jpg",
      "/photos/caf\xc3\xa9.jpg",
      "/photos/\xff\xfe not utf-8",
      AllHighBytes(),
      "",
      std::string(1000, 'x'),
  };
  return paths;
}

TEST(CacheIndexTest, AnyPathRoundTripsAndStaysOneBlankFreeField) {
  for (const std::string& path : AwkwardPaths()) {
    SCOPED_TRACE(::testing::PrintToString(path));
    const std::string encoded = EncodeIndexPath(path);
    for (char c : encoded) {
      ASSERT_TRUE(c > ' ' && c < 0x7f) << static_cast<int>(c);
    }
    EXPECT_EQ(DecodeIndexPath(encoded), path);
  }
}

TEST(CacheIndexTest, DecodeRefusesWhatEncodeNeverWrites) {
  for (const char* text :
       {"%", "%4", "%zz", "%4a", "%41", "a b", "a\nb", "\x80", "100%"}) {
    SCOPED_TRACE(::testing::PrintToString(std::string(text)));
    EXPECT_EQ(DecodeIndexPath(text), std::nullopt);
  }
}

IndexRecord Kept(std::string name, std::string path) {
  IndexRecord r;
  r.type = IndexRecord::Type::kKept;
  r.timeNs = 1700000000123456789;
  r.name = std::move(name);
  r.kind = KeptKind::kReplaced;
  r.imagePath = std::move(path);
  r.id = {.dev = 2049, .ino = 77, .size = 1234, .mtimeNs = 1690000000000000001};
  return r;
}

const std::string kName = KeptName(RunIdFor(1700000000, 1), 5);

TEST(CacheIndexTest, RecordsRoundTrip) {
  std::vector<IndexRecord> records;
  for (const std::string& path : AwkwardPaths()) {
    records.push_back(Kept(kName, path));
  }
  IndexRecord unknownSource = Kept(kName, "/a");
  unknownSource.kind = KeptKind::kBackup;
  unknownSource.id = util::FileId{};
  records.push_back(unknownSource);
  for (auto type : {IndexRecord::Type::kPlaced, IndexRecord::Type::kRestored,
                    IndexRecord::Type::kDropped}) {
    IndexRecord r = Kept(kName, "");
    r.type = type;
    r.kind = KeptKind::kBackup;
    if (type == IndexRecord::Type::kDropped) r.id = util::FileId{};
    records.push_back(r);
  }
  for (const IndexRecord& r : records) {
    const std::string line = FormatIndexRecord(r);
    SCOPED_TRACE(line);
    ASSERT_EQ(line.back(), '\n');
    ASSERT_EQ(line.find('\n'), line.size() - 1);
    std::optional<IndexRecord> back =
        ParseIndexRecord(std::string_view(line).substr(0, line.size() - 1));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->type, r.type);
    EXPECT_EQ(back->timeNs, r.timeNs);
    EXPECT_EQ(back->name, r.name);
    EXPECT_EQ(back->kind, r.kind);
    EXPECT_EQ(back->imagePath, r.imagePath);
    EXPECT_EQ(back->id.dev, r.id.dev);
    EXPECT_EQ(back->id.ino, r.id.ino);
    EXPECT_EQ(back->id.size, r.id.size);
    EXPECT_EQ(back->id.mtimeNs, r.id.mtimeNs);
  }
}

TEST(CacheIndexTest, DamagedLinesAreRefused) {
  std::string good = FormatIndexRecord(Kept(kName, "/photos/a.jpg"));
  good.pop_back();
  ASSERT_TRUE(ParseIndexRecord(good).has_value());
  std::vector<std::string> bad = {
      "",
      good.substr(0, good.size() - 1),  // torn inside the sum
      good.substr(0, good.size() / 2),  // torn in the middle
      good + "0",
      good + " ",
  };
  // Every single changed byte is caught.
  for (size_t i = 0; i < good.size(); ++i) {
    std::string flipped = good;
    flipped[i] ^= 0x01;
    bad.push_back(flipped);
  }
  for (const std::string& line : bad) {
    SCOPED_TRACE(::testing::PrintToString(line));
    EXPECT_EQ(ParseIndexRecord(line), std::nullopt);
  }
}

class CacheIndexFileTest : public ::testing::Test {
 protected:
  void Write(const std::string& indexName, const std::string& bytes) {
    WriteFileOrDie(dir_.Join(indexName), bytes);
  }
  std::string Header() { return std::string(kIndexHeader) + "\n"; }

  ScopedTempDir dir_;
  const std::string run_ = RunIdFor(1700000000, 7);
};

TEST_F(CacheIndexFileTest, TornLastLineIsIgnoredSilently) {
  IndexRecord a = Kept(KeptName(run_, 1), "/a.jpg");
  IndexRecord b = Kept(KeptName(run_, 2), "/b.jpg");
  IndexRecord dropA = a;
  dropA.type = IndexRecord::Type::kDropped;
  dropA.timeNs += 5;
  std::string torn = FormatIndexRecord(dropA);
  torn.pop_back();  // the line feed never made it
  Write(IndexName(run_, 0),
        Header() + FormatIndexRecord(a) + FormatIndexRecord(b) + torn);
  // A file whose header itself was torn holds nothing.
  Write(IndexName(run_, 3), std::string(kIndexHeader).substr(0, 5));

  base::Result<CacheIndex> index = ReadCacheIndex(dir_.path().string());
  ASSERT_TRUE(index.has_value()) << index.error().text();
  EXPECT_THAT(index->problems, ::testing::IsEmpty());
  ASSERT_EQ(index->entries.size(), 2u);
  EXPECT_EQ(index->entries[0].imagePath, "/a.jpg");
  EXPECT_FALSE(index->entries[0].dropped);
  EXPECT_EQ(index->entries[1].imagePath, "/b.jpg");
}

TEST_F(CacheIndexFileTest, DamagedLinesAndForeignFilesAreReportedAndSkipped) {
  IndexRecord a = Kept(KeptName(run_, 1), "/a.jpg");
  IndexRecord b = Kept(KeptName(run_, 2), "/b.jpg");
  std::string damaged = FormatIndexRecord(b);
  damaged[10] ^= 0x02;
  Write(IndexName(run_, 0), Header() + damaged + FormatIndexRecord(a));
  Write(IndexName(run_, 4), "imgsvc-cache-index 99\n" + FormatIndexRecord(b));

  base::Result<CacheIndex> index = ReadCacheIndex(dir_.path().string());
  ASSERT_TRUE(index.has_value()) << index.error().text();
  ASSERT_EQ(index->entries.size(), 1u);
  EXPECT_EQ(index->entries[0].imagePath, "/a.jpg");
  ASSERT_EQ(index->problems.size(), 2u);
  EXPECT_THAT(index->problems[0], HasSubstr(IndexName(run_, 0) + " line 2"));
  EXPECT_THAT(index->problems[1], HasSubstr("not an index of this version"));
}

// A damaged index loses records; the kept files they named show as
// unrecorded, and a file that is no index at all is reported.
TEST_F(CacheIndexFileTest, DamagedIndexLeavesItsKeptFilesUnrecorded) {
  IndexRecord a = Kept(KeptName(run_, 1), "/a.jpg");
  IndexRecord b = Kept(KeptName(run_, 2), "/b.jpg");
  const std::string whole =
      Header() + FormatIndexRecord(a) + FormatIndexRecord(b);
  const struct {
    const char* what;
    std::string bytes;
    std::vector<std::string> unrecorded;
    bool reported;
  } cases[] = {
      {"whole", whole, {}, false},
      {"cut inside b's line",
       whole.substr(0, whole.size() - 20),
       {KeptName(run_, 2)},
       false},
      {"cut inside the header",
       whole.substr(0, 5),
       {KeptName(run_, 1), KeptName(run_, 2)},
       false},
      {"emptied", "", {KeptName(run_, 1), KeptName(run_, 2)}, false},
      {"filled with zero bytes",
       std::string(whole.size(), '\0'),
       {KeptName(run_, 1), KeptName(run_, 2)},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedTempDir dir;
    WriteFileOrDie(dir.Join(IndexName(run_, 0)), c.bytes);
    for (const IndexRecord& r : {a, b}) WriteFileOrDie(dir.Join(r.name), "x");
    // Neither a kept name nor an index: never listed.
    WriteFileOrDie(dir.Join("notes.txt"), "x");
    base::Result<CacheIndex> index = ReadCacheIndex(dir.path().string());
    ASSERT_TRUE(index.has_value()) << index.error().text();
    EXPECT_EQ(index->unrecorded, c.unrecorded);
    EXPECT_EQ(index->entries.size(), 2 - c.unrecorded.size());
    EXPECT_EQ(!index->problems.empty(), c.reported)
        << ::testing::PrintToString(index->problems);
  }
}

TEST_F(CacheIndexFileTest, RecordsOfOneFileMergeAcrossRunsLatestWins) {
  const std::string later = RunIdFor(1700000100, 8);
  IndexRecord kept = Kept(KeptName(run_, 1), "/a.jpg");
  IndexRecord placed = kept;
  placed.type = IndexRecord::Type::kPlaced;
  placed.timeNs = kept.timeNs + 10;
  placed.id.ino = 100;
  IndexRecord placedAgain = placed;
  placedAgain.timeNs += 10;
  placedAgain.id.ino = 101;
  IndexRecord restored = placed;
  restored.type = IndexRecord::Type::kRestored;
  restored.timeNs += 100;
  restored.id.ino = 200;
  IndexRecord dropped = restored;
  dropped.type = IndexRecord::Type::kDropped;
  // The later run's file lists its records first; time decides.
  Write(IndexName(later, 0), Header() + FormatIndexRecord(dropped) +
                                 FormatIndexRecord(restored) +
                                 FormatIndexRecord(placedAgain));
  Write(IndexName(run_, 0),
        Header() + FormatIndexRecord(kept) + FormatIndexRecord(placed));
  // Records of a file whose kept record is lost are ignored.
  IndexRecord orphan = placed;
  orphan.name = KeptName(run_, 9);
  Write(IndexName(run_, 2), Header() + FormatIndexRecord(orphan));

  base::Result<CacheIndex> index = ReadCacheIndex(dir_.path().string());
  ASSERT_TRUE(index.has_value()) << index.error().text();
  ASSERT_EQ(index->entries.size(), 1u);
  const KeptEntry& e = index->entries[0];
  EXPECT_EQ(e.kind, KeptKind::kReplaced);
  EXPECT_EQ(e.source.ino, 77u);
  EXPECT_EQ(e.placed.ino, 101u);
  EXPECT_EQ(e.restored.ino, 200u);
  EXPECT_TRUE(e.dropped);
}

TEST(CacheIndexReadTest, MissingFolderIsAnEmptyIndex) {
  ScopedTempDir dir;
  base::Result<CacheIndex> index = ReadCacheIndex(dir.Join("none"));
  ASSERT_TRUE(index.has_value());
  EXPECT_TRUE(index->entries.empty());
  WriteFileOrDie(dir.Join("file"), "x");
  EXPECT_FALSE(ReadCacheIndex(dir.Join("file")).has_value());
}

}  // namespace
}  // namespace task
