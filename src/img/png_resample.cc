#include "img/png_resample.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "img/png_decoder.h"
#include "img/resample.h"

namespace img {
namespace {

// From this many pixels on, the calling thread decodes while a second one
// resamples, the way the rows arrive: the decoder (inflate and unfiltering)
// is the longer half and runs undisturbed.
constexpr int64_t kTwoThreadPixels = int64_t{1} << 20;
// Rows travel between the threads in batches of about this many bytes, so
// that the threads meet once a batch rather than once a row.
constexpr size_t kBatchBytes = size_t{256} << 10;
constexpr int kBatchCount = 4;

// A fixed set of row buffers passed from a producer thread (filled) to a
// consumer thread (emptied) and back. Either side may give up: the producer
// closes, the consumer stops; the other side's wait then ends.
class RowBatches {
 public:
  struct Batch {
    uint8_t* rows = nullptr;
    int count = 0;
  };

  RowBatches(size_t batch_bytes, int batches)
      : storage_(batch_bytes * batches) {
    for (int i = 0; i < batches; ++i) {
      free_.push_back(storage_.data() + batch_bytes * i);
    }
  }

  // Producer: an empty buffer, or nullptr once the consumer has stopped.
  uint8_t* TakeFree() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return !free_.empty() || stopped_; });
    if (stopped_) return nullptr;
    uint8_t* rows = free_.front();
    free_.pop_front();
    return rows;
  }

  // Producer: a buffer holding count (>= 1) rows.
  void PutFilled(Batch batch) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      filled_.push_back(batch);
    }
    cv_.notify_all();
  }

  // Producer: no more batches.
  void Close() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

  // Consumer: the next filled batch, or one of count 0 once the producer
  // has closed and every batch was taken.
  Batch TakeFilled() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return !filled_.empty() || closed_; });
    if (filled_.empty()) return {};
    Batch batch = filled_.front();
    filled_.pop_front();
    return batch;
  }

  // Consumer: a buffer whose rows were used.
  void PutFree(uint8_t* rows) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      free_.push_back(rows);
    }
    cv_.notify_all();
  }

  // Consumer: no more batches wanted.
  void Stop() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopped_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::vector<uint8_t> storage_;  // the buffers; never resized
  std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_.
  std::deque<uint8_t*> free_;
  std::deque<Batch> filled_;
  bool closed_ = false, stopped_ = false;
};

base::Result<Image> OnOneThread(PngRowReader& reader, RowResampler& resampler) {
  std::vector<uint8_t> row(reader.row_bytes());
  for (int y = 0; y < reader.height(); ++y) {
    RETURN_IF_ERROR(reader.ReadRow(row.data()));
    RETURN_IF_ERROR(resampler.AddRow(row.data()));
  }
  return resampler.Finish();
}

// nullopt when no second thread can be had (nothing has been read then).
std::optional<base::Result<Image>> OnTwoThreads(PngRowReader& reader,
                                                RowResampler& resampler) {
  const size_t row_bytes = reader.row_bytes();
  const int per_batch = static_cast<int>(std::clamp<size_t>(
      kBatchBytes / row_bytes, 1, static_cast<size_t>(reader.height())));
  RowBatches batches(row_bytes * per_batch, kBatchCount);
  // Written by the resampling thread, read after it has been joined.
  base::MaybeError resample_error;
  std::thread resampling;
  try {
    resampling = std::thread([&] {
      try {
        while (true) {
          const RowBatches::Batch batch = batches.TakeFilled();
          if (batch.count == 0) return;
          for (int i = 0; i < batch.count; ++i) {
            base::Result<void> added =
                resampler.AddRow(batch.rows + row_bytes * i);
            if (!added) {
              resample_error = added.error();
              batches.Stop();
              return;
            }
          }
          batches.PutFree(batch.rows);
        }
      } catch (const std::bad_alloc&) {
        resample_error = base::Error("resample: out of memory");
        batches.Stop();
      }
    });
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  // However this function is left, the resampling thread ends first.
  struct JoinOnExit {
    RowBatches& batches;
    std::thread& thread;
    ~JoinOnExit() {
      batches.Close();
      if (thread.joinable()) thread.join();
    }
  } join_on_exit{batches, resampling};

  base::MaybeError read_error;
  for (int y = 0; y < reader.height() && !read_error;) {
    uint8_t* rows = batches.TakeFree();
    if (rows == nullptr) break;  // the resampler stopped
    const int n = std::min(per_batch, reader.height() - y);
    int done = 0;
    for (; done < n; ++done) {
      base::Result<void> read = reader.ReadRow(rows + row_bytes * done);
      if (!read) {
        read_error = read.error();
        break;
      }
    }
    if (done > 0) {
      batches.PutFilled({rows, done});
    } else {
      batches.PutFree(rows);
    }
    y += n;
  }
  batches.Close();
  resampling.join();
  if (read_error) return base::Result<Image>(base::Unexpected(*read_error));
  if (resample_error) {
    return base::Result<Image>(base::Unexpected(*resample_error));
  }
  return resampler.Finish();
}

base::Result<Image> Resample(PngRowReader& reader, int width, int height) {
  base::Result<RowResampler> resampler =
      RowResampler::Make(reader.width(), reader.height(), reader.model(),
                         reader.palette(), width, height);
  if (!resampler) return base::Unexpected(resampler.error());
  if (int64_t{reader.width()} * reader.height() >= kTwoThreadPixels &&
      std::thread::hardware_concurrency() > 1) {
    if (auto done = OnTwoThreads(reader, *resampler)) return std::move(*done);
  }
  return OnOneThread(reader, *resampler);
}

}  // namespace

std::optional<base::Result<Image>> ResamplePngRows(const std::string& path,
                                                   const TargetSize& target) {
  try {
    base::Result<std::unique_ptr<PngRowReader>> reader =
        PngRowReader::Open(path);
    if (!reader) return base::Result<Image>(base::Unexpected(reader.error()));
    if (*reader == nullptr || (*reader)->interlaced()) return std::nullopt;
    const std::optional<std::pair<int, int>> size =
        target((*reader)->width(), (*reader)->height());
    if (!size) return std::nullopt;
    return Resample(**reader, size->first, size->second);
  } catch (const std::bad_alloc&) {
    return base::Result<Image>(
        base::Unexpected("png: out of memory resampling " + path));
  }
}

}  // namespace img
