/*
 * Tests the buffered reader and writer against an in-memory stream that logs its calls, then
 * files, path writes and mappings against real files in a temporary folder. The buffer tests judge
 * by that log: which sizes reached the stream, and whether a seek did. Apart from the lock test,
 * the path write tests open, write through `file()`, then commit or drop the object, and compare
 * the whole folder with what is expected, so a leftover file fails them too. The thread tests use
 * barriers to make their writers overlap.
 */
#include "archive/byte_io.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "archive/archive_source.h"
#include "archive/file.h"

namespace voq {
namespace {

// Byte i is (7 * i + 1) mod 256: 1, 8, 15 and so on. As 7 is odd, the pattern repeats only after
// 256 bytes, so data taken from a nearby wrong offset shows up.
std::vector<std::byte> iota_bytes(size_t n) {
  std::vector<std::byte> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<std::byte>(i * 7 + 1);
  return out;
}

// An in-memory stream that records the calls it gets; `max_write` limits how
// much one write takes (0 refuses every write).
class MemoryStream final : public ByteSource, public ByteSink {
 public:
  std::vector<std::byte> data;
  // The one position that reads, writes and seeks share, as with a file descriptor.
  uint64_t pos = 0;
  size_t max_write = SIZE_MAX;
  // The sizes asked for, not the bytes delivered: a one-byte read through the buffer shows up as
  // 8192.
  std::vector<size_t> read_sizes;
  std::vector<size_t> write_sizes;
  int seeks = 0;
  int flushes = 0;

  IoResult<size_t> read(std::span<std::byte> dst) override {
    read_sizes.push_back(dst.size());
    // The inner min keeps the unsigned subtraction from wrapping when `pos` is past the end:
    // position 12 in 10 bytes leaves 0, the end of the stream.
    const size_t n = std::min<uint64_t>(dst.size(), data.size() - std::min(pos, data.size()));
    std::copy_n(data.begin() + static_cast<ptrdiff_t>(pos), n, dst.begin());
    pos += n;
    return n;
  }
  IoResult<size_t> write(std::span<const std::byte> src) override {
    write_sizes.push_back(src.size());
    const size_t n = std::min(src.size(), max_write);
    // Grows only for a write that ends past the end. Writing 100 bytes at position 5 of 20110
    // leaves the size alone.
    if (data.size() < pos + n) data.resize(pos + n);
    std::copy_n(src.begin(), n, data.begin() + static_cast<ptrdiff_t>(pos));
    pos += n;
    return n;
  }
  IoResult<uint64_t> seek(int64_t offset, Whence whence) override {
    ++seeks;
    const int64_t base = whence == Whence::Start     ? 0
                         : whence == Whence::Current ? static_cast<int64_t>(pos)
                                                     : static_cast<int64_t>(data.size());
    if (base + offset < 0) return io_fail(IoErrorKind::InvalidInput, "negative position");
    pos = static_cast<uint64_t>(base + offset);
    return pos;
  }
  IoStatus flush() override {
    ++flushes;
    return {};
  }
};

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this has to be a modifiable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/voq_io_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string path(const char* name) const { return dir_ + "/" + name; }
  std::string dir_;
};

TEST(BufferedReader, BuffersSmallReadsAndSeeksInsideTheBuffer) {
  MemoryStream stream;
  stream.data = iota_bytes(20000);
  BufferedReader reader(stream);
  std::byte one[1];
  // Asks for 1 byte, but the reader fills its whole buffer: it now holds bytes 0 to 8191, with the
  // logical position at 1.
  ASSERT_TRUE(reader.read_exact(one).has_value());
  EXPECT_EQ(one[0], stream.data[0]);
  EXPECT_EQ(stream.read_sizes, std::vector<size_t>{IO_BUFFER_SIZE});

  // Forward and backward inside the buffered bytes: no call on the stream.
  ASSERT_TRUE(reader.seek_relative(4999).has_value());
  // 1 + 4999 puts the cursor at 5000 and this read moves it to 5001, so going back by 5001 lands
  // on byte 0.
  ASSERT_TRUE(reader.read_exact(one).has_value());
  EXPECT_EQ(one[0], stream.data[5000]);
  ASSERT_TRUE(reader.seek_relative(-5001).has_value());
  ASSERT_TRUE(reader.read_exact(one).has_value());
  EXPECT_EQ(one[0], stream.data[0]);
  EXPECT_EQ(stream.seeks, 0);
  EXPECT_EQ(stream.read_sizes.size(), 1u);

  // Past the buffer: one seek to the right place, then a large read that
  // goes to the stream directly.
  ASSERT_TRUE(reader.seek_relative(9999).has_value());
  // The logical position was 1 while the stream stood at 8192. The target is 1 + 9999 = 10000; a
  // seek relative to the stream's own position would land at 18191 and fail the comparison below.
  EXPECT_EQ(stream.seeks, 1);
  std::vector<std::byte> big(IO_BUFFER_SIZE);
  ASSERT_TRUE(reader.read_exact(big).has_value());
  EXPECT_TRUE(std::equal(big.begin(), big.end(), stream.data.begin() + 10000));
  EXPECT_EQ(stream.read_sizes.back(), IO_BUFFER_SIZE);

  // The large read ended at 18192, which leaves 1808 of the 20000 bytes for a request of 8192.
  auto short_read = reader.read_exact(big);
  ASSERT_FALSE(short_read.has_value());
  EXPECT_EQ(short_read.error().kind, IoErrorKind::UnexpectedEof);
  EXPECT_EQ(to_error(short_read.error()).message(), "IO error: failed to fill whole buffer");
}

TEST(BufferedWriter, BuffersWritesOutOnSeekAndRetriesPartialWrites) {
  MemoryStream stream;
  stream.max_write = 3000;
  {
    BufferedWriter writer(stream);
    const auto small = iota_bytes(100);
    ASSERT_TRUE(writer.write_all(small).has_value());
    EXPECT_TRUE(stream.write_sizes.empty());
    // The 100 bytes are still buffered here. Asking the sink without writing them out first would
    // give 0.
    auto pos = writer.position();
    ASSERT_TRUE(pos.has_value());
    EXPECT_EQ(*pos, 100u);
    // These zeros wait in the buffer for positions 100 to 109. The large write has to send them
    // out first, or they would land behind it; 100 + 10 + 20000 gives the 20110 below.
    ASSERT_TRUE(writer.write_zeros(10).has_value());
    const auto large = iota_bytes(20000);
    ASSERT_TRUE(writer.write_all(large).has_value());  // direct, in pieces of 3000
    EXPECT_EQ(stream.data.size(), 20110u);
    ASSERT_TRUE(writer.seek_to(5).has_value());
    ASSERT_TRUE(writer.write_all(small).has_value());
    EXPECT_EQ(writer.buffered(), 100u);
  }  // the destructor writes the buffered bytes out
  EXPECT_TRUE(
      std::equal(stream.data.begin() + 5, stream.data.begin() + 105, iota_bytes(100).begin()));
  // The overwrite covered 5 to 104. Byte 105 is still one of the ten zeros and byte 110 the first
  // of the large write.
  EXPECT_EQ(stream.data[105], std::byte{0});
  EXPECT_EQ(stream.data[110], iota_bytes(1)[0]);

  MemoryStream refusing;
  refusing.max_write = 0;
  BufferedWriter writer(refusing);
  ASSERT_TRUE(writer.write_all(iota_bytes(10)).has_value());
  auto flushed = writer.flush();
  ASSERT_FALSE(flushed.has_value());
  EXPECT_EQ(flushed.error().text, "failed to write the buffered data");
  // The sink's own flush comes after a successful write-out, so it was not reached. The 10 bytes
  // stay buffered after the failure, which is why the second flush can deliver them.
  EXPECT_EQ(refusing.flushes, 0);
  refusing.max_write = SIZE_MAX;
  ASSERT_TRUE(writer.flush().has_value());
  EXPECT_EQ(refusing.data, iota_bytes(10));
  EXPECT_EQ(refusing.flushes, 1);
}

using FileTest = TempDir;

TEST_F(FileTest, OpensCreatesAndAppendsWithSystemErrorTexts) {
  auto missing = File::open_read(path("missing"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().os_code, ENOENT);
  EXPECT_EQ(to_error(missing.error()).message(),
            "IO error: No such file or directory (os error 2)");

  const auto bytes = iota_bytes(10);
  {
    auto file = File::create_new(path("a"));
    ASSERT_TRUE(file.has_value());
    ASSERT_EQ(*file->write(bytes), 10u);
  }
  auto again = File::create_new(path("a"));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().os_code, EEXIST);

  {
    // Positioned at the end, and able to seek back and overwrite.
    auto file = File::open_append(path("a"));
    ASSERT_TRUE(file.has_value());
    EXPECT_EQ(*file->seek(0, Whence::Current), 10u);
    ASSERT_EQ(*file->write(bytes), 10u);
    // With O_APPEND each write would go to the end whatever the position, and the size would
    // become 21. The 20 expected below requires an overwrite in place.
    ASSERT_EQ(*file->seek(0, Whence::Start), 0u);
    const std::byte zero[1] = {};
    ASSERT_EQ(*file->write(zero), 1u);
  }
  auto file = File::open_read(path("a"));
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(*file->size(), 20u);
  std::vector<std::byte> back(20);
  BufferedReader reader(*file);
  ASSERT_TRUE(reader.read_exact(back).has_value());
  // Byte 0 was 1 before the zero went over it. Bytes 1 to 9 come from the first write, 10 to 19
  // from the append.
  EXPECT_EQ(back[0], std::byte{0});
  EXPECT_TRUE(std::equal(back.begin() + 1, back.begin() + 10, bytes.begin() + 1));
  EXPECT_TRUE(std::equal(back.begin() + 10, back.end(), bytes.begin()));
}

// Every file of `dir` with its contents.
std::map<std::string, std::string> folder_contents(const std::string& dir) {
  std::map<std::string, std::string> out;
  // The listing includes names that start with a dot, so a temporary file left behind shows up
  // whatever its name.
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(entry.path(), std::ios::binary);
    out[entry.path().filename()] = {std::istreambuf_iterator<char>(in), {}};
  }
  return out;
}

void write_text(const std::string& path, const std::string& text) {
  // Replaces a file that exists. The stream is a temporary, closed at the end of the statement, so
  // the text can be read right after.
  std::ofstream(path, std::ios::binary) << text;
}

TEST_F(FileTest, APathWriteIsCommittedWholeOrUndone) {
  using Folder = std::map<std::string, std::string>;
  struct Case {
    const char* name;
    bool append;
    const char* existing;  // the file at the path before the write, if any
    bool commit;
    const char* intruder;  // a file created at the path during the write, if any
    // The whole folder once the write object is gone; an empty map means that nothing is left,
    // temporary files included.
    Folder after;
  };
  const Case cases[] = {
      {"new, committed", false, nullptr, true, nullptr, {{"a", "data"}}},
      {"new, dropped", false, nullptr, false, nullptr, {}},
      {"new, path taken meanwhile", false, nullptr, true, "theirs", {{"a", "theirs"}}},
      {"append to nothing, committed", true, nullptr, true, nullptr, {{"a", "data"}}},
      {"append to nothing, dropped", true, nullptr, false, nullptr, {}},
      {"append, committed", true, "old", true, nullptr, {{"a", "olddata"}}},
      {"append, dropped", true, "old", false, nullptr, {{"a", "old"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directory(dir_);
    const std::string target = path("a");
    if (c.existing != nullptr) write_text(target, c.existing);
    {
      // The enclosing block ends the life of `write` before the folder is read: without a commit,
      // its destructor is what undoes the write.
      auto write = c.append ? PathWrite::append(target) : PathWrite::create_new(target);
      ASSERT_TRUE(write.has_value());
      const std::string data = "data";
      ASSERT_EQ(*write->file().write(std::as_bytes(std::span(data))), data.size());
      // The path was free when the write began. The commit must now fail with EEXIST and leave
      // `theirs` in place rather than replace it.
      if (c.intruder != nullptr) write_text(target, c.intruder);
      if (c.commit) {
        auto committed = write->commit();
        EXPECT_EQ(committed.has_value(), c.intruder == nullptr);
        if (!committed) {
          EXPECT_EQ(committed.error().os_code, EEXIST);
        }
      }
    }
    EXPECT_EQ(folder_contents(dir_), c.after);
  }
  // A path that is taken is refused before anything is written.
  write_text(path("b"), "b");
  auto taken = PathWrite::create_new(path("b"));
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(taken.error().os_code, EEXIST);
  // The last case left `a` with `old`, and `b` was added above: 2 files, none from the refused
  // write.
  EXPECT_EQ(folder_contents(dir_).size(), 2u);
}

TEST_F(FileTest, OnlyRegularFilesAreOpenedAndAPipeIsNeverWaitedFor) {
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  // With no writer (reading) or no reader (writing), an open of a pipe
  // would block.
  for (const bool reading : {true, false}) {
    auto opened = reading ? File::open_read(path("fifo")) : File::open_existing(path("fifo"));
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().os_code, ESPIPE);
    EXPECT_EQ(opened.error().text, not_regular_file_error().text);
  }
  auto folder = File::open_read(dir_);
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error().os_code, EISDIR);
}

Status interrupted_check() {
  return make_error(ErrorKind::Interrupted, "stop");
}

TEST_F(FileTest, AnInterruptBeforeTheCommitUndoesTheWrite) {
  write_text(path("old"), "old");
  for (const bool append : {false, true}) {
    SCOPED_TRACE(append);
    const std::string target = append ? path("old") : path("new");
    auto write = append ? PathWrite::append(target, &interrupted_check)
                        : PathWrite::create_new(target, &interrupted_check);
    // Opening succeeds although the check stops at its first call: with no lock held by another
    // writer, the check first matters in the commit.
    ASSERT_TRUE(write.has_value());
    ASSERT_EQ(*write->file().write(iota_bytes(4)), 4u);
    auto committed = write->commit();
    ASSERT_FALSE(committed.has_value());
    EXPECT_EQ(committed.error().kind, IoErrorKind::Interrupted);
    EXPECT_EQ(to_error(committed.error()).kind(), ErrorKind::Interrupted);
    // `write` is still alive here, so the undo has to come from the failed commit itself, not from
    // the destructor.
    EXPECT_EQ(folder_contents(dir_), (std::map<std::string, std::string>{{"old", "old"}}));
  }
}

TEST_F(FileTest, AnAppendWaitsForTheLockAndAnswersTheInterruptCheck) {
  write_text(path("a"), "a");
  // Holds the lock on `a` until the test ends, in this same thread, so only the check can end the
  // second append's wait. The lock therefore has to hold between two opens in one process.
  auto holder = PathWrite::append(path("a"));
  ASSERT_TRUE(holder.has_value());
  static std::atomic<int> checks;
  // A static can be used by a lambda without a capture, but it keeps its value if the test runs
  // again in the same process, hence the reset.
  checks = 0;
  auto waiter = PathWrite::append(path("a"), []() -> Status {
    // Calls 1 and 2 let the wait go on and call 3 stops it; the exact count of 3 shows that the
    // check is asked repeatedly, and not again once it has stopped the wait.
    if (++checks < 3) return {};
    return make_error(ErrorKind::Interrupted, "stop");
  });
  ASSERT_FALSE(waiter.has_value());
  EXPECT_EQ(waiter.error().kind, IoErrorKind::Interrupted);
  EXPECT_EQ(checks, 3);
}

// Appends from several threads, each written in pieces with pauses between,
// some undone: the file ends as the committed appends one after another,
// each whole, whether the file existed at the start or not.
TEST_F(FileTest, AppendsFromThreadsFollowOneAnother) {
  constexpr int WRITERS = 6;
  for (const bool exists : {false, true}) {
    SCOPED_TRACE(exists);
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directory(dir_);
    const std::string target = path("a");
    if (exists) write_text(target, "start|");
    std::barrier start(WRITERS);
    std::vector<std::thread> threads;
    for (int w = 0; w < WRITERS; ++w) {
      threads.emplace_back([&, w] {
        start.arrive_and_wait();
        const std::string piece = format("<{}>", w);
        // A new file that another writer created first is written again as
        // an append to theirs.
        for (;;) {
          auto write = PathWrite::append(target);
          ASSERT_TRUE(write.has_value());
          for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE(write->file().write(std::as_bytes(std::span(piece))).has_value());
            std::this_thread::sleep_for(std::chrono::microseconds(200));
          }
          // Writers 2 and 5 leave here, and the return destroys `write`, which undoes it. Writers
          // 0, 1, 3 and 4 go on to commit.
          if (w % 3 == 2) return;  // dropped: undone
          auto committed = write->commit();
          if (committed) return;
          ASSERT_EQ(committed.error().os_code, EEXIST);
        }
      });
    }
    for (auto& t : threads) t.join();
    std::string left = folder_contents(dir_).at("a");
    if (exists) {
      ASSERT_TRUE(left.starts_with("start|"));
      left.erase(0, 6);
    }
    std::vector<std::string> appends;
    // A committed append is a piece of 3 characters written three times, so 9 in all. Cuts at
    // multiples of 9 give whole entries only if no two appends were interleaved.
    for (size_t i = 0; i < left.size(); i += 9) appends.push_back(left.substr(i, 9));
    // Which thread gets its turn first is not fixed, so the entries are compared in sorted order.
    std::sort(appends.begin(), appends.end());
    EXPECT_EQ(appends, (std::vector<std::string>{"<0><0><0>", "<1><1><1>", "<3><3><3>",
                                                 "<4><4><4>"}));
    EXPECT_EQ(folder_contents(dir_).size(), 1u);
  }
}

// Writers racing for one new path: exactly one gets it, with its own
// contents, whichever way the file system lets a file be published.
TEST_F(FileTest, OneOfTheWritersRacingForANewPathWins) {
  constexpr int WRITERS = 8;
  for (const int missing : {0, 1, 2}) {
    SCOPED_TRACE(missing);
    simulate_missing_publish_calls_for_testing(missing);
    for (int round = 0; round < 5; ++round) {
      std::filesystem::remove_all(dir_);
      std::filesystem::create_directory(dir_);
      std::barrier start(WRITERS);
      // Holds back the commits until the 8 writers have written, so that they compete in the
      // commit and not in the create.
      std::barrier written(WRITERS);
      std::atomic<int> winner = -1;
      std::atomic<int> winners = 0;
      std::vector<std::thread> threads;
      for (int w = 0; w < WRITERS; ++w) {
        threads.emplace_back([&, w] {
          start.arrive_and_wait();
          auto write = PathWrite::create_new(path("a"));
          if (write) {
            const std::string text = format("writer {}", w);
            // EXPECT rather than ASSERT: an ASSERT would return before the next barrier and leave
            // the other writers waiting there.
            EXPECT_TRUE(write->file().write(std::as_bytes(std::span(text))).has_value());
          }
          // Reached whether or not the create succeeded, since the barrier counts on 8 arrivals; a
          // writer without a file leaves only afterwards.
          written.arrive_and_wait();
          if (!write) return;
          auto committed = write->commit();
          if (committed) {
            winner = w;
            ++winners;
          } else {
            EXPECT_EQ(committed.error().os_code, EEXIST);
          }
        });
      }
      for (auto& t : threads) t.join();
      ASSERT_EQ(winners, 1);
      // Compares with the winner's own text, so a loser's contents or a mix would fail even with
      // one winner counted.
      EXPECT_EQ(folder_contents(dir_),
                (std::map<std::string, std::string>{{"a", format("writer {}", winner.load())}}));
    }
  }
  // The setting outlasts the loop, so it goes back to 0 for the tests that run later in the same
  // process.
  simulate_missing_publish_calls_for_testing(0);
}

TEST_F(FileTest, MapOutlivesTheFileAndAnEmptyFileMapsToNothing) {
  const auto bytes = iota_bytes(5000);
  {
    auto file = File::create_new(path("m"));
    ASSERT_TRUE(file.has_value());
    ASSERT_EQ(*file->write(bytes), bytes.size());
    ASSERT_TRUE(File::create_new(path("empty")).has_value());
  }
  ArchiveSourceRef source;
  {
    auto file = File::open_read(path("m"));
    ASSERT_TRUE(file.has_value());
    auto mapped = ArchiveSource::map_file(*file);
    ASSERT_TRUE(mapped.has_value());
    // Carries the source out of the block that destroys `file` and `mapped`; its bytes are read
    // only after that.
    source = *mapped;
  }
  ASSERT_EQ(source->len(), bytes.size());
  EXPECT_EQ(reinterpret_cast<uintptr_t>(source->bytes().data()) % 8, 0u);
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), source->bytes().begin()));

  auto empty_file = File::open_read(path("empty"));
  ASSERT_TRUE(empty_file.has_value());
  auto empty = ArchiveSource::map_file(*empty_file);
  // Must succeed with length 0, although POSIX mmap itself refuses a length of 0.
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ((*empty)->len(), 0u);
}

}  // namespace
}  // namespace voq
