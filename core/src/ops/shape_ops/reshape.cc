#include "ops/shape_ops/reshape.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "decoded_block_cache.h"
#include "read_context.h"
#include "read_plan.h"
#include "region_read.h"
#include "storage/scalar.h"
#include "util/buf_pool.h"
#include "util/iter/strides.h"
#include "util/nd_copy.h"

namespace voq {

namespace {

constexpr size_t NO_MATCH = NDIM_MAX;

// Per dimension the product of the extents after it (its row-major element
// stride), or nothing where that product leaves 64 bits.
InlineVec<std::optional<uint64_t>, NDIM_MAX> suffix_products(std::span<const uint64_t> extents) {
  auto out = InlineVec<std::optional<uint64_t>, NDIM_MAX>::with_len(extents.size());
  std::optional<uint64_t> running = 1;
  for (size_t d = extents.size(); d-- > 0;) {
    out[d] = running;
    uint64_t next = 0;
    if (running && !__builtin_mul_overflow(*running, extents[d], &next)) {
      running = next;
    } else {
      running.reset();
    }
  }
  return out;
}

// The same where every product is known to fit (a shape with a nonzero
// element count that fits 64 bits).
InlineVec<uint64_t, NDIM_MAX> exact_suffix_products(std::span<const uint64_t> extents) {
  auto out = InlineVec<uint64_t, NDIM_MAX>::with_len(extents.size());
  uint64_t running = 1;
  for (size_t d = extents.size(); d-- > 0;) {
    out[d] = running;
    running *= extents[d];
  }
  return out;
}

std::optional<uint64_t> element_count(std::span<const uint64_t> extents) {
  uint64_t count = 1;
  for (uint64_t extent : extents) {
    if (__builtin_mul_overflow(count, extent, &count)) return std::nullopt;
  }
  return count;
}

// The trailing dims a reshape carries over unchanged: its last dims that
// equal its input's last ones, a leading dim kept on either side.
size_t carried_dims(std::span<const uint64_t> own, std::span<const uint64_t> in) {
  size_t count = 0;
  while (count + 1 < own.size() && count + 1 < in.size() &&
         own[own.size() - 1 - count] == in[in.size() - 1 - count]) {
    ++count;
  }
  return count;
}

// A reshape seen through a window over its carried dims. An element of the
// dims before them is a box of the carried ones, the same box of the view
// and of its input, so a region that takes part of the carried dims needs
// only that part of the input's: a column of a regrouping of rows reads a
// column of the input, not whole rows. Both shapes are cut to the window
// there; regions of the view are shifted into it, and boxes of the input
// back out of it.
class Window {
 public:
  // `ranges`: the window, in the view's indices along its carried dims (the
  // last ones of `ranges`, which may be a whole region of the view).
  Window(std::span<const uint64_t> own, std::span<const uint64_t> in, size_t carried,
         std::span<const Range> ranges)
      : own_(Dims::from(own)), in_(Dims::from(in)), carried_(carried) {
    for (size_t k = 0; k < carried; ++k) {
      const Range range = ranges[ranges.size() - carried + k];
      begin_[k] = range.begin;
      own_[own.size() - carried + k] = range.len();
      in_[in.size() - carried + k] = range.len();
      cuts_ |= range.len() != in[in.size() - carried + k];
    }
  }
  // Whether the window leaves out some of the input's carried dims.
  bool cuts() const { return cuts_; }
  std::span<const uint64_t> own() const { return own_.span(); }
  std::span<const uint64_t> input() const { return in_.span(); }
  // A region of the view (within the window) in the window's indices.
  Region into(std::span<const Range> region) const { return shifted(region, false); }
  // A box of the window's input in the input's indices.
  Region out_of(std::span<const Range> box) const { return shifted(box, true); }

 private:
  Region shifted(std::span<const Range> region, bool out) const {
    Region moved = Region::from(region);
    for (size_t k = 0; k < carried_; ++k) {
      Range& range = moved[region.size() - carried_ + k];
      range = out ? Range{range.begin + begin_[k], range.end + begin_[k]}
                  : Range{range.begin - begin_[k], range.end - begin_[k]};
    }
    return moved;
  }

  Dims own_;
  Dims in_;
  size_t carried_ = 0;
  bool cuts_ = false;
  std::array<uint64_t, NDIM_MAX> begin_{};
};

// The input box a gathered read may fill at once. Regions whose box is
// larger are split until it fits, so the memory a read adds stays bounded
// however large the region (the one-element box always fits).
constexpr uint64_t GATHER_BUDGET_BYTES = uint64_t{4} << 20;

// The row-major element numbers of a region's first and last elements (the
// view's suffix products `s_out`), and its element count.
struct ElementRun {
  uint64_t lo = 0;
  uint64_t hi = 0;
  uint64_t count = 1;
};
ElementRun run_of(std::span<const Range> region, std::span<const uint64_t> s_out) {
  ElementRun run;
  for (size_t j = 0; j < region.size(); ++j) {
    run.lo += region[j].begin * s_out[j];
    run.hi += (region[j].end - 1) * s_out[j];
    run.count *= region[j].len();
  }
  return run;
}

// The smallest input box holding the run of row-major element numbers lo to
// hi: the input dimensions before the first one where the run's ends differ
// are fixed, that one spans both ends, the later ones are whole.
struct GatherBox {
  Region region;
  Dims extents;
  uint64_t start = 0;  // the element number of its first element
  uint64_t count = 1;  // its element count
};
GatherBox covering_box(std::span<const uint64_t> in, std::span<const uint64_t> s_in, uint64_t lo,
                       uint64_t hi) {
  const size_t n = in.size();
  size_t split = n;
  for (size_t i = 0; i < n; ++i) {
    if (lo / s_in[i] % in[i] != hi / s_in[i] % in[i]) {
      split = i;
      break;
    }
  }
  GatherBox box{Region::with_len(n), Dims::with_len(n)};
  for (size_t i = 0; i < n; ++i) {
    const uint64_t first = lo / s_in[i] % in[i];
    if (i < split) {
      box.region[i] = Range{first, first + 1};
      box.start += first * s_in[i];
    } else if (i == split) {
      box.region[i] = Range{first, hi / s_in[i] % in[i] + 1};
      box.start += first * s_in[i];
    } else {
      box.region[i] = Range{0, in[i]};
    }
    box.extents[i] = box.region[i].len();
  }
  if (split < n) box.count = box.extents[split] * s_in[split];
  return box;
}

// The boxes whose elements are exactly the run of row-major element numbers
// lo to hi, in order: the rest of the first slab, the whole slabs, the start
// of the last one, each split the same way inside (at most 2n - 1 boxes).
void run_boxes(std::span<const uint64_t> in, std::span<const uint64_t> s_in, uint64_t lo,
               uint64_t hi, std::vector<GatherBox>& boxes) {
  GatherBox box = covering_box(in, s_in, lo, hi);
  if (box.count == hi - lo + 1) {
    boxes.push_back(std::move(box));
    return;
  }
  size_t split = 0;
  while (box.region[split].len() == 1) ++split;
  const uint64_t slab = s_in[split];
  const uint64_t first_whole = (lo + slab - 1) / slab * slab;
  const uint64_t after_whole = (hi + 1) / slab * slab;  // more than lo: the run crosses a slab
  if (lo < first_whole) run_boxes(in, s_in, lo, first_whole - 1, boxes);
  if (first_whole < after_whole) {
    boxes.push_back(covering_box(in, s_in, first_whole, after_whole - 1));
  }
  if (after_whole <= hi) run_boxes(in, s_in, after_whole, hi, boxes);
}

// The least input box holding every element of `region` (of a view of
// shape `own`, suffix products `s_out`, over an input of shape `in`, suffix
// products `s_in`), where the two shapes split into common factors: every
// suffix product of either divides the next larger one of both. Each
// factor's index is then a function of one view dim's index, the hull of
// what the region's run along that dim takes of its factors (as in
// `covering_box`); each input dim's range is the hull of its factors'.
// There the box of a column of a view that joins input rows is a column
// of the input (every other row of it), where the box covering the
// region's run is whole rows. None where the shapes share no such factors.
std::optional<GatherBox> least_box(std::span<const uint64_t> in, std::span<const uint64_t> s_in,
                                   std::span<const uint64_t> s_out,
                                   std::span<const Range> region) {
  const size_t n = in.size();
  const size_t m = region.size();
  if (n == 0 || m == 0) return std::nullopt;
  // The factors' strides, smallest first: 1, every suffix product, the
  // element count.
  InlineVec<uint64_t, 2 * NDIM_MAX + 2> strides;
  strides.push_back(1);
  strides.push_back(s_in[0] * in[0]);  // the element count
  for (size_t i = 0; i < n; ++i) strides.push_back(s_in[i]);
  for (size_t j = 0; j < m; ++j) strides.push_back(s_out[j]);
  std::sort(strides.begin(), strides.end());
  const size_t k_count = static_cast<size_t>(std::unique(strides.begin(), strides.end()) -
                                             strides.begin()) - 1;  // the factors
  for (size_t k = 0; k < k_count; ++k) {
    if (strides[k + 1] % strides[k] != 0) return std::nullopt;
  }
  const auto factor = [&](size_t k, uint64_t element) {
    return element / strides[k] % (strides[k + 1] / strides[k]);
  };
  // Each factor's first and last index over the region.
  std::array<uint64_t, 2 * NDIM_MAX + 1> first{};
  std::array<uint64_t, 2 * NDIM_MAX + 1> last{};
  const uint64_t total = s_in[0] * in[0];
  for (size_t j = 0; j < m; ++j) {
    const uint64_t lo = region[j].begin * s_out[j];
    const uint64_t hi = (region[j].end - 1) * s_out[j];
    const uint64_t reach = j == 0 ? total : s_out[j - 1];  // the dim's factors lie below
    bool parted = false;
    for (size_t k = k_count; k-- > 0;) {
      if (strides[k] < s_out[j] || strides[k] >= reach) continue;
      const uint64_t a = factor(k, lo);
      const uint64_t b = factor(k, hi);
      if (parted) {
        first[k] = 0;
        last[k] = strides[k + 1] / strides[k] - 1;
      } else {
        first[k] = a;
        last[k] = b;
        parted = a != b;
      }
    }
  }
  GatherBox box{Region::with_len(n), Dims::with_len(n)};
  for (size_t i = 0; i < n; ++i) {
    const uint64_t reach = s_in[i] * in[i];
    uint64_t lo = 0;
    uint64_t hi = 0;
    for (size_t k = 0; k < k_count; ++k) {
      if (strides[k] < s_in[i] || strides[k] >= reach) continue;
      lo += first[k] * (strides[k] / s_in[i]);
      hi += last[k] * (strides[k] / s_in[i]);
    }
    box.region[i] = Range{lo, hi + 1};
    box.extents[i] = hi + 1 - lo;
    box.start += lo * s_in[i];
    box.count *= box.extents[i];
  }
  return box;
}

// Whether reading `covering` (a box of the input, in the window's indices)
// a line at a time would leave more blocks of compressed leaves below
// waiting than the decoded-block cache keeps: each line takes a sliver of
// every block it meets (rows over column strips), let go before the next
// line comes back for more (`keeps`: what the cache keeps of blocks a read
// comes back to).
bool lines_leave_blocks_waiting(const Storage& input, const Window& window,
                                const GatherBox& covering,
                                uint64_t keeps = DecodedBlockCache::kThrashBudgetBytes) {
  const Region box = window.out_of(covering.region.span());
  size_t along = 0;
  while (along < box.size() && box[along].len() == 1) ++along;
  if (along == box.size()) return false;
  const StripsWaiting waiting = step_blocks_waiting(input, box.span(), along, 1,
                                                    /*through_root_fold=*/false,
                                                    /*root_leaf_waits=*/true);
  const uint64_t kept =
      std::max(keeps, saturating_mul(waiting.block_bytes, DecodedBlockCache::kMinBlocks));
  return waiting.bytes > kept;
}

// See Reshape::set_least_boxes_always.
std::atomic<bool> least_boxes_always{false};

// The least box of `region` when it is dense: at most twice the region's
// elements (`region_count`) and at most half those of the box covering the
// region's run (`covering_count`).
std::optional<GatherBox> dense_least_box(const Window& window, std::span<const uint64_t> s_in,
                                         std::span<const uint64_t> s_out,
                                         std::span<const Range> region, uint64_t region_count,
                                         uint64_t covering_count) {
  std::optional<GatherBox> least = least_box(window.input(), s_in, s_out, region);
  if (!least || least->count - region_count > region_count ||
      least->count > covering_count / 2) {
    return std::nullopt;
  }
  return least;
}

// Whether a read of `region` takes its dense least box (see
// dense_least_box) over the box `covering` the region's run: where
// reading the covering box's lines one by one (as a read of the region's
// runs does) would decode blocks of `input` again and again (never where
// not `may_thrash`: a larger region's lines did not). Elsewhere the runs
// cost no element more, nor a decode, and the reads of a reduction's
// bands go as they went (a least box that is the region itself, read
// whole, may meet every block of the input at once). `thrash` is set to
// what the lines were found to do, where that was asked.
bool reads_least_box(const Storage& input, const Window& window, const GatherBox& covering,
                     bool may_thrash, bool* thrash = nullptr) {
  if (least_boxes_always.load(std::memory_order_relaxed)) return true;
  const bool lines_thrash = may_thrash && lines_leave_blocks_waiting(input, window, covering);
  if (thrash != nullptr) *thrash = lines_thrash;
  return lines_thrash;
}

// The least box that a read of `region` takes (see reads_least_box).
std::optional<GatherBox> tight_box(const Storage& input, const Window& window,
                                   std::span<const uint64_t> s_in,
                                   std::span<const uint64_t> s_out, std::span<const Range> region,
                                   uint64_t region_count, const GatherBox& covering,
                                   bool may_thrash = true) {
  std::optional<GatherBox> least =
      dense_least_box(window, s_in, s_out, region, region_count, covering.count);
  if (!least || !reads_least_box(input, window, covering, may_thrash)) {
    return std::nullopt;
  }
  return least;
}

// The same for a region of the view, its covering box worked out here.
std::optional<GatherBox> tight_box(const Storage& input, const Window& window,
                                   std::span<const Range> region) {
  const auto s_in = exact_suffix_products(window.input());
  const auto s_out = exact_suffix_products(window.own());
  const auto [lo, hi, count] = run_of(region, s_out.span());
  return tight_box(input, window, s_in.span(), s_out.span(), region, count,
                   covering_box(window.input(), s_in.span(), lo, hi));
}

// Copies `region` (the view's suffix products `s_out`) out of `box` of the
// input (shape `in`, suffix products `s_in`), laid out row-major in `data`,
// into `dst` at `dst_strides`: each line of the region (its last dim) in
// the pieces that lie within one line of the input.
void copy_from_box(std::span<const std::byte> data, const GatherBox& box,
                   std::span<const uint64_t> in, std::span<const uint64_t> s_in,
                   std::span<const uint64_t> s_out, std::span<const Range> region,
                   std::span<std::byte> dst, std::span<const int64_t> dst_strides,
                   uint64_t itemsize) {
  const size_t m = region.size();
  const size_t n = in.size();
  const Strides box_strides = row_major_strides(box.extents.span(), static_cast<int64_t>(itemsize));
  const int64_t step = dst_strides[m - 1];
  const uint64_t lines = saturating_item_count(region_extents(region.first(m - 1)).span());
  Dims at = Dims::with_len(m);  // the line's indices within the region
  for (uint64_t line = 0; line < lines; ++line) {
    uint64_t element = region[m - 1].begin * s_out[m - 1];
    int64_t to = 0;
    for (size_t j = 0; j + 1 < m; ++j) {
      element += (region[j].begin + at[j]) * s_out[j];
      to += static_cast<int64_t>(at[j]) * dst_strides[j];
    }
    for (uint64_t left = region[m - 1].len(); left > 0;) {
      uint64_t from = 0;
      uint64_t index = 0;
      for (size_t i = 0; i < n; ++i) {
        index = element / s_in[i] % in[i];
        from += (index - box.region[i].begin) * static_cast<uint64_t>(box_strides[i]);
      }
      const uint64_t piece = std::min(left, in[n - 1] - index);
      VOQ_ASSERT(from + piece * itemsize <= data.size(),
                 "assertion failed: a piece of a line lies in the box");
      if (step == static_cast<int64_t>(itemsize)) {
        std::memcpy(dst.data() + to, data.data() + from, static_cast<size_t>(piece * itemsize));
      } else {
        for (uint64_t k = 0; k < piece; ++k) {
          std::memcpy(dst.data() + to + static_cast<int64_t>(k) * step,
                      data.data() + from + k * itemsize, static_cast<size_t>(itemsize));
        }
      }
      to += static_cast<int64_t>(piece) * step;
      element += piece;
      left -= piece;
    }
    for (size_t j = m - 1; j-- > 0;) {
      if (++at[j] < region[j].len()) break;
      at[j] = 0;
    }
  }
}

// The blocks of the grid of `block` (missing or zero extents span their
// dim) that `box` meets.
uint64_t blocks_met(std::span<const Range> box, std::span<const uint64_t> block) {
  uint64_t met = 1;
  for (size_t i = 0; i < box.size(); ++i) {
    const uint64_t extent = i < block.size() && block[i] != 0 ? block[i] : UINT64_MAX;
    met = saturating_mul(met, (box[i].end - 1) / extent - box[i].begin / extent + 1);
  }
  return met;
}

// The dim of `region` (of more than one index) whose halves' least boxes
// meet the fewest blocks of the input's layout, among `preferred` and the
// dims whose halves a gathered read takes as their least boxes (see
// tight_box, with `may_thrash`); `preferred` where it ties (m: none
// preferred).
size_t fewest_blocks_halving(const ArrayRef& input, const Window& window,
                             std::span<const uint64_t> s_in, std::span<const uint64_t> s_out,
                             std::span<const Range> region, size_t preferred,
                             bool may_thrash) {
  // The blocks of the compressed leaves where they lie along the input's
  // dims, else the input's own layout.
  Dims layout;
  if (const std::optional<ArrayObject::LeafBlocks>& leaves = input.object().leaf_blocks()) {
    layout = leaves->shape;
  } else {
    for (const uint32_t extent : input.meta().params.hint.block_shape) layout.push_back(extent);
  }
  const size_t m = region.size();
  size_t halve = preferred;
  uint64_t fewest = UINT64_MAX;
  for (size_t j = 0; j < m; ++j) {
    if (region[j].len() < 2) continue;
    Region half = Region::from(region);
    half[j].end = region[j].begin + region[j].len() / 2;
    std::optional<GatherBox> box;
    if (j == preferred) {
      box = least_box(window.input(), s_in, s_out, half.span());
    } else {
      const auto [lo, hi, count] = run_of(half.span(), s_out);
      box = tight_box(input.as_storage(), window, s_in, s_out, half.span(), count,
                      covering_box(window.input(), s_in, lo, hi), may_thrash);
    }
    if (!box) continue;
    const uint64_t met = blocks_met(window.out_of(box->region.span()).span(), layout.span());
    if (met < fewest || (met == fewest && j == preferred)) {
      fewest = met;
      halve = j;
    }
  }
  if (halve == m) {  // (none preferred, and no half's least box known)
    halve = 0;
    while (region[halve].len() < 2) ++halve;
  }
  VOQ_ASSERT(halve < m && region[halve].len() > 1,
             "assertion failed: a region halved holds two elements along its dim");
  return halve;
}

// Whether the view's rows above dim `j` (a row of the view along the dims
// before it, `s_out[j - 1]` elements) join three or more of the input's
// largest lines, and `region` spans several of those rows, over leaves
// whose blocks span the input's first dim (column strips): its parts on
// either side of a line inside lie as thinly in their runs as it does,
// across the joined lines between (a row of every fourth plane), whatever
// the lines it is cut at, and each part takes a sliver of every block.
bool joins_many_lines_across_rows(const ArrayRef& input, std::span<const uint64_t> in,
                                  std::span<const uint64_t> s_in, std::span<const uint64_t> s_out,
                                  std::span<const Range> region, size_t j) {
  const std::optional<ArrayObject::LeafBlocks>& leaves = input.object().leaf_blocks();
  if (j == 0 || !leaves || leaves->shape.empty() || leaves->shape[0] < in[0]) return false;
  bool rows = false;
  for (size_t d = 0; d < j; ++d) rows |= region[d].len() > 1;
  if (!rows) return false;
  const uint64_t row = s_out[j - 1];
  // (Rows that are no whole number of the input's lines join none.)
  for (const uint64_t line : s_in) {
    if (line > 1 && line < row && row % line == 0) return row / line >= 3;
  }
  return false;
}

// The first place inside `region` (of a view of shape `own`, suffix
// products `s_out`, over an input with suffix products `s_in`) where a
// line of the input begins along one of the region's dims, as (dim,
// index): along a view dim that joins lines of the input (a row of a view
// that joins pairs of rows), every multiple of their length. The longest
// lines first. None where the region lies within one line of the input
// along every dim.
std::optional<std::pair<size_t, uint64_t>> input_line_within(std::span<const uint64_t> own,
                                                             std::span<const uint64_t> s_in,
                                                             std::span<const uint64_t> s_out,
                                                             std::span<const Range> region) {
  for (const uint64_t line : s_in) {
    for (size_t j = 0; j < region.size(); ++j) {
      if (region[j].len() < 2 || line <= s_out[j] || line % s_out[j] != 0) continue;
      const uint64_t step = line / s_out[j];
      if (step >= own[j]) continue;
      const uint64_t at = (region[j].begin / step + 1) * step;
      if (at < region[j].end) return std::pair{j, at};
    }
  }
  return std::nullopt;
}

// Whether `strides` lay the elements of `region` out contiguously in
// row-major order (dimensions of one index have no say).
bool is_row_major(std::span<const Range> region, std::span<const int64_t> strides,
                  uint64_t itemsize) {
  uint64_t expected = itemsize;
  for (size_t j = region.size(); j-- > 0;) {
    if (region[j].len() == 1) continue;
    if (strides[j] != static_cast<int64_t>(expected)) return false;
    expected *= region[j].len();
  }
  return true;
}

// Copies `region` out of `run`, the row-major elements from the region's
// first element on (the view's suffix products `s_out`), into `dst`.
void copy_run(std::span<const std::byte> run, std::span<const Range> region,
              std::span<const uint64_t> s_out, std::span<std::byte> dst,
              std::span<const int64_t> dst_strides, const Dtype& dtype) {
  const size_t m = region.size();
  Dims extents = Dims::with_len(m);
  StridedBuf::StrideList src_strides = StridedBuf::StrideList::with_len(m);
  for (size_t j = 0; j < m; ++j) {
    extents[j] = region[j].len();
    src_strides[j] = static_cast<int64_t>(s_out[j] * dtype.itemsize());
  }
  nd_copy(NdCopyRequest{run, dst, extents.span(), src_strides.span(), dst_strides,
                        item_layout(dtype)});
}

// The most elements between two of `region`'s that follow each other in
// row-major order (the view's suffix products `s_out`).
uint64_t region_gap(std::span<const Range> region, std::span<const uint64_t> s_out) {
  uint64_t gap = 0;
  uint64_t span_inside = 0;  // how far the dims after d reach
  for (size_t d = region.size(); d-- > 0;) {
    if (region[d].len() < 2) continue;
    gap = std::max(gap, s_out[d] - span_inside - 1);
    span_inside += (region[d].len() - 1) * s_out[d];
  }
  return gap;
}

// Whether `region`'s elements follow each other in row-major order (the
// view's suffix products `s_out`) in pieces of fewer than kShortPiece: read
// piece by piece, each would cost a read of the input for a few elements.
// Longer pieces (every other row) are read so at little cost.
bool region_pieces_are_short(std::span<const Range> region, std::span<const uint64_t> s_out) {
  constexpr uint64_t kShortPiece = 16;
  uint64_t piece = 1;
  for (size_t d = region.size(); d-- > 0;) {
    if (region[d].len() < 2) continue;
    if (s_out[d] != piece) break;  // a gap before the next element along d
    piece *= region[d].len();
    if (piece >= kShortPiece) return false;
  }
  return true;
}

// Views and joins: storages that compute nothing.
bool computes_nothing(const Storage& storage) {
  return storage.maps_input_regions() && !storage.folds_its_input();
}

// The widest gap between a region's elements over which a box of `input`
// may be read whole, the elements between read for nothing: any for data in
// memory (a leaf, or views of leaves); one narrower than a block row of a
// compressed leaf, which the elements on both sides share; none for an
// input that computes or reads compressed leaves through views, whose box
// may compute elements and decode blocks that none of the region needs
// (every other element of a transpose's run is every other row of its
// input).
uint64_t widest_gap(const Storage& input) {
  if (!input.describe().inputs.empty()) {
    // Views and joins of leaves in memory.
    const bool moves_memory =
        every_path_below(input, computes_nothing, [](const Storage& leaf) {
          return (leaf.params().flags & STORAGE_FLAG_IN_MEMORY) != 0;
        });
    return moves_memory ? UINT64_MAX : 0;
  }
  if ((input.params().flags & STORAGE_FLAG_COMPRESSED) == 0) return UINT64_MAX;
  const BlockShape& block = input.params().hint.block_shape;
  return block.empty() ? 0 : block.back() - 1;
}

// Whether `input` computes nothing between it and its compressed leaves:
// a compressed leaf, or views and joins of such leaves.
bool decodes_only(const Storage& input) {
  const auto compressed = [](const Storage& leaf) {
    return (leaf.params().flags & STORAGE_FLAG_COMPRESSED) != 0;
  };
  if (input.describe().inputs.empty()) return compressed(input);
  return every_path_below(input, computes_nothing, compressed);
}

// Reads `box` (of `bytes`) of the input into `out`. A box of an input
// computed from compressed data larger than a slab of a working budget
// goes in pieces, as an array's region does: in one read, each storage
// below would work on the whole box at once (an elementwise node reads its
// operands whole), and pieces cut along the input's own layout take its
// blocks one after another, where rows of the view would take a sliver of
// every block. (A smaller box is read at once, its leaves read whole; so
// is a box of a planned read, whose plan bounds what its nodes make.)
Status read_input_box(const ArrayRef& input, std::span<const Range> box, uint64_t bytes,
                      bool in_memory, ReadContext& ctx, StridedBuf& out) {
  const uint64_t slab = ReadPlan::budget_for(ctx, bytes, /*working=*/true) / 2;
  if (in_memory || bytes <= std::max(GATHER_BUDGET_BYTES, slab) || ctx.read_plan() != nullptr) {
    VOQ_TRY_STATUS(input.read(box, ctx, &out));
  } else {
    VOQ_TRY_STATUS(read_region_chunked(input, box, ctx, &out));
  }
  return {};
}

// Reads `region` of a reshape of `input` (shape `in`, suffix products
// `s_in`; the view's suffix products `s_out`) into `dst` at `dst_strides`
// through covering boxes: the region's elements lie in one contiguous run
// of row-major element numbers, and the smallest input box holding that run
// is read into one scratch buffer, from which the region is copied with
// strides s_out. One input read per box instead of one per element lets the
// input serve whole rows (a compressed input decodes each block once).
//
// A box larger than the region, read while a loop asks for more (the pieces
// of a read cutting rows into column strips, the blocks of a reduction), is
// kept in the read's node-output memo under `node`: the pieces that share a
// box read the input for it once. `loop` is the region the loop reads of
// this view when the view is the loop's own storage (else empty).
Status read_gathered(const ArrayRef& input, uint64_t node, std::span<const uint64_t> in,
                     std::span<const uint64_t> s_in, std::span<const uint64_t> s_out,
                     std::span<const Range> region, std::span<std::byte> dst,
                     std::span<const int64_t> dst_strides, ReadContext& ctx,
                     std::span<const Range> loop, uint64_t widest_gap, const Window& window,
                     bool may_keep = true, bool may_thrash = true) {
  const size_t m = region.size();
  const size_t n = in.size();
  const Dtype& dtype = input.meta().dtype;
  const uint64_t itemsize = dtype.itemsize();
  const auto [lo, hi, region_count] = run_of(region, s_out);
  GatherBox box = covering_box(in, s_in, lo, hi);
  const bool in_memory = (input.meta().params.flags & STORAGE_FLAG_IN_MEMORY) != 0;
  if (in_memory) {
    // An input whose elements lie in memory hands out a view of them: the
    // box costs nothing to read however large, and the region is copied
    // straight out of it when the view is row-major.
    VOQ_TRY(const StridedBuf view,
            input.read(window.out_of(box.region.span()).span(), ctx, nullptr));
    if (is_row_major(box.region.span(), view.strides().span(), itemsize)) {
      copy_run(view.data().subspan(static_cast<size_t>((lo - box.start) * itemsize)), region,
               s_out, dst, dst_strides, dtype);
      return {};
    }
  }
  // Whether the region's lines would decode blocks again and again, where
  // that was asked: a part's lines are parts of these, so its halves' would
  // not either where these do not.
  // (Where neither the region nor a larger one may read a least box, none
  // is looked for.)
  bool thrash = may_thrash;
  const std::optional<GatherBox> dense =
      may_thrash || least_boxes_always.load(std::memory_order_relaxed)
          ? dense_least_box(window, s_in, s_out, region, region_count, box.count)
          : std::nullopt;
  const bool tight =
      dense && reads_least_box(input.as_storage(), window, box, may_thrash, &thrash);
  // Reads the two parts of the region along dim `j` before and from `mid`
  // (by default, its halves), one after the other.
  const auto read_halves = [&](size_t j, std::optional<uint64_t> at = std::nullopt) -> Status {
    const uint64_t mid = at.value_or(region[j].begin + region[j].len() / 2);
    Region half = Region::from(region);
    half[j] = Range{region[j].begin, mid};
    // Halves never keep their box: bands of rows too large for the memo
    // would only push each other out of it.
    VOQ_TRY_STATUS(read_gathered(input, node, in, s_in, s_out, half.span(), dst, dst_strides,
                                 ctx, {}, widest_gap, window, false, thrash));
    half[j] = Range{mid, region[j].end};
    const int64_t offset = dst_strides[j] * static_cast<int64_t>(mid - region[j].begin);
    VOQ_ASSERT(offset >= 0 && static_cast<uint64_t>(offset) <= dst.size(),
               "assertion failed: window offset <= out.len()");
    return read_gathered(input, node, in, s_in, s_out, half.span(),
                         dst.subspan(static_cast<size_t>(offset)), dst_strides, ctx, {},
                         widest_gap, window, false, thrash);
  };

  // A region that lies thinly in its run may lie densely in a box of the
  // input: a column of a view that joins input rows is every other row of
  // a column of the input, where its run covers whole rows. That box is
  // read when it fits, the region copied out of it line by line; else the
  // region is halved along the dim whose halves' boxes meet the fewest
  // blocks of the input's layout. (A column of such rows over column
  // strips is cut into narrower columns, each within a strip or two, where
  // halves along its rows would each take a sliver of every strip.)
  if (tight) {
    const std::optional<GatherBox>& least = dense;
    uint64_t least_bytes = 0;
    if (!__builtin_mul_overflow(least->count, itemsize, &least_bytes) &&
        least_bytes <= GATHER_BUDGET_BYTES) {
      PooledBuf scratch = buf_pool_get(ctx.pool(), least_bytes, dtype.alignment());
      const Strides least_strides =
          row_major_strides(least->extents.span(), static_cast<int64_t>(itemsize));
      const std::span<std::byte> bytes = scratch.bytes().first(static_cast<size_t>(least_bytes));
      StridedBuf part = StridedBuf::writable_borrow(bytes, least_strides.span());
      VOQ_TRY_STATUS(read_input_box(input, window.out_of(least->region.span()).span(),
                                    least_bytes, in_memory, ctx, part));
      copy_from_box(bytes, *least, in, s_in, s_out, region, dst, dst_strides, itemsize);
      return {};
    }
    return read_halves(fewest_blocks_halving(input, window, s_in, s_out, region, m, thrash));
  }

  // Inside a loop that asks for more, the run grows to whole rows of the
  // region's first dimension with more than one index, so that the pieces of
  // a band of rows share one box, kept for the read when the memo takes it.
  // A loop known to ask for nothing more of these rows (its pieces already
  // span its region after that dimension) takes them whole only when they
  // hold at most twice the region, which is cheaper than reading it in parts,
  // or when they lie in memory and cost a copy.
  size_t first_range = 0;  // the first dimension with more than one index
  while (first_range < m && region[first_range].len() == 1) ++first_range;
  bool keep = false;
  if (may_keep && region_count < ctx.read_volume() && first_range + 1 < m) {
    bool loop_wants_rows = loop.empty() || in_memory;
    for (size_t j = first_range + 1; j < loop.size(); ++j) loop_wants_rows |= loop[j] != region[j];
    const uint64_t row = s_out[first_range];
    const uint64_t run_lo = lo - lo % row;
    const uint64_t run_count = hi - hi % row + row - run_lo;
    GatherBox rows = covering_box(in, s_in, run_lo, run_lo + run_count - 1);
    uint64_t bytes = 0;
    if (region_count < run_count && rows.count - run_count <= run_count / 8 &&
        (loop_wants_rows || rows.count / 2 <= region_count) &&
        !__builtin_mul_overflow(rows.count, itemsize, &bytes) && NodeOutputMemo::keeps(bytes)) {
      box = std::move(rows);
      keep = true;
    }
  }
  // A box not kept holds little more than the region: a run that crosses
  // the end of a row, or rows cut short, are read in parts instead. A box
  // that is the region itself, landing row-major, costs no memory however
  // large: the input writes it in place, each of its blocks once. Nor does
  // a box hold too much that is little more than the region's run and at
  // most twice the region (a column of pairs, every other element of its
  // run): any part of the region lies as thinly in its own run, and parts
  // would halve down to single elements, each a read of the input.
  const uint64_t run_count = hi - lo + 1;
  uint64_t box_bytes = 0;
  const bool sized = !__builtin_mul_overflow(box.count, itemsize, &box_bytes);
  const bool in_place =
      sized && box.count == region_count && is_row_major(region, dst_strides, itemsize);
  const bool strided_run = box.count - region_count <= region_count &&
                           box.count - run_count <= run_count / 8 &&
                           region_pieces_are_short(region, s_out) &&
                           region_gap(region, s_out) <= widest_gap;
  const bool fits =
      in_place || (sized && box_bytes <= GATHER_BUDGET_BYTES &&
                   (keep || box.count - region_count <= region_count / 8 || strided_run));

  // Row-major over a box: from its first dim of more than one index on the
  // input's own suffix products (the dims before have extent 1, so their
  // stride is never used).
  StridedBuf::StrideList box_strides = StridedBuf::StrideList::with_len(n);
  for (size_t i = 0; i < n; ++i) box_strides[i] = static_cast<int64_t>(s_in[i] * itemsize);

  uint64_t run_bytes = 0;
  // A region that is its run, landing row-major, takes the run's exact boxes
  // in place however large: each is one read of the input, each of its
  // blocks decoded once, where halves would each decode every block they
  // cross.
  const bool run_in_place =
      run_count == region_count && is_row_major(region, dst_strides, itemsize);
  if (!fits && run_count - region_count <= region_count / 8 &&
      !__builtin_mul_overflow(run_count, itemsize, &run_bytes) &&
      (run_in_place || run_bytes <= GATHER_BUDGET_BYTES)) {
    // The region lies in little more than its run, but the run only in a
    // much larger box (a few rows cut short at both ends): its exact boxes
    // are read one after another into one buffer, in run order.
    std::vector<GatherBox> pieces;
    run_boxes(in, s_in, lo, hi, pieces);
    std::optional<PooledBuf> scratch;
    if (!run_in_place) scratch.emplace(buf_pool_get(ctx.pool(), run_bytes, dtype.alignment()));
    const std::span<std::byte> run =
        (run_in_place ? dst : scratch->bytes()).first(static_cast<size_t>(run_bytes));
    for (const GatherBox& piece : pieces) {
      StridedBuf part = StridedBuf::writable_borrow(
          run.subspan(static_cast<size_t>((piece.start - lo) * itemsize),
                      static_cast<size_t>(piece.count * itemsize)),
          box_strides.span());
      VOQ_TRY_STATUS(read_input_box(input, window.out_of(piece.region.span()).span(),
                                    piece.count * itemsize, in_memory, ctx, part));
    }
    if (!run_in_place) copy_run(run, region, s_out, dst, dst_strides, dtype);
    return {};
  }

  // Halve the first dimension that has more than one index, unless halves
  // along another meet fewer blocks of the input.
  if (!fits && box.count > 1) {
    // (Only where its lines leave blocks waiting can a half read a least
    // box: elsewhere no other dim is looked at.)
    if (thrash && !dense) {
      thrash = lines_leave_blocks_waiting(input.as_storage(), window, box, ctx.thrash_allowance());
      // A region across the lines of the input that a view dim joins (a
      // part of a view that joins pairs of rows, across from the first row
      // to the second) lies densely in no box, nor in its run, where its
      // parts on either side do: it is cut there first. (Whole rows of the
      // view are their run: halves of them take whole rows of the input.)
      // (Not across rows of a view that joins three or more of the input's
      // lines: rows joining every fourth plane lie thinly in their runs
      // across the planes between, whatever the lines; cut at each line,
      // they would be read a row of each plane at a time.)
      const auto line = thrash && run_count - region_count > region_count / 8
                            ? input_line_within(window.own(), s_in, s_out, region)
                            : std::nullopt;
      if (line && !joins_many_lines_across_rows(input, in, s_in, s_out, region, line->first)) {
        return read_halves(line->first, line->second);
      }
    }
    return read_halves(thrash ? fewest_blocks_halving(input, window, s_in, s_out, region,
                                                      first_range, thrash)
                              : first_range);
  }

  if (in_place) {
    StridedBuf direct = StridedBuf::writable_borrow(
        dst.first(static_cast<size_t>(box_bytes)), box_strides.span());
    return read_input_box(input, window.out_of(box.region.span()).span(), box_bytes, in_memory,
                          ctx, direct);
  }

  // Kept under the input's own indices: windows that share a box share it.
  const Region input_box = window.out_of(box.region.span());
  std::span<const std::byte> kept;
  if (keep) kept = ctx.node_outputs().find(node, input_box.span());
  std::optional<PooledBuf> scratch;
  if (kept.empty()) {
    scratch.emplace(buf_pool_get(ctx.pool(), box_bytes, dtype.alignment()));
    StridedBuf box_view = StridedBuf::writable_borrow(
        scratch->bytes().first(static_cast<size_t>(box_bytes)), box_strides.span());
    VOQ_TRY_STATUS(input.read(input_box.span(), ctx, &box_view));
    if (keep) {
      ctx.node_outputs().insert(node, input_box.span(), box_view, box.extents.span(), dtype);
    }
    kept = std::span<const std::byte>(scratch->bytes()).first(static_cast<size_t>(box_bytes));
  }

  copy_run(kept.subspan(static_cast<size_t>((lo - box.start) * itemsize)), region, s_out, dst,
           dst_strides, dtype);
  return {};
}

// The region as the input's own buffer, without a copy, when the input
// returns the box covering the region's run row-major and that box is the
// run itself, or a view of an in-memory input's elements (free however
// large); none otherwise.
Result<std::optional<StridedBuf>> input_view_of_region(const ArrayRef& input,
                                                    std::span<const uint64_t> dims,
                                                    std::span<const Range> region,
                                                    ReadContext& ctx) {
  const std::span<const uint64_t> in = input.shape();
  const auto s_in = exact_suffix_products(in);
  const auto s_out = exact_suffix_products(dims);
  const auto [lo, hi, count] = run_of(region, s_out.span());
  const GatherBox box = covering_box(in, s_in.span(), lo, hi);
  const bool in_memory = (input.meta().params.flags & STORAGE_FLAG_IN_MEMORY) != 0;
  if (box.count != count && !in_memory) return std::nullopt;
  // The input lays its own buffers out along its dimension list: row-major
  // over the box's dimensions when they come in order.
  size_t last = 0;
  for (uint8_t i : input.meta().params.hint.dim_order) {
    if (box.extents[i] == 1) continue;
    if (i < last) return std::nullopt;
    last = i;
  }
  VOQ_TRY(StridedBuf buf, input.read(box.region.span(), ctx, nullptr));
  const uint64_t itemsize = input.meta().dtype.itemsize();
  if (!is_row_major(box.region.span(), buf.strides().span(), itemsize)) return std::nullopt;
  StridedBuf::StrideList strides = StridedBuf::StrideList::with_len(region.size());
  for (size_t j = 0; j < region.size(); ++j) {
    strides[j] = static_cast<int64_t>(s_out[j] * itemsize);
  }
  buf.offset_by((lo - box.start) * itemsize);
  buf.set_strides(strides.span());
  return std::optional<StridedBuf>(std::move(buf));
}

}  // namespace

Reshape::Reshape(ArrayRef input, Dims dims, LayoutHint hint)
    : UnaryView("Reshape", std::move(input), dims, std::move(hint)),
      node_id_(DecodedBlockCache::new_source_id()),
      widest_gap_(widest_gap(input_.as_storage())),
      windows_input_(decodes_only(input_.as_storage())) {}

void Reshape::set_least_boxes_always(bool on) {
  least_boxes_always.store(on, std::memory_order_relaxed);
}

Result<Reshape> Reshape::create(ArrayRef input, std::span<const uint64_t> extents) {
  const size_t m = extents.size();
  if (m > NDIM_MAX) return std::unexpected(too_many_dimensions_error(m));
  const ArrayMeta& meta = input.meta();
  const std::span<const uint64_t> in = meta.shape.span();
  const size_t n = in.size();
  const std::optional<uint64_t> in_count = element_count(in);
  const std::optional<uint64_t> out_count = element_count(extents);
  if (!in_count || !out_count || *in_count != *out_count) {
    return fail(ErrorKind::InvalidShapeOperation, "cannot reshape array of shape {} into shape {}",
                in, extents);
  }

  // Each new dimension takes the first input dimension, at or after the one
  // the previous new dimension took, with the same element stride; the
  // first one without a partner ends the matching.
  const auto s_in = suffix_products(in);
  const auto s_out = suffix_products(extents);
  std::array<size_t, NDIM_MAX> match;
  match.fill(NO_MATCH);
  size_t cursor = 0;
  for (size_t j = 0; j < m; ++j) {
    size_t i = cursor;
    while (i < n && !(s_in[i] && s_out[j] && *s_in[i] == *s_out[j])) ++i;
    if (i == n) break;
    match[j] = i;
    cursor = i;
  }

  const LayoutHint& in_hint = meta.params.hint;
  VOQ_ASSERT(in_hint.block_shape.size() >= n && in_hint.fixed_dims.len() >= n &&
                 in_hint.dim_weights.size() >= n,
             "assertion failed: the input hint has an entry per dimension");
  BlockShape block_shape = BlockShape::with_len(m);
  Bitmap fixed_dims = Bitmap::filled(static_cast<uint8_t>(m), false);
  DimWeights weights = DimWeights::with_len(m);
  bool one_to_one = m == n;
  uint32_t taken = 0;
  std::array<uint8_t, NDIM_MAX> new_dim_of{};
  for (size_t j = 0; j < m; ++j) {
    const size_t i = match[j];
    if (i == NO_MATCH) {
      block_shape[j] = 1;
      one_to_one = false;
      continue;
    }
    const uint64_t extent = std::min<uint64_t>(extents[j], std::numeric_limits<uint32_t>::max());
    block_shape[j] = std::max<uint32_t>(
        1, std::min<uint32_t>(static_cast<uint32_t>(extent), in_hint.block_shape[i]));
    if (in_hint.fixed_dims.get(i) && in[i] == extents[j]) fixed_dims.set(j);
    weights[j] = in_hint.dim_weights[i];
    one_to_one = one_to_one && (taken & (1u << i)) == 0;
    taken |= 1u << i;
    new_dim_of[i] = static_cast<uint8_t>(j);
  }
  // The new dimensions after the matched ones cover the input's remaining
  // dimensions in row-major order, which the storage underneath serves in
  // runs that hold its blocks (at least its smallest read). A block spans the
  // run from its first element to its last: its element count when it is a
  // row-major slab, up to the whole array when its rows lie apart (a
  // transposed or column-blocked input), where every run shorter than that
  // takes a part of every block it meets and the pieces must be as long as
  // the read size allows. The trailing ones take whole extents while such a
  // run lasts: pieces that cut their rows short would make each read gather
  // whole rows anyway.
  size_t first_free = 0;
  for (size_t j = 0; j < m && match[j] != NO_MATCH; ++j) first_free = match[j] + 1;
  const uint64_t itemsize = std::max<uint64_t>(meta.dtype.itemsize(), 1);
  uint64_t run = std::max<uint64_t>(meta.params.shared->read_size.min / itemsize, 1);
  uint64_t block_span = 1;
  for (size_t i = first_free; i < n; ++i) {
    const uint64_t extent = std::min<uint64_t>(in_hint.block_shape[i], in[i]);
    uint64_t reach = 0;
    if (extent > 1 && (!s_in[i] || __builtin_mul_overflow(extent - 1, *s_in[i], &reach) ||
                       __builtin_add_overflow(block_span, reach, &block_span))) {
      block_span = std::numeric_limits<uint64_t>::max();
    }
  }
  run = std::max(run, block_span);
  for (size_t j = m; j-- > 0 && match[j] == NO_MATCH;) {
    if (extents[j] <= 1) continue;
    if (extents[j] > run) {
      block_shape[j] = static_cast<uint32_t>(
          std::min<uint64_t>(run, std::numeric_limits<uint32_t>::max()));
      break;
    }
    block_shape[j] =
        static_cast<uint32_t>(std::min<uint64_t>(extents[j], std::numeric_limits<uint32_t>::max()));
    run /= extents[j];
  }
  DimList dim_order;
  if (one_to_one) {
    for (uint8_t i : in_hint.dim_order) dim_order.push_back(new_dim_of[i]);
  } else {
    for (size_t j = 0; j < m; ++j) dim_order.push_back(static_cast<uint8_t>(j));
  }
  LayoutHint hint = make_layout_hint(block_shape.span(), fixed_dims, weights.span(),
                                     dim_order.span(), in_hint.total_weight);
  return Reshape(std::move(input), Dims::from(extents), std::move(hint));
}

Result<StridedBuf> Reshape::read(std::span<const Range> region, ReadContext& ctx,
                                 StridedBuf* out) const {
  const size_t m = dims_.size();
  VOQ_TRY(const Dims extents, checked_read_extents(region, out));
  if (out == nullptr && !dims_any_zero(extents.span())) {
    VOQ_TRY(std::optional<StridedBuf> run, input_view_of_region(input_, dims_.span(), region, ctx));
    if (run) return std::move(*run);
  }
  StridedBuf view = output_view(out, ctx, extents.span());
  if (dims_any_zero(extents.span())) return view;

  // A region with elements means a nonzero element count that fits 64 bits,
  // so every stride product below is exact.
  const std::span<const uint64_t> in = input_.shape();
  const size_t n = in.size();
  const auto s_in = exact_suffix_products(in);
  const auto s_out = exact_suffix_products(dims_.span());

  // Leading new dimensions that equal an input dimension (apart from input
  // dimensions of extent 1 between them) are read as ranges; the rest, one
  // index at a time. The matched pairs always have equal extents.
  std::array<size_t, NDIM_MAX> match;
  match.fill(NO_MATCH);
  std::array<size_t, NDIM_MAX> matched_by;
  matched_by.fill(NO_MATCH);
  size_t cursor = 0;
  for (size_t j = 0; j < m; ++j) {
    size_t i = cursor;
    while (i < n && !(dims_[j] != 0 && s_in[i] == s_out[j] && in[i] >= dims_[j])) ++i;
    if (i == n) break;
    match[j] = i;
    matched_by[i] = j;
    cursor = i + 1;
  }

  const std::span<const int64_t> out_strides = view.strides().span();
  StridedBuf::StrideList window_strides = StridedBuf::StrideList::with_len(n);
  for (size_t i = 0; i < n; ++i) {
    window_strides[i] = matched_by[i] == NO_MATCH ? 0 : out_strides[matched_by[i]];
  }
  Region in_region = Region::with_len(n);
  for (size_t i = 0; i < n; ++i) {
    if (matched_by[i] != NO_MATCH) in_region[i] = region[matched_by[i]];
  }
  Dims loop = Dims::with_len(m);
  uint64_t input_reads = 1;
  for (size_t j = 0; j < m; ++j) {
    loop[j] = match[j] == NO_MATCH ? extents[j] : 1;
    input_reads *= loop[j];
  }

  const std::span<std::byte> bytes = view.data_mut();
  if (input_reads > 1) {
    // More than one piece: gather through covering boxes instead, so that the
    // input is read in few large regions rather than many small ones.
    const std::span<const Range> loop =
        ctx.read_loop_storage() == this ? ctx.read_loop_region() : std::span<const Range>{};
    const size_t carried = windows_input_ ? carried_dims(dims_.span(), in) : 0;
    bool loop_holds = !loop.empty();
    for (size_t k = m - carried; k < m && loop_holds; ++k) {
      loop_holds = loop[k].begin <= region[k].begin && region[k].end <= loop[k].end;
    }
    const Window window(dims_.span(), in, carried, loop_holds ? loop : region);
    const auto s_window_in = exact_suffix_products(window.input());
    const auto s_window_own = exact_suffix_products(window.own());
    const Region window_loop = loop_holds ? window.into(loop) : Region::from(loop);
    // (Elements a window's lines apart lie whole input lines apart: no gap
    // between them is read for nothing.)
    VOQ_TRY_STATUS(read_gathered(input_, node_id_, window.input(), s_window_in.span(),
                                 s_window_own.span(), window.into(region).span(), bytes,
                                 out_strides, ctx, window_loop.span(),
                                 window.cuts() ? 0 : widest_gap_, window));
    return view;
  }
  Dims position = Dims::with_len(m);
  while (true) {
    uint64_t flat = 0;
    int64_t offset = 0;
    for (size_t j = 0; j < m; ++j) {
      if (match[j] != NO_MATCH) continue;
      flat += (region[j].begin + position[j]) * s_out[j];
      offset += static_cast<int64_t>(position[j]) * out_strides[j];
    }
    for (size_t i = 0; i < n; ++i) {
      if (matched_by[i] != NO_MATCH) continue;
      const uint64_t index = flat / s_in[i] % in[i];
      in_region[i] = Range{index, index + 1};
    }
    VOQ_ASSERT(offset >= 0 && static_cast<uint64_t>(offset) <= bytes.size(),
               "assertion failed: window offset <= out.len()");
    StridedBuf window = StridedBuf::writable_borrow(bytes.subspan(static_cast<size_t>(offset)),
                                                    window_strides.span());
    VOQ_TRY_STATUS(input_.read(in_region.span(), ctx, &window));

    size_t j = m;
    while (j > 0 && ++position[j - 1] == loop[j - 1]) position[--j] = 0;
    if (j == 0) break;
  }
  return view;
}

template ArrayRef new_array(Reshape);

namespace {

// The input indices of the first and last flat (row-major) index of the run
// that `region` of a view of shape `own` spans.
struct RunEnds {
  Dims first;
  Dims last;
};
RunEnds run_ends(std::span<const uint64_t> own, std::span<const uint64_t> input_shape,
                 std::span<const Range> region) {
  uint64_t first = 0;
  uint64_t last = 0;
  for (size_t d = 0; d < own.size(); ++d) {
    first = first * own[d] + region[d].begin;
    last = last * own[d] + (region[d].end - 1);
  }
  const size_t ndim = input_shape.size();
  RunEnds ends{Dims::with_len(ndim), Dims::with_len(ndim)};
  for (size_t d = ndim; d-- > 0;) {
    const uint64_t extent = std::max<uint64_t>(input_shape[d], 1);
    ends.first[d] = first % extent;
    ends.last[d] = last % extent;
    first /= extent;
    last /= extent;
  }
  return ends;
}

// The first input dim where the run's two ends part (ndim: none).
size_t parting_dim(const RunEnds& ends) {
  size_t d = 0;
  while (d < ends.first.size() && ends.first[d] == ends.last[d]) ++d;
  return d;
}

// The least box of the input that holds the run: the dims where its two
// ends agree are fixed, the first where they part (`part`) spans both, and
// the dims inside it are whole.
Region covering_region(const RunEnds& ends, size_t part, std::span<const uint64_t> input_shape) {
  Region in = full_region(input_shape);
  for (size_t d = 0; d < input_shape.size() && d <= part; ++d) {
    in[d] = Range{ends.first[d], ends.last[d] + 1};
  }
  return in;
}

}  // namespace

std::optional<Region> Reshape::input_region(size_t, std::span<const uint64_t> input_shape,
                                            std::span<const Range> region) const {
  const size_t carried = windows_input_ ? carried_dims(shape(), input_shape) : 0;
  const Window window(shape(), input_shape, carried, region);
  const Region inside = window.into(region);
  if (const std::optional<GatherBox> tight =
          tight_box(input_.as_storage(), window, inside.span())) {
    return window.out_of(tight->region.span());
  }
  const RunEnds ends = run_ends(window.own(), window.input(), inside.span());
  return window.out_of(covering_region(ends, parting_dim(ends), window.input()).span());
}

InputBoxes Reshape::input_boxes(size_t, std::span<const uint64_t> full_input_shape,
                                std::span<const Range> view_region) const {
  const size_t carried = windows_input_ ? carried_dims(shape(), full_input_shape) : 0;
  const Window window(shape(), full_input_shape, carried, view_region);
  const Region region = window.into(view_region);
  const std::span<const uint64_t> input_shape = window.input();
  // (The box a gathered read takes of a region that lies densely in it.)
  if (const std::optional<GatherBox> tight =
          tight_box(input_.as_storage(), window, region.span())) {
    return {window.out_of(tight->region.span())};
  }
  const RunEnds ends = run_ends(window.own(), input_shape, region.span());
  const size_t part = parting_dim(ends);
  // A run within one row of the dim inside the parting one is one box.
  if (part + 1 >= input_shape.size()) {
    return {window.out_of(covering_region(ends, part, input_shape).span())};
  }
  Region fixed = full_region(input_shape);
  for (size_t d = 0; d < part; ++d) fixed[d] = Range{ends.first[d], ends.first[d] + 1};
  Region head = fixed;  // the rest of the first row: from the run's start on
  head[part] = Range{ends.first[part], ends.first[part] + 1};
  head[part + 1] = Range{ends.first[part + 1], input_shape[part + 1]};
  Region tail = fixed;  // the start of the last row: up to the run's end
  tail[part] = Range{ends.last[part], ends.last[part] + 1};
  tail[part + 1] = Range{0, ends.last[part + 1] + 1};
  InputBoxes boxes{window.out_of(head.span())};
  if (ends.last[part] > ends.first[part] + 1) {
    Region rows = fixed;
    rows[part] = Range{ends.first[part] + 1, ends.last[part]};
    boxes.push_back(window.out_of(rows.span()));
  }
  boxes.push_back(window.out_of(tail.span()));
  return boxes;
}

}  // namespace voq
