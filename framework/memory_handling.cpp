#include "framework/memory_handling.h"

#include <sys/mman.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>

namespace {

// Bytes of allocator bookkeeping a block leaves room for below its power of two.
constexpr double block_overhead_bytes = 24.0;
// The final block takes whatever is left once it is at most this share of the matrix.
constexpr double final_block_share = 0.05;
// Below this many bytes a matrix comes from calloc, in the planned blocks. From it on, it is
// mapped straight from the kernel, which hands out its pages zeroed as they are first used.
constexpr std::uintptr_t mapped_matrix_bytes = 1 << 16;

// Bytes of a matrix's cells, rows+1 by cols+1 (sizes the block plan has accepted).
template <class T>
std::uintptr_t CellBytes(long rows, long cols) {
  return static_cast<std::uintptr_t>(rows + 1) * static_cast<std::uintptr_t>(cols + 1) * sizeof(T);
}

bool MappedMatrix(std::uintptr_t cell_bytes) {
#if defined(__SANITIZE_ADDRESS__)
  // Sanitizer builds keep every matrix on the heap, where running past its end is caught.
  (void)cell_bytes;
  return false;
#else
  return cell_bytes >= mapped_matrix_bytes;
#endif
}

// From this many rows on, a mapped matrix's row pointers are written in parallel.
constexpr long parallel_pointer_rows = 1 << 16;

constexpr std::uintptr_t page_bytes = 4096;
constexpr std::uintptr_t huge_page_bytes = std::uintptr_t{1} << 21;

// x rounded down and up to a multiple of `unit` (a power of two).
constexpr std::uintptr_t RoundDown(std::uintptr_t x, std::uintptr_t unit) {
  return x & ~(unit - 1);
}
constexpr std::uintptr_t RoundUp(std::uintptr_t x, std::uintptr_t unit) {
  return RoundDown(x + unit - 1, unit);
}

// Mapped regions would all start on a page; grids read side by side at the same cell would
// then share cache sets. Each region starts a further cache line into its first page, in turn.
std::atomic<unsigned> region_stagger{0};
constexpr unsigned stagger_lines = 61;

// Bytes mapped for a region of `bytes` from its first page: whole huge pages where the last
// one is mostly used, else whole pages.
std::uintptr_t MappingLength(std::uintptr_t bytes) {
  const std::uintptr_t huge = RoundUp(bytes, huge_page_bytes);
  if (bytes >= huge_page_bytes && huge - bytes <= bytes / 8) return huge;
  return RoundUp(bytes, page_bytes);
}

// A zeroed region of `bytes` straight from the kernel; nullptr when there is no memory.
// A large one starts on a huge page and asks for huge pages: a page fault costs far more
// than clearing the page, above all in a virtual machine, and one huge page spares 511.
char* MapRegion(std::uintptr_t bytes) {
  const std::uintptr_t shift =
      64 * (region_stagger.fetch_add(1, std::memory_order_relaxed) % stagger_lines);
  const std::uintptr_t length = MappingLength(bytes + shift);
  const bool huge = length >= huge_page_bytes;
  const std::uintptr_t asked = huge ? length + huge_page_bytes : length;
  void* p = mmap(nullptr, asked, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  if (!huge) return static_cast<char*>(p) + shift;
  const std::uintptr_t raw = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t start = RoundUp(raw, huge_page_bytes);
  if (start > raw) munmap(p, start - raw);
  if (raw + asked > start + length)
    munmap(reinterpret_cast<void*>(start + length), raw + asked - (start + length));
  // Without huge pages (switched off, or none free) the region is made of small ones.
  madvise(reinterpret_cast<void*>(start), length, MADV_HUGEPAGE);
  return reinterpret_cast<char*>(start + shift);
}

void UnmapRegion(const void* data, std::uintptr_t bytes) {
  const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t start = RoundDown(at, page_bytes);
  munmap(reinterpret_cast<void*>(start), MappingLength(bytes + (at - start)));
}

}  // namespace

void PopulatePages(void* p, std::size_t bytes) {
  if (bytes == 0) return;
  const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(p);
  // Whole huge pages inside the buffer belong to it alone; they are made present at once.
  const std::uintptr_t huge_first = RoundUp(at, huge_page_bytes);
  const std::uintptr_t huge_end = RoundDown(at + bytes, huge_page_bytes);
  if (huge_end > huge_first)
    madvise(reinterpret_cast<void*>(huge_first), huge_end - huge_first, MADV_HUGEPAGE);
  const std::uintptr_t a = RoundDown(at, page_bytes);
  madvise(reinterpret_cast<void*>(a), at + bytes - a, MADV_POPULATE_WRITE);
}

std::vector<long> MatrixBlockPlan(std::size_t elem_size, long rows, long cols) {
  std::vector<long> plan;
  const long R = rows + 1;
  const long K = cols + 1;
  if (R <= 0 || K <= 0) return plan;
  const std::uint64_t row_bytes = static_cast<std::uint64_t>(elem_size) * K;
  if (row_bytes + 24 > static_cast<std::uint64_t>(max_block_bytes)) return plan;
  const double b = static_cast<double>(row_bytes);

  memory_handling log2_helper;
  double rest = static_cast<double>(R) * static_cast<double>(K) * static_cast<double>(elem_size);
  const double limit = std::floor(final_block_share * rest);
  long first = 0;
  for (;;) {
    const int k = static_cast<int>(std::ceil(log2_helper.ceil_log2(rest + block_overhead_bytes)));
    const double power = std::ldexp(1.0, k);
    const double half = std::ldexp(1.0, k - 1);
    if ((rest <= limit && power < max_block_bytes) || b + block_overhead_bytes > half) {
      plan.push_back(R - first);
      return plan;
    }
    double avail = half - block_overhead_bytes;
    if (avail > max_block_bytes) avail = max_block_bytes;
    const long g = static_cast<long>(std::floor(avail / b));
    plan.push_back(g);
    rest = static_cast<double>(R - first - g) * static_cast<double>(elem_size) *
           static_cast<double>(K);
    if (rest <= 0) return plan;
    first += g;
  }
}

double memory_handling::ceil_log2(double x) {
  double k = 0;
  while (x > 1) {
    x /= 2;
    ++k;
  }
  return k;
}

void memory_handling::Fatal(const std::string& text, int code) {
  if (diag) {
    const std::string entry = "FATAL: " + text;
    *diag << entry.c_str() << "[end-entry]";
  }
  throw code;
}

void memory_handling::memory_error(int code) {
  if (diag) *diag << "FATAL: memory allocation error in " << name << " (" << code << "[end-entry]";
  throw code;
}

void* memory_handling::alloc_buffer(long bytes, int code) {
  // A negative count (an overflowed size) is a failed allocation, not a huge one.
  if (bytes < 0) memory_error(code);
  void* buffer = std::calloc(bytes > 0 ? static_cast<std::size_t>(bytes) : 1, 1);
  if (!buffer) memory_error(code);
  return buffer;
}

template <class T>
T** memory_handling::AllocMatrix(long rows, long cols, const char* too_long_text) {
  static_assert(std::is_arithmetic_v<T>, "rows start as zero bytes");
  const std::vector<long> plan = MatrixBlockPlan(sizeof(T), rows, cols);
  if (plan.empty()) Fatal(too_long_text, 1);
  const long K = cols + 1;
  const std::uintptr_t cell_bytes = CellBytes<T>(rows, cols);
  if (MappedMatrix(cell_bytes)) {
    // One region holds the planned blocks one after another, and one the row pointers.
    const std::uintptr_t pointer_bytes = static_cast<std::uintptr_t>(rows + 1) * sizeof(T*);
    T** m = reinterpret_cast<T**>(MapRegion(pointer_bytes));
    if (!m) Fatal("memory allocation error 1 in matrix()", 1);
    T* data = reinterpret_cast<T*>(MapRegion(cell_bytes));
    if (!data) {
      UnmapRegion(m, pointer_bytes);
      Fatal("memory allocation error 2 in matrix()", 1);
    }
    // A stack's rows run to a million and more: their pointers are written by all threads.
#pragma omp parallel for schedule(static) if (rows >= parallel_pointer_rows)
    for (long r = 0; r <= rows; ++r) m[r] = data + r * K;
    return m;
  }
  T** m = new (std::nothrow) T*[rows + 1]();
  if (!m) Fatal("memory allocation error 1 in matrix()", 1);
  long first = 0;
  for (long g : plan) {
    T* block = static_cast<T*>(std::calloc(static_cast<std::size_t>(g) * K, sizeof(T)));
    if (!block) {
      // Give back what was made so far; the caller's error path ends the run anyway.
      for (long start = 0, i = 0; start < first; start += plan[i++]) std::free(m[start]);
      delete[] m;
      Fatal("memory allocation error 2 in matrix()", 1);
    }
    for (long r = 0; r < g; ++r) m[first + r] = block + r * K;
    first += g;
  }
  return m;
}

template <class T>
void memory_handling::FreeMatrix(T** m, long rows, long cols) {
  if (!m) return;
  const std::vector<long> plan = MatrixBlockPlan(sizeof(T), rows, cols);
  if (plan.empty()) Fatal("too long matrix rows", 1);
  const std::uintptr_t cell_bytes = CellBytes<T>(rows, cols);
  if (MappedMatrix(cell_bytes)) {
    UnmapRegion(m[0], cell_bytes);
    UnmapRegion(m, static_cast<std::uintptr_t>(rows + 1) * sizeof(T*));
    return;
  }
  long first = 0;
  for (long g : plan) {
    std::free(m[first]);
    first += g;
  }
  delete[] m;
}

float** memory_handling::matrix(long, long rows, long, long cols) {
  return AllocMatrix<float>(rows, cols, "too long matrix rows");
}

void memory_handling::free_matrix(float** m, long, long rows, long, long cols) {
  FreeMatrix(m, rows, cols);
}

double** memory_handling::dmatrix(long, long rows, long, long cols) {
  return AllocMatrix<double>(rows, cols, "too long grid rows");
}

void memory_handling::free_dmatrix(double** m, long, long rows, long, long cols) {
  FreeMatrix(m, rows, cols);
}

float*** memory_handling::three_d_matrix(long, long n, long, long rows, long cols) {
  float*** stack = new (std::nothrow) float**[n + 1]();
  if (!stack) Fatal("memory allocation error (1) in 3_d_matrix()", 1);
  // One matrix of all (n + 1) * (rows + 1) rows, in large blocks: no clearing of many small
  // allocations. Its rows are the cells of the grid rows in order, so the clearing threads
  // take the grid rows as a row loop does.
  float** rows_of_all = nullptr;
  try {
    rows_of_all = AllocMatrix<float>((n + 1) * (rows + 1) - 1, cols, "too long matrix rows");
  } catch (...) {
    delete[] stack;
    throw;
  }
  for (long i = 0; i <= n; ++i) stack[i] = rows_of_all + i * (rows + 1);
  return stack;
}

void memory_handling::free_three_d_matrix(float*** stack, long, long n, long, long rows,
                                          long cols) {
  if (!stack) return;
  FreeMatrix(stack[0], (n + 1) * (rows + 1) - 1, cols);
  delete[] stack;
}
