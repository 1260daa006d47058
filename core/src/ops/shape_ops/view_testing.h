// Test support for the shape views. Only tests include this header.
//
// - `counting_array`: a logged in-memory u32 array whose items hold their
//   row-major index, read through any storage with `read_both_ways`.
// - `counted_array`: the same in u64 with a base added, read into
//   destinations of several layouts with `read_items`, and `WindowSpy`, a
//   storage that records the windows it is handed.
// - `IndexedInput`: arrays over several leaf layouts and dtypes whose every
//   element encodes its own position, checked through a view element by
//   element with `expect_view_region` and `check_random_views`.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <numeric>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "array.h"
#include "ops/common/arr_sequence.h"
#include "read_context.h"
#include "storage/plain.h"
#include "storage/scalar.h"
#include "test_storage.h"

namespace voq::testing {

using U64s = std::vector<uint64_t>;
using U32s = std::vector<uint32_t>;

// ---------------------------------------------------------------------------
// Index arithmetic

inline uint64_t element_count(std::span<const uint64_t> extents) {
  uint64_t n = 1;
  for (uint64_t extent : extents) n *= extent;
  return n;
}

// Steps `index` to the next position of `extents` in row-major order; false
// (and all zeros) after the last.
template <class Index>
bool next_index(Index& index, std::span<const uint64_t> extents) {
  for (size_t d = extents.size(); d-- > 0;) {
    if (++index[d] < extents[d]) return true;
    index[d] = 0;
  }
  return false;
}

inline uint64_t row_major_index(std::span<const uint64_t> index,
                                std::span<const uint64_t> extents) {
  uint64_t k = 0;
  for (size_t d = 0; d < extents.size(); ++d) k = k * extents[d] + index[d];
  return k;
}

// Where a read's items land: a caller buffer in row-major or column-major
// order, or no caller buffer (the storage chooses).
enum class Destination { None, RowMajor, ColumnMajor };
inline constexpr Destination kDestinations[] = {Destination::RowMajor, Destination::ColumnMajor,
                                                Destination::None};

// The byte strides of a dense buffer of `extents`, row-major unless
// `destination` is ColumnMajor.
inline StridedBuf::StrideList dense_strides(std::span<const uint64_t> extents, uint64_t itemsize,
                                            Destination destination = Destination::RowMajor) {
  const size_t ndim = extents.size();
  StridedBuf::StrideList strides = StridedBuf::StrideList::with_len(ndim);
  auto stride = static_cast<int64_t>(itemsize);
  for (size_t i = 0; i < ndim; ++i) {
    const size_t d = destination == Destination::ColumnMajor ? i : ndim - 1 - i;
    strides[d] = stride;
    stride *= static_cast<int64_t>(extents[d]);
  }
  return strides;
}

// The item of `buf` at `index`, through its strides.
template <class T>
T item_at(const StridedBuf& buf, std::span<const uint64_t> index) {
  int64_t offset = 0;
  for (size_t d = 0; d < index.size(); ++d) {
    offset += static_cast<int64_t>(index[d]) * buf.strides()[d];
  }
  T value;
  std::memcpy(&value, buf.data().data() + offset, sizeof value);
  return value;
}

// The items of a read answer over `extents`, row-major, gathered through the
// answer's strides.
template <class T>
std::vector<T> gather(const StridedBuf& buf, std::span<const uint64_t> extents) {
  std::vector<T> values;
  if (element_count(extents) == 0) return values;
  Dims index = Dims::with_len(extents.size());
  do {
    values.push_back(item_at<T>(buf, index.span()));
  } while (next_index(index, extents));
  return values;
}

// A random region of `shape`, empty ranges included now and then.
inline Region random_region(std::mt19937_64& rng, std::span<const uint64_t> shape) {
  Region region;
  for (uint64_t extent : shape) {
    uint64_t a = std::uniform_int_distribution<uint64_t>(0, extent)(rng);
    uint64_t b = std::uniform_int_distribution<uint64_t>(0, extent)(rng);
    if (a > b) std::swap(a, b);
    region.push_back({a, b});
  }
  return region;
}

inline Region region_of(std::initializer_list<Range> ranges) {
  return Region(ranges);
}

// A logged in-memory array of `shape` and `dtype` over `bytes`.
struct LoggedArray {
  std::shared_ptr<ReadLog> log;
  ArrayRef array;
};
inline LoggedArray logged_array(std::vector<uint64_t> shape, const Dtype& dtype,
                                std::vector<std::byte> bytes, StorageParams params) {
  MemoryStorage storage(std::move(shape), dtype, std::move(bytes), std::move(params));
  auto log = std::make_shared<ReadLog>();
  storage.log = log;
  return {log, new_array(std::move(storage))};
}

// The value of a construction the test expects to succeed; a failure is an
// internal failure.
template <class T>
T built(Result<T> result) {
  VOQ_ASSERT(result.has_value(), "test construction");
  return *std::move(result);
}

// A u8 array of `shape` whose every item is `value`, held as one scalar, so
// that extents may be as large as the byte-size check allows.
inline ArrayRef u8_scalar(std::vector<uint64_t> shape, uint8_t value = 1) {
  Result<Scalar<ScalarKind::U8>> scalar =
      Scalar<ScalarKind::U8>::create(value, shape, ArrayParams{});
  VOQ_ASSERT(scalar.has_value(), "test scalar");
  return new_array(*std::move(scalar));
}

// A row of a table of refused `Repeat` or `Tile` constructions.
struct MultipliedRefusal {
  ArrayRef input;
  uint64_t repeats;
  uint64_t dim;
  const char* message;
};

// Every case fails with InvalidShapeOperation and its message, and releases
// its input.
template <class Make>
void expect_multiplied_refusals(std::span<const MultipliedRefusal> cases, Make make) {
  for (const MultipliedRefusal& c : cases) {
    auto view = make(c.input, c.repeats, c.dim);
    ASSERT_FALSE(view.has_value());
    EXPECT_EQ(view.error().kind(), ErrorKind::InvalidShapeOperation);
    EXPECT_EQ(view.error().message(), c.message);
    EXPECT_EQ(c.input.use_count(), 1);
  }
}

// A row of a table of refused `Stack` or `Concatenate` constructions.
struct JoinRefusal {
  std::vector<ArrayRef> inputs;
  size_t dim;
  ErrorKind kind;
  std::string message;
};

// Every case fails with its kind and message, and the failed constructor
// released every input handle it was given.
template <class Make>
void expect_join_refusals(std::span<const JoinRefusal> cases, Make make) {
  for (const JoinRefusal& c : cases) {
    std::vector<ArrayRef> inputs = c.inputs;
    auto joined = make(ArrSequence(std::move(inputs)), c.dim);
    ASSERT_FALSE(joined.has_value()) << c.message;
    EXPECT_EQ(joined.error().kind(), c.kind);
    EXPECT_EQ(joined.error().message(), c.message);
    for (const ArrayRef& input : c.inputs) EXPECT_EQ(input.use_count(), 1);
  }
}

// ---------------------------------------------------------------------------
// u32 arrays holding their index, read both ways

inline const Dtype& u32() {
  return canonical_dtype(ScalarKind::U32);
}

// A u32 array of `shape` holding 0, 1, 2, ...; `hint` replaces the leaf hint.
inline LoggedArray counting_array(std::vector<uint64_t> shape, uint8_t flags = 0,
                                  std::optional<LayoutHint> hint = std::nullopt) {
  const uint64_t n = element_count(shape);
  std::vector<uint32_t> values(n);
  std::iota(values.begin(), values.end(), 0u);
  std::vector<std::byte> bytes(n * 4);
  if (n > 0) std::memcpy(bytes.data(), values.data(), bytes.size());
  StorageParams params = leaf_params(shape, u32(), flags);
  if (hint) params.hint = *hint;
  return logged_array(std::move(shape), u32(), std::move(bytes), std::move(params));
}

inline std::vector<uint32_t> gather_u32(const StridedBuf& buf, std::span<const uint64_t> extents) {
  return gather<uint32_t>(buf, extents);
}

// A C-order u32 destination for a region, pre-filled with a marker.
struct U32Destination {
  std::vector<uint32_t> values;
  StridedBuf buf;

  explicit U32Destination(std::span<const uint64_t> extents)
      : values(element_count(extents), 0xEEEEEEEEu),
        buf(StridedBuf::writable_borrow(std::as_writable_bytes(std::span(values)),
                                        dense_strides(extents, 4))) {}
};

// Reads `region` of `storage` both ways and checks that the two agree and
// that the caller-buffer read returned a borrow of the caller's bytes;
// returns the items row-major.
inline std::vector<uint32_t> read_both_ways(const Storage& storage, std::span<const Range> region) {
  ReadContext ctx;
  const Dims extents = region_extents(region);
  Result<StridedBuf> answer = storage.read(region, ctx, nullptr);
  EXPECT_TRUE(answer.has_value()) << (answer ? "" : answer.error().message());
  if (!answer) return {};
  std::vector<uint32_t> values = gather_u32(*answer, extents);
  U32Destination dest(extents);
  Result<StridedBuf> written = storage.read(region, ctx, &dest.buf);
  EXPECT_TRUE(written.has_value()) << (written ? "" : written.error().message());
  if (!written) return {};
  EXPECT_EQ(written->kind(), StridedBufKind::WritableBorrow);
  EXPECT_EQ(written->data().data(), dest.buf.data().data());
  EXPECT_EQ(written->strides(), dest.buf.strides());
  EXPECT_EQ(dest.values, values);
  return values;
}

// A row of a table for a view constructor that takes an input and a list of
// dimensions or positions: the input's shape, the list, and the view's shape
// or, with `error`, the message the constructor fails with.
struct DimListCase {
  U64s input;
  U64s list;
  U64s shape;  // empty with an error
  const char* error;
};

// Builds `make(counting_array(input), list)` for every case and checks the
// view's shape, or the error and that the failed call released the input.
template <class Make>
void expect_dim_list_cases(std::span<const DimListCase> cases, Make make) {
  for (const DimListCase& c : cases) {
    LoggedArray a = counting_array(c.input);
    auto view = make(a.array, c.list);
    if (c.error != nullptr) {
      ASSERT_FALSE(view.has_value());
      EXPECT_EQ(view.error().message(), c.error);
      EXPECT_EQ(a.array.use_count(), 1) << "the input is released on failure";
      continue;
    }
    ASSERT_TRUE(view.has_value()) << view.error().message();
    EXPECT_EQ(U64s(view->shape().begin(), view->shape().end()), c.shape);
  }
}

inline LayoutHint hint_of(const Storage& storage) {
  return storage.params().hint;
}

// ---------------------------------------------------------------------------
// u64 arrays holding base + their index, read into several layouts

struct Counted {
  ArrayRef array;
  std::shared_ptr<ReadLog> log;
};

// A logged u64 array of `shape` whose item at row-major index k holds
// base + k, with the leaf params of `params`.
inline Counted counted_array(const std::vector<uint64_t>& shape, uint64_t base = 0,
                             ArrayParams params = {}) {
  const uint64_t n = element_count(shape);
  std::vector<uint64_t> values(n);
  for (uint64_t k = 0; k < n; ++k) values[k] = base + k;
  std::vector<std::byte> bytes(n * 8);
  if (n != 0) std::memcpy(bytes.data(), values.data(), bytes.size());
  LoggedArray logged = logged_array(shape, u64_dtype(), std::move(bytes),
                                    leaf_params(shape, u64_dtype(), 0, std::move(params)));
  return {std::move(logged.array), std::move(logged.log)};
}

// Reads `region` of `storage` and returns its items in row-major order of
// the region, or the read's error.
inline Result<std::vector<uint64_t>> read_items(const Storage& storage,
                                                std::span<const Range> region,
                                                Destination destination, ReadContext& ctx) {
  const Dims extents = region_extents(region);
  std::vector<uint64_t> target(element_count(extents.span()), ~uint64_t{0});
  StridedBuf out = StridedBuf::writable_borrow(std::as_writable_bytes(std::span(target)),
                                               dense_strides(extents.span(), 8, destination));
  VOQ_TRY(StridedBuf got,
          storage.read(region, ctx, destination == Destination::None ? nullptr : &out));
  return gather<uint64_t>(got, extents.span());
}

// The items `value_at` gives for every index of `region`, row-major.
inline std::vector<uint64_t> expected_items(
    std::span<const Range> region,
    const std::function<uint64_t(std::span<const uint64_t>)>& value_at) {
  std::vector<uint64_t> items;
  const Dims extents = region_extents(region);
  if (element_count(extents.span()) == 0) return items;
  Dims offset = Dims::with_len(region.size());
  Dims index = Dims::with_len(region.size());
  do {
    for (size_t d = 0; d < region.size(); ++d) index[d] = region[d].begin + offset[d];
    items.push_back(value_at(index.span()));
  } while (next_index(offset, extents.span()));
  return items;
}

// Forwards reads to `input` and records the windows it was handed.
class WindowSpy final : public Storage {
 public:
  struct Window {
    size_t bytes;
    std::vector<int64_t> strides;
  };

  explicit WindowSpy(ArrayRef input) : input_(std::move(input)) {}

  std::shared_ptr<std::vector<Window>> windows = std::make_shared<std::vector<Window>>();

  Result<StridedBuf> read(std::span<const Range> region, ReadContext& ctx,
                          StridedBuf* out) const override {
    if (out != nullptr) {
      const auto strides = out->strides().span();
      windows->push_back({out->data().size(), {strides.begin(), strides.end()}});
    }
    return input_.read(region, ctx, out);
  }
  std::span<const uint64_t> shape() const override { return input_.shape(); }
  const Dtype& dtype() const override { return input_.dtype(); }
  StorageParamsView params() const override { return input_.params(); }
  StorageDescription describe() const override { return {"WindowSpy", {&input_}}; }

 private:
  ArrayRef input_;
};

// ---------------------------------------------------------------------------
// Inputs whose every element encodes its position, checked through a view

// The bytes of the element at row-major position k: k itself in the first 8
// bytes, then a pattern of k, so that every element of a wide dtype differs.
inline void encode_element(uint64_t k, std::span<std::byte> out) {
  for (size_t j = 0; j < out.size(); ++j) {
    out[j] = std::byte(j < 8 ? (k >> (8 * j)) & 0xFF : (k * 131 + j * 7) & 0xFF);
  }
}

// u64, and a 12-byte dtype of alignment 4 (u32 with sub-array [3]) that has
// no typed copy routine.
inline Dtype wide_dtype() {
  Dtype dtype = canonical_dtype(ScalarKind::U32);
  const uint16_t extents[] = {3};
  VOQ_ASSERT(dtype_set_shape(dtype, extents).has_value(), "test dtype");
  return dtype;
}

// An input array over owned bytes whose element at position p holds its
// row-major index. `layout` picks the leaf: a Plain over C-order or
// Fortran-order memory (its reads return views with those strides), or a
// logged MemoryStorage (its reads return pooled row-major buffers).
enum class InputLayout { PlainC, PlainF, Memory };

struct IndexedInput {
  std::shared_ptr<std::vector<std::byte>> bytes = std::make_shared<std::vector<std::byte>>();
  std::shared_ptr<ReadLog> log = std::make_shared<ReadLog>();
  std::vector<uint64_t> shape;
  Dtype dtype = canonical_dtype(ScalarKind::U64);
  std::optional<ArrayRef> array;

  IndexedInput(std::vector<uint64_t> shape_in, InputLayout layout,
               Dtype dtype_in = canonical_dtype(ScalarKind::U64))
      : shape(std::move(shape_in)), dtype(std::move(dtype_in)) {
    const uint64_t itemsize = dtype.itemsize();
    const uint64_t n = element_count(shape);
    // Position p lies at sum(p[d] * strides[d]); its value is its C index.
    const StridedBuf::StrideList strides = dense_strides(
        shape, itemsize,
        layout == InputLayout::PlainF ? Destination::ColumnMajor : Destination::RowMajor);
    const std::vector<uint64_t> plain_strides(strides.span().begin(), strides.span().end());
    bytes->resize(n * itemsize);
    std::vector<uint64_t> index(shape.size(), 0);
    for (uint64_t k = 0; k < n; ++k) {
      uint64_t offset = 0;
      for (size_t d = 0; d < shape.size(); ++d) offset += index[d] * plain_strides[d];
      encode_element(k, std::span(*bytes).subspan(offset, itemsize));
      next_index(index, shape);
    }
    if (layout == InputLayout::Memory) {
      MemoryStorage storage(shape, dtype, *bytes, leaf_params(shape, dtype, 0));
      storage.log = log;
      array = new_array(std::move(storage));
    } else {
      Result<Plain> plain =
          Plain::create(ExternalRef(), bytes->data(), shape, plain_strides, dtype, {});
      VOQ_ASSERT(plain.has_value(), "test plain storage");
      array = new_array(*std::move(plain));
    }
  }
};

// Maps a position of the view (in view coordinates) to the input position it
// shows.
using PositionMap = std::function<std::vector<uint64_t>(const std::vector<uint64_t>&)>;

// Reads `region` of `view` and checks every element against the input
// element `map` names. With a destination the read goes into a caller buffer
// of exactly the region's size.
inline void expect_view_region(const ArrayRef& view, const IndexedInput& input,
                               std::span<const Range> region, const PositionMap& map,
                               Destination destination) {
  const size_t ndim = region.size();
  const uint64_t itemsize = input.dtype.itemsize();
  const Dims extents = region_extents(region);
  const uint64_t count = element_count(extents.span());

  std::vector<std::byte> dest(count * itemsize, std::byte{0xEE});
  std::optional<StridedBuf> out;
  if (destination != Destination::None) {
    out = StridedBuf::writable_borrow(dest, dense_strides(extents.span(), itemsize, destination));
  }
  ReadContext ctx;
  Result<StridedBuf> result = view.read(region, ctx, out ? &*out : nullptr);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  if (count == 0) return;
  if (out) {
    ASSERT_EQ(result->data().data(), out->data().data());
  }

  std::vector<uint64_t> position(ndim);
  std::vector<uint64_t> index(ndim, 0);
  std::vector<std::byte> expected(itemsize);
  for (uint64_t n = 0; n < count; ++n) {
    int64_t offset = 0;
    for (size_t d = 0; d < ndim; ++d) {
      position[d] = region[d].begin + index[d];
      offset += result->strides()[d] * static_cast<int64_t>(index[d]);
    }
    const std::vector<uint64_t> source = map(position);
    uint64_t k = 0;
    for (size_t d = 0; d < source.size(); ++d) k = k * input.shape[d] + source[d];
    encode_element(k, expected);
    ASSERT_GE(offset, 0);
    ASSERT_LE(static_cast<uint64_t>(offset) + itemsize, result->data().size());
    ASSERT_EQ(std::memcmp(result->data().data() + offset, expected.data(), itemsize), 0)
        << "element " << n << " of the region should be input element " << k;
    next_index(index, extents.span());
  }
}

// A logged in-memory source over `input`'s elements whose params carry
// `hint`.
inline ArrayRef hinted_source(const IndexedInput& input, LayoutHint hint) {
  StorageParams params = leaf_params(input.shape, input.dtype, 0);
  params.hint = std::move(hint);
  MemoryStorage storage(input.shape, input.dtype, *input.bytes, std::move(params));
  storage.log = input.log;
  return new_array(std::move(storage));
}

// Reads of each of `regions` into a caller's buffer of `out_bytes` with
// `strides`, too small for them, fail as invalid arguments before the input
// is read.
inline void expect_short_out_refused(const ArrayRef& view, const IndexedInput& input,
                                     size_t out_bytes, std::span<const int64_t> strides,
                                     std::span<const Region> regions) {
  std::vector<std::byte> small(out_bytes);
  StridedBuf out = StridedBuf::writable_borrow(small, strides);
  ReadContext ctx;
  for (const Region& region : regions) {
    Result<StridedBuf> read = view.read(region.span(), ctx, &out);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().kind(), ErrorKind::InvalidArgument);
  }
  EXPECT_TRUE(input.log->regions.empty());
}

struct ViewCase {
  ArrayRef view;
  PositionMap map;
};
using BuildView = std::function<ViewCase(std::mt19937_64&, const IndexedInput&)>;

// `cases` random inputs (every leaf layout, u64 and the wide dtype, min_ndim
// to max_ndim dimensions of extent 0 to 5), each with the view `build` makes
// of it, read over the whole shape and random regions into every kind of
// destination.
inline void check_random_views(uint64_t seed, int cases, size_t min_ndim, size_t max_ndim,
                               const BuildView& build) {
  std::mt19937_64 rng(seed);
  for (int c = 0; c < cases; ++c) {
    const auto layout = static_cast<InputLayout>(rng() % 3);
    const Dtype dtype = rng() % 4 == 0 ? wide_dtype() : canonical_dtype(ScalarKind::U64);
    std::vector<uint64_t> shape(std::uniform_int_distribution<size_t>(min_ndim, max_ndim)(rng));
    for (uint64_t& extent : shape) extent = rng() % 12 == 0 ? 0 : 1 + rng() % 5;
    const IndexedInput input(shape, layout, dtype);
    const ViewCase view = build(rng, input);
    SCOPED_TRACE(::testing::Message()
                 << "case " << c << " shape " << ::testing::PrintToString(shape));
    for (int r = 0; r < 4; ++r) {
      const Region region =
          r == 0 ? full_region(view.view.shape()) : random_region(rng, view.view.shape());
      for (Destination destination :
           {Destination::None, Destination::RowMajor, Destination::ColumnMajor}) {
        expect_view_region(view.view, input, region.span(), view.map, destination);
        if (::testing::Test::HasFatalFailure()) return;
      }
    }
  }
}

}  // namespace voq::testing
